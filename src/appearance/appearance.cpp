/*
 * Reads, writes and applies the workbench's appearance file. Loading runs parse_saved_appearance,
 * then read_appearance, then read_enum; each level accepts an object or an array of fixed length,
 * and load_saved_appearance then clamps the zoom. Saving always writes the object form and
 * replaces the file through write_file_atomically. apply_appearance checks each request against
 * the caches in the AppearanceTracker. It touches the window only for values that changed, and it
 * rewrites the file only when the request differs from what was last read or written.
 */
#include "appearance/appearance.hpp"

#include <array>
#include <cmath>
#include <iostream>
#include <string>
#include <utility>

#include "close_preference/atomic_write.hpp"
#include "close_preference/state_json.hpp"
#include "common/text.hpp"
#include "connection/files.hpp"

namespace kestrune {

namespace {

using Json = nlohmann::ordered_json;

// The file is a few dozen bytes; anything larger is not ours.
// Zoom changes this small are not worth a re-layout of the page.
constexpr double kZoomTolerance = 0.001;




// The match is exact and case-sensitive; text from the page is trimmed first by the public
// parse_*_trimmed wrappers.
std::optional<AppearancePreference> parse_preference(std::string_view text) {
  if (text == "system") return AppearancePreference::System;
  if (text == "light") return AppearancePreference::Light;
  if (text == "dark") return AppearancePreference::Dark;
  return std::nullopt;
}

std::optional<ResolvedTheme> parse_theme(std::string_view text) {
  if (text == "light") return ResolvedTheme::Light;
  if (text == "dark") return ResolvedTheme::Dark;
  return std::nullopt;
}

// An enumeration in the file: its text, or an object whose only member is
// named by the text and holds null ({"dark":null}).
template <class Enum>
std::optional<Enum> read_enum(const Json& value, std::optional<Enum> (*parse)(std::string_view)) {
  if (value.is_string()) return parse(value.get_ref<const std::string&>());
  if (value.is_object() && value.size() == 1) {
    // The name of the single member is the enumerator's text: {"light":null} parses as light,
    // while {"light":0} or an object with two members gives nothing.
    const auto& member = *value.get_ref<const Json::object_t&>().begin();
    if (member.second.is_null()) return parse(member.first);
  }
  return std::nullopt;
}

// "preference" and "resolved", nothing else, each once; or the two values in
// that order.
std::optional<Appearance> read_appearance(const Json& value) {
  const Json* preference = nullptr;
  const Json* resolved = nullptr;
  // In the array form the order is [preference, resolved] with exactly two elements:
  // ["dark","dark"] gives Dark and Dark, and three elements give nothing.
  if (value.is_array()) {
    if (value.size() != 2) return std::nullopt;
    preference = &value[0];
    resolved = &value[1];
  } else if (value.is_object()) {
    for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) {
      const Json** slot = name == "preference" ? &preference
                          : name == "resolved" ? &resolved
                                               : nullptr;
      // An unknown name, or a name met a second time, rejects the whole value; unlike the top
      // level, no extra members are tolerated here.
      if (slot == nullptr || *slot != nullptr) return std::nullopt;
      *slot = &member;
    }
    if (preference == nullptr || resolved == nullptr) return std::nullopt;
  } else {
    return std::nullopt;
  }
  auto p = read_enum<AppearancePreference>(*preference, parse_preference);
  auto r = read_enum<ResolvedTheme>(*resolved, parse_theme);
  // If either enumeration is invalid, the whole appearance is refused rather than partly
  // defaulted.
  if (!p || !r) return std::nullopt;
  return Appearance{*p, *r};
}

std::optional<double> read_zoom(const Json& value) {
  if (!value.is_number()) return std::nullopt;
  // Any JSON number is taken, integers included (1 becomes 1.0); the range is checked later by
  // normalise_zoom, so parse_saved_appearance returns the zoom exactly as written.
  return value.get<double>();
}

double normalise_zoom(double zoom) {
  // A non-finite zoom falls back to 1.0, and other values are clamped: 2.0 becomes 1.5, 0.5
  // becomes 0.8 and 1.2 stays 1.2.
  if (!std::isfinite(zoom)) return kDefaultZoom;
  if (zoom < kMinZoom) return kMinZoom;
  if (zoom > kMaxZoom) return kMaxZoom;
  return zoom;
}

}  // namespace

std::string_view appearance_preference_text(AppearancePreference preference) {
  switch (preference) {
    case AppearancePreference::Light:
      return "light";
    case AppearancePreference::Dark:
      return "dark";
    case AppearancePreference::System:
      // System breaks out of the switch, so "system" is also what any other value of the
      // enumeration yields.
      break;
  }
  return "system";
}

std::string_view resolved_theme_text(ResolvedTheme theme) {
  // Anything other than Dark reads as "light".
  return theme == ResolvedTheme::Dark ? "dark" : "light";
}

std::optional<AppearancePreference> parse_appearance_preference_trimmed(std::string_view text) {
  return parse_preference(trim_unicode_white_space(text));
}

std::optional<ResolvedTheme> parse_resolved_theme_trimmed(std::string_view text) {
  return parse_theme(trim_unicode_white_space(text));
}

std::optional<SavedAppearance> parse_saved_appearance(std::string_view text) {
  const auto document = read_state_json(text);
  if (!document) return std::nullopt;

  const Json* appearance = nullptr;
  const Json* zoom = nullptr;
  if (document->is_array()) {
    // The top-level array form is [appearance, zoom], with exactly two elements.
    if (document->size() != 2) return std::nullopt;
    appearance = &(*document)[0];
    zoom = &(*document)[1];
  } else if (document->is_object()) {
    for (const auto& [name, member] : document->get_ref<const Json::object_t&>()) {
      const Json** slot = name == "appearance" ? &appearance : name == "zoom" ? &zoom : nullptr;
      if (slot == nullptr) continue;  // other members are not ours
      // A repeated appearance or zoom member rejects the whole document, while unknown members
      // were skipped above.
      if (*slot != nullptr) return std::nullopt;
      *slot = &member;
    }
    if (appearance == nullptr || zoom == nullptr) return std::nullopt;
  } else {
    return std::nullopt;
  }

  auto read = read_appearance(*appearance);
  auto factor = read_zoom(*zoom);
  if (!read || !factor) return std::nullopt;
  // persisted is true because the values came from the text; the zoom is not clamped here.
  return SavedAppearance{*read, *factor, true};
}

SavedAppearance load_saved_appearance(const std::filesystem::path& path) {
  SavedAppearance loaded;
  // A missing, unreadable or invalid file leaves the defaults: system, light, 1.0, not persisted.
  if (auto bytes = read_small_state_file(path)) {
    if (auto parsed = parse_saved_appearance(*bytes)) loaded = *parsed;
  }
  // Clamping also applies to values read from the file, and persisted stays true: a file holding
  // zoom 3 loads as 1.5, persisted.
  loaded.zoom = normalise_zoom(loaded.zoom);
  return loaded;
}

std::string serialize_saved_appearance(double zoom, AppearancePreference preference,
                                       ResolvedTheme resolved) {
  // The output is always the object form, in this member order, for example
  // {"appearance":{"preference":"system","resolved":"dark"},"zoom":1.25}.
  Json document = Json::object();
  document["appearance"] = Json::object();
  document["appearance"]["preference"] = std::string(appearance_preference_text(preference));
  document["appearance"]["resolved"] = std::string(resolved_theme_text(resolved));
  document["zoom"] = zoom;
  return document.dump();
}

platform::Result<void> save_appearance_file(const std::filesystem::path& path, double zoom,
                                            AppearancePreference preference,
                                            ResolvedTheme resolved) {
  return write_file_atomically(path, serialize_saved_appearance(zoom, preference, resolved));
}

AppearanceTracker new_appearance_tracker(std::filesystem::path path,
                                         const SavedAppearance& loaded) {
  AppearanceTracker tracker;
  // The window was created with these values, so they count as applied, and a first
  // apply_appearance that asks for the same values leaves the window alone.
  tracker.applied_zoom = loaded.zoom;
  tracker.appearance_path = std::move(path);
  // The values go in the field order of Saved (zoom, resolved, preference, persisted). With
  // persisted false, the first apply writes the file even when the values equal the defaults.
  tracker.saved = {loaded.zoom, loaded.appearance.resolved, loaded.appearance.preference,
                   loaded.persisted};
  tracker.applied_background = loaded.appearance.resolved;
  tracker.applied_theme = loaded.appearance.preference;
  return tracker;
}

platform::Result<void> apply_appearance(AppearanceTracker& tracker, platform::Window& window,
                                        AppearancePreference preference, ResolvedTheme resolved,
                                        double zoom) {
  // This check comes before any step, so a NaN or infinite zoom changes neither the window nor the
  // file.
  if (!std::isfinite(zoom)) return platform::fail(std::string(kInvalidZoom));

  // Each step decides for itself; a refused window operation leaves its cache
  // as it was, so the next call tries again.
  if (tracker.applied_theme != preference) {
    // For system the window gets no theme and follows the desktop.
    if (window.set_theme(window_theme_for(preference)).ok()) tracker.applied_theme = preference;
  }

  // The window layer sets the colour on the window and its web view in one call.
  if (tracker.applied_background != resolved) {
    if (window.set_background_color(background_for_theme(resolved)).ok()) {
      tracker.applied_background = resolved;
    }
  }

  // The same clamp as normalise_zoom, without the non-finite case, which was rejected above: 1.8
  // becomes 1.5.
  const double clamped = zoom < kMinZoom ? kMinZoom : zoom > kMaxZoom ? kMaxZoom : zoom;
  // Changes of up to 0.001 skip the window: with 1.0 applied, a request for 1.0005 leaves the web
  // view alone. The file comparison below is exact, so 1.0005 is still saved.
  if (!tracker.applied_zoom || std::fabs(*tracker.applied_zoom - clamped) > kZoomTolerance) {
    if (window.set_zoom(clamped).ok()) tracker.applied_zoom = clamped;
  }

  const auto& saved = tracker.saved;
  // The file is rewritten when any value differs from what was last read or written, or when
  // nothing has been persisted yet.
  if (clamped != saved.zoom || !saved.persisted || preference != saved.preference ||
      resolved != saved.resolved) {
    auto written = save_appearance_file(tracker.appearance_path, clamped, preference, resolved);
    if (written.ok()) {
      // The saved record changes only after a successful write, so a failed save is tried again on
      // the next call.
      tracker.saved = {clamped, resolved, preference, true};
    } else {
      std::cerr << "Kestrune Desktop: could not save appearance: " << written.error() << '\n';
    }
  }
  // Window and save failures are not reported to the caller; only a non-finite zoom fails.
  return platform::success();
}

std::optional<platform::Theme> window_theme_for(AppearancePreference preference) {
  switch (preference) {
    case AppearancePreference::Light:
      return platform::Theme::Light;
    case AppearancePreference::Dark:
      return platform::Theme::Dark;
    case AppearancePreference::System:
      break;
  }
  return std::nullopt;
}

platform::Rgba background_for_theme(ResolvedTheme theme) {
  // Two opaque colours: a near-black for dark and a near-white for light.
  return theme == ResolvedTheme::Dark ? platform::Rgba{14, 14, 16, 255}
                                      : platform::Rgba{252, 252, 253, 255};
}

}  // namespace kestrune
