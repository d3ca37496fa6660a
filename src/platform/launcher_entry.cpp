#include "platform/launcher_entry.hpp"

#include <algorithm>
#include <memory>

#include "platform/app_core.hpp"
#include "platform/session_bus.hpp"

namespace platform::detail {

namespace {

// Emits Update (s app_uri, a{sv} properties) from the entry's object. The
// launcher merges the properties into what it shows, so each update names
// only what it changes. `properties` is a floating a{sv}, consumed here.
Result<void> send_update(AppCore& core, GVariant* properties) {
  GVariant* owned = g_variant_ref_sink(properties);
  std::unique_ptr<GVariant, decltype(&g_variant_unref)> guard(owned, &g_variant_unref);
  if (core.context.package.name.empty()) {
    return fail("the application has no package name to name its launcher entry");
  }
  auto bus = session_bus(core);
  if (!bus) return fail(bus.error());
  const std::string app_uri = launcher_app_uri(core.context.package.name);
  // The object path only has to be stable and distinct per entry; listeners
  // match on the interface and the app URI.
  const std::string path = kLauncherEntryPathPrefix + std::to_string(g_str_hash(app_uri.c_str()));
  GError* raw_error = nullptr;
  const gboolean sent = g_dbus_connection_emit_signal(
      *bus, nullptr, path.c_str(), kLauncherEntryInterface, "Update",
      g_variant_new("(s@a{sv})", app_uri.c_str(), owned), &raw_error);
  std::unique_ptr<GError, GErrorDeleter> error(raw_error);
  if (!sent) {
    return fail(std::string("could not update the launcher entry: ") +
                (error ? error->message : "unknown error"));
  }
  return success();
}

}  // namespace

std::string launcher_app_uri(const std::string& package_name) {
  return "application://" + package_name + ".desktop";
}

Result<void> send_launcher_badge(AppCore& core, std::optional<std::int64_t> count) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", "count",
                        g_variant_new_int64(static_cast<gint64>(count.value_or(0))));
  g_variant_builder_add(&builder, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
  return send_update(core, g_variant_builder_end(&builder));
}

Result<void> send_launcher_progress(AppCore& core, LauncherProgress status,
                                    std::optional<std::uint64_t> value) {
  // The entry knows a bar (shown or not, 0 to 1) and an urgent mark, and no
  // states of the bar. The states map onto them as follows:
  //   None           no bar, not urgent;
  //   Normal         the bar at the value;
  //   Indeterminate  the bar, at the value when one is given (else empty):
  //                  "working, amount unknown" as near as the entry can say;
  //   Paused         the bar at the value, not urgent: the entry has no
  //                  paused colour, so it looks like Normal;
  //   Error          the bar at the value, and the entry marked urgent, the
  //                  one way it can draw the eye to a failure.
  // A state without a value shows an empty bar rather than whatever value
  // an earlier update left.
  const bool visible = status != LauncherProgress::None;
  const double fraction =
      static_cast<double>(std::min<std::uint64_t>(value.value_or(0), 100)) / 100.0;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  if (visible) g_variant_builder_add(&builder, "{sv}", "progress", g_variant_new_double(fraction));
  g_variant_builder_add(&builder, "{sv}", "progress-visible", g_variant_new_boolean(visible));
  g_variant_builder_add(&builder, "{sv}", "urgent",
                        g_variant_new_boolean(status == LauncherProgress::Error));
  return send_update(core, g_variant_builder_end(&builder));
}

}  // namespace platform::detail
