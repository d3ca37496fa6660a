// The launcher entry's badge and progress bar reach a listener on a real
// (private) session bus as the LauncherEntry signal; without a bus the calls
// fail at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "platform/app.hpp"
#include "platform/gtk_window.hpp"
#include "session_bus_support.hpp"
#include "window_test_support.hpp"

namespace platform {
namespace {

using test::spin_until;

struct Update {
  std::string path;
  std::string app_uri;
  Json properties;
};

// A window of an application of its own, for the bus the environment names now.
struct Windowed {
  explicit Windowed(const std::string& package_name) {
    AppContext context;
    context.package.name = package_name;
    auto built = AppBuilder().build(std::move(context));
    if (!built) throw std::runtime_error(built.error());
    app = std::move(built).value();
    WindowSettings settings;
    settings.label = "main";
    settings.visible = false;
    auto created = app.create_window(std::move(settings));
    if (!created) throw std::runtime_error(created.error());
    window = *created;
  }
  ~Windowed() { std::dynamic_pointer_cast<detail::GtkWebWindow>(window)->destroy_now(); }
  App app;
  std::shared_ptr<Window> window;
};

Json to_json(GVariant* value) {
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) return g_variant_get_boolean(value) != FALSE;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT64)) return g_variant_get_int64(value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_DOUBLE)) return g_variant_get_double(value);
  return std::string("unexpected type ") + g_variant_get_type_string(value);
}

void on_update(GDBusConnection*, const char*, const char* path, const char*, const char*,
               GVariant* parameters, gpointer data) {
  auto* seen = static_cast<std::vector<Update>*>(data);
  const char* app_uri = nullptr;
  GVariantIter* iter = nullptr;
  g_variant_get(parameters, "(&sa{sv})", &app_uri, &iter);
  Update update{path, app_uri, Json::object()};
  const char* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_loop(iter, "{&sv}", &key, &value)) update.properties[key] = to_json(value);
  g_variant_iter_free(iter);
  seen->push_back(std::move(update));
}

TEST(LauncherEntry, BadgeAndProgressReachAListenerOnTheSessionBus) {
  test::PrivateBus bus;
  ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1), 0);
  Windowed windowed("Example");

  GDBusConnection* listener = bus.connect();
  ASSERT_TRUE(listener);
  std::vector<Update> seen;
  const guint subscription = g_dbus_connection_signal_subscribe(
      listener, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_update, &seen, nullptr);
  test::bus_round_trip(listener);

  struct Case {
    const char* what;
    std::function<Result<void>(Window&)> call;
    Json properties;
  };
  const std::vector<Case> cases = {
      {"count", [](Window& w) { return w.set_badge_count(5); },
       {{"count", 5}, {"count-visible", true}}},
      {"no count", [](Window& w) { return w.set_badge_count(std::nullopt); },
       {{"count", 0}, {"count-visible", false}}},
      {"normal", [](Window& w) { return w.set_progress(LauncherProgress::Normal, 40); },
       {{"progress", 0.4}, {"progress-visible", true}, {"urgent", false}}},
      {"beyond 100", [](Window& w) { return w.set_progress(LauncherProgress::Normal, 250); },
       {{"progress", 1.0}, {"progress-visible", true}, {"urgent", false}}},
      {"indeterminate",
       [](Window& w) { return w.set_progress(LauncherProgress::Indeterminate, std::nullopt); },
       {{"progress", 0.0}, {"progress-visible", true}, {"urgent", false}}},
      {"paused", [](Window& w) { return w.set_progress(LauncherProgress::Paused, 100); },
       {{"progress", 1.0}, {"progress-visible", true}, {"urgent", false}}},
      {"error", [](Window& w) { return w.set_progress(LauncherProgress::Error, 100); },
       {{"progress", 1.0}, {"progress-visible", true}, {"urgent", true}}},
      {"none", [](Window& w) { return w.set_progress(LauncherProgress::None, 30); },
       {{"progress-visible", false}, {"urgent", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    seen.clear();
    auto sent = c.call(*windowed.window);
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_TRUE(spin_until([&] { return !seen.empty(); }, std::chrono::seconds(5)));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].app_uri, "application://Example.desktop");
    EXPECT_EQ(seen[0].path.rfind("/com/canonical/unity/launcherentry/", 0), 0u) << seen[0].path;
    EXPECT_EQ(seen[0].properties, c.properties);
  }
  g_dbus_connection_signal_unsubscribe(listener, subscription);
  g_object_unref(listener);
}

TEST(LauncherEntry, WithoutABusTheCallsFailAtOnce) {
  struct Case {
    const char* what;
    const char* address;  // null: unset
    const char* expected;
  };
  for (const Case& c : {Case{"unset", nullptr, "DBUS_SESSION_BUS_ADDRESS is not set"},
                        Case{"empty", "", "DBUS_SESSION_BUS_ADDRESS is not set"},
                        Case{"gone", "unix:path=/nonexistent/bus", "could not connect"},
                        Case{"disabled", "disabled:", "could not connect"}}) {
    SCOPED_TRACE(c.what);
    // Unset: the window is made with an empty address, and only the calls
    // see the variable unset (GTK would look for a bus of its own).
    setenv("DBUS_SESSION_BUS_ADDRESS", c.address ? c.address : "", 1);
    Windowed windowed("Example");
    std::optional<test::SessionBusUnset> unset;
    if (!c.address) unset.emplace();
    const auto start = std::chrono::steady_clock::now();
    auto badge = windowed.window->set_badge_count(3);
    auto progress = windowed.window->set_progress(LauncherProgress::Normal, 10);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    ASSERT_FALSE(badge);
    ASSERT_FALSE(progress);
    EXPECT_NE(badge.error().find(c.expected), std::string::npos) << badge.error();
    EXPECT_NE(progress.error().find("session bus"), std::string::npos) << progress.error();
  }
}

TEST(LauncherEntry, AnApplicationWithoutAPackageNameNamesNoEntry) {
  test::PrivateBus bus;
  ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1), 0);
  Windowed windowed("");
  auto badge = windowed.window->set_badge_count(1);
  ASSERT_FALSE(badge);
  EXPECT_NE(badge.error().find("package name"), std::string::npos) << badge.error();
}

}  // namespace
}  // namespace platform
