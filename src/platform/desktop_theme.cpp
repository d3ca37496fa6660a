/*
 * Tracks light or dark for the whole process in core.theme. start_desktop_theme snapshots GTK's
 * dark preference, reads the settings portal and subscribes to its changes. apply writes GTK's
 * process-wide dark preference from the forced theme or the portal. desktop_theme answers from the
 * snapshot and portal, ignoring anything forced. desktop_theme_changed re-applies and tells
 * windows only when the result differs from last_told.
 */
#include "platform/desktop_theme.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/app_core.hpp"
#include "platform/gtk_window.hpp"
#include "platform/session_bus.hpp"
#include "platform/settings_portal.hpp"

namespace platform::detail {

namespace {

bool gtk_theme_name_is_dark() {
  gchar* theme_name = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-theme-name", &theme_name, nullptr);
  std::string name = theme_name ? theme_name : "";
  g_free(theme_name);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Lower-cased first, so "Adwaita-dark" and "Foo:Dark" both count as dark.
  return name.find("-dark") != std::string::npos || name.find(":dark") != std::string::npos;
}

// Sets GTK's dark preference from the forced theme, or from the desktop's.
void apply(AppCore& core) {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  const auto& state = core.theme;
  std::optional<Theme> wanted = state.forced;
  // Following the desktop: the portal's preference is applied, since GTK 3
  // itself does not read it; without one, GTK's own configuration stands.
  if (!wanted && state.portal_scheme == 1u) wanted = Theme::Dark;
  if (!wanted && state.portal_scheme == 2u) wanted = Theme::Light;
  if (wanted) {
    g_object_set(settings, "gtk-application-prefer-dark-theme",
                 *wanted == Theme::Dark ? TRUE : FALSE, nullptr);
  } else {
    // Resetting restores the desktop's own value instead of leaving an earlier write of ours.
    gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
  }
}

}  // namespace

void start_desktop_theme(const std::shared_ptr<AppCore>& core) {
  auto& state = core->theme;
  if (state.started) return;
  state.started = true;
  // Read before any apply() can overwrite the property, so the snapshot stays the desktop's
  // setting.
  gboolean prefer_dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefer_dark,
               nullptr);
  state.gtk_prefer_dark = prefer_dark != FALSE;
  // No session bus: GTK's configuration is all there is, and that is no error.
  auto bus = session_bus(*core);
  if (bus) {
    state.portal_scheme = read_portal_color_scheme(*bus, kPortalReadLimit);
    // Weak, so the subscription does not keep the core alive; a signal after it is gone does
    // nothing.
    std::weak_ptr<AppCore> weak = core;
    state.portal_subscription = follow_portal_color_scheme(*bus, [weak](std::uint32_t scheme) {
      auto app = weak.lock();
      if (!app) return;
      app->theme.portal_scheme = scheme;
      desktop_theme_changed(*app);
    });
    state.portal_bus = GObjectPtr<GDBusConnection>::retain(*bus);
  }
  // Baseline, so the first change notice reaches windows only if the theme really moved.
  state.last_told = desktop_theme(*core);
}

Theme desktop_theme(const AppCore& core) {
  const auto& state = core.theme;
  if (state.portal_scheme == 1u) return Theme::Dark;
  if (state.portal_scheme == 2u) return Theme::Light;
  // Uses the snapshot, not the live property, which apply() may have overwritten.
  return state.gtk_prefer_dark || gtk_theme_name_is_dark() ? Theme::Dark : Theme::Light;
}

void force_theme(AppCore& core, std::optional<Theme> theme) {
  core.theme.forced = theme;
  apply(core);
}

void desktop_theme_changed(AppCore& core) {
  // A forced theme stays in place, but windows still hear the desktop's change.
  if (!core.theme.forced) apply(core);
  const Theme now = desktop_theme(core);
  if (core.theme.last_told == now) return;
  core.theme.last_told = now;
  for (const auto& window : core.all_windows()) window->tell_desktop_theme(now);
}

}  // namespace platform::detail
