// What closing the main window does (ask the page, hide to the tray, quit),
// kept in "desktop-close-behavior.json" in the private-state directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "common/poison_mutex.hpp"
#include "platform/result.hpp"

namespace kestrune {

enum class CloseBehavior { Ask, Tray, Quit };

// "ask", "tray", "quit".
std::string_view close_behavior_text(CloseBehavior behavior);
// The behaviour named exactly (case-sensitive, nothing trimmed) by the text.
std::optional<CloseBehavior> parse_close_behavior(std::string_view exact);

// The preference as the page sees it.
struct ClosePrefs {
  CloseBehavior behavior = CloseBehavior::Ask;
  std::uint64_t revision = 0;
};

// The preference in force. The mutex guards the three fields below it; a
// writer holds it across the file write, so `revision` counts written changes
// exactly. Readers go on through a poisoned lock, writers refuse it.
class ClosePreferenceStore {
 public:
  explicit ClosePreferenceStore(std::filesystem::path file) : path(std::move(file)) {}

  const std::filesystem::path path;
  PoisonMutex mutex;
  std::uint64_t revision = 0;  // memory only, never written
  CloseBehavior behavior = CloseBehavior::Ask;
  // The file is known to hold exactly `behavior`.
  bool persisted = false;

  // For tests: behave as if a holder of the lock had failed.
  void poison() { mutex.poison(); }
};

// Never fails: a missing, oversized, linked or unreadable file, or content that
// is not {"behavior": "ask"|"tray"|"quit"}, gives "ask". The older
// {"closeToTray": true} is converted to "tray" and written back at once (a
// failed write prints one line to standard error and keeps "tray").
std::shared_ptr<ClosePreferenceStore> load_close_preference(const std::filesystem::path& path);

// A copy of {behavior, revision}, taken even through a poisoned lock.
ClosePrefs close_preference(ClosePreferenceStore& store);

// Writes {"behavior": value} unless the file already holds it, then makes it
// the preference and raises the revision. On failure (a poisoned lock: "close
// preference lock failed"; otherwise the write's error) nothing in memory
// changes.
platform::Result<void> set_close_preference(ClosePreferenceStore& store, CloseBehavior value);

}  // namespace kestrune
