/*
 * Keeps the window-close behaviour (ask, tray or quit) in a small JSON file and in a shared store
 * guarded by its mutex. load_close_preference reads the file once and fills the store, and it
 * rewrites an older closeToTray file in the current form. set_close_preference writes the file
 * before changing the store, and close_preference reads behaviour and revision together under the
 * lock.
 */
#include "close_preference/close_preference.hpp"

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "close_preference/atomic_write.hpp"
#include "close_preference/state_json.hpp"
#include "connection/files.hpp"

namespace kestrune {

namespace {

// The file is a few bytes; anything larger is not ours.

struct Loaded {
  CloseBehavior behavior = CloseBehavior::Ask;
  bool persisted = false;
  bool convert = false;  // the older {"closeToTray": true}
};

Loaded read_preference(const std::filesystem::path& path) {
  auto bytes = read_small_state_file(path);
  // A missing or unreadable file gives ask, not persisted.
  if (!bytes) return {};
  // The library skips a byte-order mark; a file that starts with one is no
  // JSON text.
  if (bytes->starts_with("\xEF\xBB\xBF")) return {};
  // The parse throws no exceptions; a syntax error gives a discarded value instead.
  const auto document = nlohmann::json::parse(*bytes, nullptr, false);
  // Anything other than a non-empty JSON object falls back to the defaults.
  if (document.is_discarded() || !document.is_object() || document.empty()) return {};

  // A valid behavior string wins over closeToTray; an unknown one such as "hide" falls through to
  // the older member.
  if (auto member = document.find("behavior");
      member != document.end() && member->is_string()) {
    if (auto behavior = parse_close_behavior(member->get_ref<const std::string&>())) {
      return {*behavior, true, false};
    }
  }
  if (auto member = document.find("closeToTray");
      member != document.end() && member->is_boolean()) {
    const bool tray = member->get<bool>();
    // closeToTray true becomes tray and marks the file for conversion; false becomes ask with
    // nothing to convert. Both leave persisted false.
    return {tray ? CloseBehavior::Tray : CloseBehavior::Ask, false, tray};
  }
  return {};
}

}  // namespace

std::string_view close_behavior_text(CloseBehavior behavior) {
  switch (behavior) {
    case CloseBehavior::Tray:
      return "tray";
    case CloseBehavior::Quit:
      return "quit";
    case CloseBehavior::Ask:
      break;
  }
  return "ask";
}

std::optional<CloseBehavior> parse_close_behavior(std::string_view exact) {
  if (exact == "ask") return CloseBehavior::Ask;
  if (exact == "tray") return CloseBehavior::Tray;
  if (exact == "quit") return CloseBehavior::Quit;
  return std::nullopt;
}

std::shared_ptr<ClosePreferenceStore> load_close_preference(const std::filesystem::path& path) {
  const Loaded loaded = read_preference(path);
  auto store = std::make_shared<ClosePreferenceStore>(path);
  {
    auto guard = store->mutex.lock();
    store->behavior = loaded.behavior;
    store->persisted = loaded.persisted;
  }
  // The conversion writes {"behavior":"tray"} because persisted is false. If it fails, the store
  // still holds tray in memory, unpersisted, so a later set tries the write again.
  if (loaded.convert) {
    auto converted = set_close_preference(*store, CloseBehavior::Tray);
    if (!converted) {
      std::cerr << "Kestrune Desktop: could not migrate close preference: " << converted.error()
                << '\n';
    }
  }
  return store;
}

ClosePrefs close_preference(ClosePreferenceStore& store) {
  auto guard = store.mutex.lock();
  return ClosePrefs{store.behavior, store.revision};
}

platform::Result<void> set_close_preference(ClosePreferenceStore& store, CloseBehavior value) {
  auto guard = store.mutex.lock();
  if (guard.poisoned()) return platform::fail("close preference lock failed");
  // Nothing is written when the file already holds this value; an unpersisted store is always
  // written, even for the same value.
  if (store.persisted && store.behavior == value) return platform::success();

  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["behavior"] = std::string(close_behavior_text(value));
  auto written = write_file_atomically(store.path, document.dump());
  // The store changes only after a successful write, so a failure leaves behavior, persisted and
  // revision as they were.
  if (!written) return written;

  store.behavior = value;
  store.persisted = true;
  // revision rises once per successful write, and close_preference returns it together with the
  // behaviour under the same lock.
  ++store.revision;
  return platform::success();
}

}  // namespace kestrune
