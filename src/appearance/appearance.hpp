// How the workbench looks on the native side: the window's theme, the colour
// behind the page and the web view's zoom, mirrored from the page's choices and
// kept in "desktop-appearance.json" so the next start opens with them.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/result.hpp"
#include "platform/window.hpp"

namespace kestrune {

enum class AppearancePreference { System, Light, Dark };
enum class ResolvedTheme { Light, Dark };

inline constexpr double kMinZoom = 0.8;
inline constexpr double kMaxZoom = 1.5;
inline constexpr double kDefaultZoom = 1.0;
inline constexpr std::string_view kInvalidZoom = "无效的界面缩放比例。";

// "system", "light", "dark".
std::string_view appearance_preference_text(AppearancePreference preference);
// "light", "dark".
std::string_view resolved_theme_text(ResolvedTheme theme);
// Texts from the page: Unicode white space is removed at both ends, then the
// rest must match exactly (case-sensitive). Nothing when it does not.
std::optional<AppearancePreference> parse_appearance_preference_trimmed(std::string_view text);
std::optional<ResolvedTheme> parse_resolved_theme_trimmed(std::string_view text);

struct Appearance {
  AppearancePreference preference = AppearancePreference::System;
  ResolvedTheme resolved = ResolvedTheme::Light;
  friend bool operator==(const Appearance&, const Appearance&) = default;
};

// What the file holds (or the defaults), with the zoom already brought into
// 0.8..1.5. `persisted` is true when the values were read from the file.
struct SavedAppearance {
  Appearance appearance;
  double zoom = kDefaultZoom;
  bool persisted = false;
};

// Never fails: a missing, linked, oversized (over 4096 bytes) or invalid file
// gives system, light, 1.0 with persisted false.
SavedAppearance load_saved_appearance(const std::filesystem::path& path);

// Parses the file's content: {"appearance":{"preference":P,"resolved":R},"zoom":Z}
// or its array forms. Nothing when the text is not a valid appearance. The zoom
// comes back as written, not clamped.
std::optional<SavedAppearance> parse_saved_appearance(std::string_view text);

// The compact text of the file, no line feed at the end.
std::string serialize_saved_appearance(double zoom, AppearancePreference preference,
                                       ResolvedTheme resolved);

// What the window was last given and what the file last held. The owner keeps
// it under its own mutex and holds it across apply_appearance.
struct AppearanceTracker {
  // The zoom last set on the web view.
  std::optional<double> applied_zoom;
  std::filesystem::path appearance_path;
  struct Saved {
    double zoom = kDefaultZoom;
    ResolvedTheme resolved = ResolvedTheme::Light;
    AppearancePreference preference = AppearancePreference::System;
    // These values were read from the file or written to it.
    bool persisted = false;
  } saved;
  // The theme whose colour was last set behind the window and web view.
  std::optional<ResolvedTheme> applied_background;
  // The preference last set as the window's theme.
  std::optional<AppearancePreference> applied_theme;
};

// The tracker for a window created with the loaded appearance and given its
// zoom right after.
AppearanceTracker new_appearance_tracker(std::filesystem::path path, const SavedAppearance& loaded);

// Brings the window's theme, background and zoom to the request and saves it
// when it differs from the file. Fails only with kInvalidZoom for a zoom that
// is not finite (nothing is then changed). A refused window operation is
// dropped and tried again next time; a failed save prints one line to
// standard error and is tried again next time.
platform::Result<void> apply_appearance(AppearanceTracker& tracker, platform::Window& window,
                                        AppearancePreference preference, ResolvedTheme resolved,
                                        double zoom);

// Writes the file through write_file_atomically; its error on failure.
platform::Result<void> save_appearance_file(const std::filesystem::path& path, double zoom,
                                            AppearancePreference preference,
                                            ResolvedTheme resolved);

// The window's own theme: none (follow the desktop) for system.
std::optional<platform::Theme> window_theme_for(AppearancePreference preference);
// The colour behind the page.
platform::Rgba background_for_theme(ResolvedTheme theme);

}  // namespace kestrune
