/*
 * Reads the portal's colour-scheme setting once, with a time limit, and follows its SettingChanged
 * signal. Both paths check the message's type, reach the value through scheme_of, which unwraps
 * nested variants and maps unknown numbers to 0, and yield nothing when no uint32 is found. The
 * subscription owns a heap copy of the handler, which GLib frees through the destroy callback when
 * the subscription ends.
 */
#include "platform/settings_portal.hpp"

#include <memory>
#include <string_view>

namespace platform::detail {

namespace {

// The colour scheme inside a reply or signal value. Read wraps the value in
// one variant more than ReadOne does, so variants are unwrapped until the
// value shows.
std::optional<std::uint32_t> scheme_of(GVariant* value) {
  // The extra reference lets the loop unref every level alike, including the outermost, which
  // stays owned by the caller.
  GVariant* current = g_variant_ref(value);
  while (g_variant_is_of_type(current, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(current);
    g_variant_unref(current);
    current = inner;
  }
  std::optional<std::uint32_t> out;
  if (g_variant_is_of_type(current, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(current);
  g_variant_unref(current);
  // Values beyond the three known ones mean nothing yet: no preference.
  if (out && *out > 2) out = 0;
  return out;
}

void on_setting_changed(GDBusConnection*, const char*, const char*, const char*, const char*,
                        GVariant* parameters, gpointer data) {
  // Signals for other keys of the namespace reach here too, since the subscription filters only on
  // the namespace as first argument; the parser drops them.
  if (auto scheme = color_scheme_of_setting_changed(parameters)) {
    (*static_cast<std::function<void(std::uint32_t)>*>(data))(*scheme);
  }
}

}  // namespace

std::optional<std::uint32_t> color_scheme_of_read_reply(GVariant* reply) {
  if (!g_variant_is_of_type(reply, G_VARIANT_TYPE("(v)"))) return std::nullopt;
  GVariant* value = g_variant_get_child_value(reply, 0);
  auto scheme = scheme_of(value);
  g_variant_unref(value);
  return scheme;
}

std::optional<std::uint32_t> color_scheme_of_setting_changed(GVariant* parameters) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return std::nullopt;
  const char* name_space = nullptr;
  const char* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
  // The v out-parameter is a new reference, released by this guard on every return path.
  std::unique_ptr<GVariant, decltype(&g_variant_unref)> owned(value, &g_variant_unref);
  if (std::string_view(name_space) != kAppearanceNamespace ||
      std::string_view(key) != kColorSchemeKey) {
    return std::nullopt;
  }
  return scheme_of(value);
}

std::optional<std::uint32_t> read_portal_color_scheme(GDBusConnection* bus,
                                                      std::chrono::milliseconds limit) {
  if (!bus) return std::nullopt;
  // Read rather than ReadOne: every portal version has it.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kPortalBusName, kPortalObjectPath, kPortalSettingsInterface, "Read",
      g_variant_new("(ss)", kAppearanceNamespace, kColorSchemeKey), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, static_cast<int>(limit.count()), nullptr, nullptr);
  // A null reply covers an error, a timeout after limit and an absent portal alike; the error
  // itself is not kept.
  if (!reply) return std::nullopt;
  auto scheme = color_scheme_of_read_reply(reply);
  g_variant_unref(reply);
  return scheme;
}

guint follow_portal_color_scheme(GDBusConnection* bus,
                                 std::function<void(std::uint32_t scheme)> changed) {
  return g_dbus_connection_signal_subscribe(
      bus, kPortalBusName, kPortalSettingsInterface, "SettingChanged", kPortalObjectPath,
      kAppearanceNamespace, G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed,
      new std::function<void(std::uint32_t)>(std::move(changed)),
      [](gpointer data) { delete static_cast<std::function<void(std::uint32_t)>*>(data); });
}

}  // namespace platform::detail
