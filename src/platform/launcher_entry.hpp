// The application's entry in the desktop's launcher (dock, task bar): a count
// badge and a progress bar, told to the launcher over the session bus with
// the LauncherEntry signal that Unity introduced and other docks (Plank,
// Dash to Dock, KDE's task manager) follow. Private to the platform layer;
// GUI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/result.hpp"
#include "platform/window.hpp"

namespace platform::detail {

struct AppCore;

inline constexpr const char* kLauncherEntryInterface = "com.canonical.Unity.LauncherEntry";
inline constexpr const char* kLauncherEntryPathPrefix = "/com/canonical/unity/launcherentry/";

// "application://" and the desktop entry's file name, which is the package
// name followed by ".desktop".
std::string launcher_app_uri(const std::string& package_name);

// Sends one Update signal with the badge's properties, or the progress
// state's. Fails when the application has no package name or there is no
// session bus; a launcher that is not listening is no failure.
Result<void> send_launcher_badge(AppCore& core, std::optional<std::int64_t> count);
Result<void> send_launcher_progress(AppCore& core, LauncherProgress status,
                                    std::optional<std::uint64_t> value);

}  // namespace platform::detail
