// A window that names no theme follows the desktop's colour scheme as a
// settings portal states it, and hears when it changes; a theme the program
// forces is never taken for the desktop's. The portal is a small stand-in
// served on a private bus from a thread of its own (the layer's first read
// blocks the GUI thread for at most a moment, so it must be answered
// elsewhere).
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/app.hpp"
#include "platform/gtk_window.hpp"
#include "session_bus_support.hpp"
#include "window_test_support.hpp"

namespace platform {
namespace {

using test::spin_until;

constexpr const char* kSettingsXml = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read">
      <arg type="s" name="namespace" direction="in"/>
      <arg type="s" name="key" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <signal name="SettingChanged">
      <arg type="s" name="namespace"/><arg type="s" name="key"/><arg type="v" name="value"/>
    </signal>
  </interface>
</node>)";

// Serves org.freedesktop.portal.Settings under org.freedesktop.portal.Desktop
// with one setting, the colour scheme. `answer` false: it takes calls and
// never answers them.
class FakePortal {
 public:
  FakePortal(const test::PrivateBus& bus, std::uint32_t scheme, bool answer)
      : scheme_(scheme), answer_(answer) {
    std::promise<void> ready;
    thread_ = std::thread([this, &bus, &ready] {
      context_ = g_main_context_new();
      g_main_context_push_thread_default(context_);
      connection_ = bus.connect();
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kSettingsXml, nullptr);
      static const GDBusInterfaceVTable vtable = {&FakePortal::on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(connection_, "/org/freedesktop/portal/desktop",
                                        node->interfaces[0], &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      GVariant* owned = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
      if (owned) g_variant_unref(owned);
      loop_ = g_main_loop_new(context_, FALSE);
      ready.set_value();
      g_main_loop_run(loop_);
      for (GDBusMethodInvocation* held : held_) g_object_unref(held);
      g_main_loop_unref(loop_);
      g_object_unref(connection_);
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
    });
    ready.get_future().wait();
  }
  ~FakePortal() {
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
  }

  void change(std::uint32_t scheme) {
    scheme_ = scheme;
    g_dbus_connection_emit_signal(
        connection_, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
        "SettingChanged",
        g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                      g_variant_new_uint32(scheme)),
        nullptr);
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

 private:
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    const char* name_space = nullptr;
    const char* key = nullptr;
    g_variant_get(parameters, "(&s&s)", &name_space, &key);
    if (!self->answer_) {
      self->held_.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
      return;
    }
    if (std::string_view(method) != "Read" || std::string_view(name_space) != "org.freedesktop.appearance" ||
        std::string_view(key) != "color-scheme") {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.portal.Error.NotFound", "no such setting");
      return;
    }
    // Read answers with the value wrapped in one more variant.
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(self->scheme_))));
  }

  std::atomic<std::uint32_t> scheme_;
  const bool answer_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::vector<GDBusMethodInvocation*> held_;
};

bool prefer_dark() {
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark != FALSE;
}

// An application with one window that follows the desktop, for the bus the
// environment names now; the themes its window hears of.
struct Following {
  explicit Following(const test::PrivateBus& bus) {
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    auto built = AppBuilder().build(AppContext{});
    if (!built) throw std::runtime_error(built.error());
    app = std::move(built).value();
    WindowSettings settings;
    settings.label = "main";
    settings.visible = false;
    const auto start = std::chrono::steady_clock::now();
    auto created = app.create_window(std::move(settings));
    creation = std::chrono::steady_clock::now() - start;
    if (!created) throw std::runtime_error(created.error());
    window = *created;
    window->on_event([this](const WindowEvent& event) {
      if (const auto* changed = std::get_if<window_event::ThemeChanged>(&event)) {
        heard.push_back(changed->theme);
      }
    });
  }
  ~Following() {
    std::dynamic_pointer_cast<detail::GtkWebWindow>(window)->destroy_now();
    gtk_settings_reset_property(gtk_settings_get_default(), "gtk-application-prefer-dark-theme");
  }
  App app;
  std::shared_ptr<Window> window;
  std::vector<Theme> heard;
  std::chrono::steady_clock::duration creation{};
};

TEST(SettingsPortal, WindowFollowsThePortalsColourSchemeAndItsChanges) {
  test::PrivateBus bus;
  FakePortal portal(bus, 1, true);
  Following following(bus);
  EXPECT_TRUE(prefer_dark()) << "the portal prefers dark";

  portal.change(2);
  ASSERT_TRUE(spin_until([&] { return !following.heard.empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(following.heard, (std::vector<Theme>{Theme::Light}));
  EXPECT_FALSE(prefer_dark());

  // A forced theme is the program's, not the desktop's: no event, and the
  // portal's changes are still told (as the desktop's) but not applied.
  ASSERT_TRUE(following.window->set_theme(Theme::Dark));
  ASSERT_TRUE(test::drain(following.app));
  EXPECT_TRUE(prefer_dark());
  EXPECT_EQ(following.heard.size(), 1u);
  portal.change(1);
  ASSERT_TRUE(spin_until([&] { return following.heard.size() == 2; }, std::chrono::seconds(5)));
  EXPECT_EQ(following.heard.back(), Theme::Dark);
  portal.change(2);
  ASSERT_TRUE(spin_until([&] { return following.heard.size() == 3; }, std::chrono::seconds(5)));
  EXPECT_EQ(following.heard.back(), Theme::Light);
  EXPECT_TRUE(prefer_dark()) << "still forced";

  // Following again takes the portal's preference at once.
  ASSERT_TRUE(following.window->set_theme(std::nullopt));
  EXPECT_FALSE(prefer_dark());
  portal.change(1);
  ASSERT_TRUE(spin_until([&] { return following.heard.size() == 4; }, std::chrono::seconds(5)));
  EXPECT_EQ(following.heard.back(), Theme::Dark);
  EXPECT_TRUE(prefer_dark());
}

TEST(SettingsPortal, WithoutAnAnsweringPortalGtksThemeStandsAndStartUpGoesOn) {
  test::PrivateBus bus;
  {
    SCOPED_TRACE("no portal on the bus");
    Following following(bus);
    EXPECT_FALSE(prefer_dark());
  }
  {
    SCOPED_TRACE("a portal that never answers");
    FakePortal silent(bus, 1, false);
    Following following(bus);
    EXPECT_GE(following.creation, std::chrono::milliseconds(150)) << "it was asked";
    // Bounded by the read's limit (plus the window's own making, which a
    // loaded machine can stretch).
    EXPECT_LT(following.creation, std::chrono::seconds(3));
    EXPECT_FALSE(prefer_dark());
  }
}

// The tests' bus starts no service of the system's: where the desktop's
// portal is installed, it would otherwise be started on the bus and answer in
// place of the stand-in, or where a test wants no portal at all.
TEST(SettingsPortal, ThePrivateBusStartsNoServiceOfTheSystems) {
  test::PrivateBus bus;
  GDBusConnection* connection = bus.connect();
  ASSERT_NE(connection, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, nullptr);
  ASSERT_NE(reply, nullptr);
  std::vector<std::string> activatable;
  GVariantIter* names = nullptr;
  g_variant_get(reply, "(as)", &names);
  const char* name = nullptr;
  while (g_variant_iter_next(names, "&s", &name)) activatable.emplace_back(name);
  g_variant_iter_free(names);
  g_variant_unref(reply);
  EXPECT_EQ(activatable, std::vector<std::string>{"org.freedesktop.DBus"});

  GError* error = nullptr;
  GVariant* started = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "StartServiceByName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  EXPECT_EQ(started, nullptr);
  EXPECT_TRUE(g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN))
      << (error ? error->message : "started");
  if (started) g_variant_unref(started);
  if (error) g_error_free(error);
  g_object_unref(connection);
}

}  // namespace
}  // namespace platform
