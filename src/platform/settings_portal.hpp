// The desktop's settings portal (org.freedesktop.portal.Settings), through
// which desktops publish the user's colour-scheme preference. Private to the
// platform layer; GUI thread only.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace platform::detail {

inline constexpr const char* kPortalBusName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalObjectPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kPortalSettingsInterface = "org.freedesktop.portal.Settings";
inline constexpr const char* kAppearanceNamespace = "org.freedesktop.appearance";
inline constexpr const char* kColorSchemeKey = "color-scheme";

// How long start-up waits for the portal's answer.
inline constexpr std::chrono::milliseconds kPortalReadLimit{200};

// The portal's colour scheme: 0 no preference, 1 prefer dark, 2 prefer light.
// None when no portal answers within the limit, or it has no such setting.
std::optional<std::uint32_t> read_portal_color_scheme(GDBusConnection* bus,
                                                      std::chrono::milliseconds limit);

// The colour scheme in the portal's answer to Read, of type (v) (the value
// may come wrapped in further variants). None when the answer is of another
// type or holds no uint32; an unknown scheme reads as 0.
std::optional<std::uint32_t> color_scheme_of_read_reply(GVariant* reply);

// The colour scheme a SettingChanged signal's parameters, of type (ssv),
// announce. None when they are of another type, name another setting, or hold
// no uint32; an unknown scheme reads as 0.
std::optional<std::uint32_t> color_scheme_of_setting_changed(GVariant* parameters);

// Calls `changed` with each new colour scheme the portal announces, on the
// thread-default main context of the caller. Returns the subscription, to be
// ended with g_dbus_connection_signal_unsubscribe.
guint follow_portal_color_scheme(GDBusConnection* bus,
                                 std::function<void(std::uint32_t scheme)> changed);

}  // namespace platform::detail
