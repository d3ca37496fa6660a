// Light or dark: the desktop's colour scheme, and the one the program forces.
// GTK 3 has no theme per window: the dark variant is the process-wide
// "gtk-application-prefer-dark-theme" setting. Private to the platform
// layer; GUI thread only.
#pragma once

#include <memory>
#include <optional>

#include "platform/window.hpp"

namespace platform::detail {

struct AppCore;

// Once per application, before its first window's theme is applied: notes
// GTK's own dark preference (before the program writes it), reads the
// settings portal where one runs and follows its changes.
void start_desktop_theme(const std::shared_ptr<AppCore>& core);

// The desktop's theme: the portal's preference when it states one, else
// GTK's (the dark preference as the desktop configured it, or a theme whose
// name marks it dark). Never what the program forced.
Theme desktop_theme(const AppCore& core);

// Forces a theme on the application's windows, or (none) follows the desktop.
void force_theme(AppCore& core, std::optional<Theme> theme);

// The desktop's theme may have changed (portal, GTK theme name): windows that
// follow it follow, and every window hears ThemeChanged when it did change.
void desktop_theme_changed(AppCore& core);

}  // namespace platform::detail
