// The tray icon as a status-notifier item on a private session bus, read and
// driven by a watcher and host of the test's own: what it publishes, the
// signals of each change, clicks and activation delivered on the GUI thread,
// a watcher or host that comes later, goes and comes back, a watcher that
// lists the item in another form or whose list cannot be read, a connection
// the bus drops, and menu calls far larger than any host sends.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "platform/app.hpp"
#include "platform/tray.hpp"
#include "platform/tray_menu_calls.hpp"
#include "session_bus_support.hpp"
#include "status_notifier_host.hpp"
#include "window_test_support.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
using test::StatusNotifierHost;
using test::TrayMenuNode;

// A 2x2 image whose bytes tell the channels apart.
RgbaImage two_by_two() {
  return RgbaImage{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 2, 2};
}

struct Delivered {
  std::vector<std::string> menu;
  std::vector<TrayIconEvent> icon;
  std::vector<bool> shown;  // what the shown handler was told, in order
  bool off_gui_thread = false;
};

TraySpec example_spec(Delivered& delivered) {
  TraySpec spec;
  spec.id = "example-tray";
  spec.image = two_by_two();
  spec.tooltip = "Example";
  using Kind = TrayMenuEntry::Kind;
  spec.menu = {
      {Kind::Item, "status", "Example · 空闲", false, false},
      {Kind::Item, "toggle", "显示 / 隐藏窗口", true, false},
      {Kind::Check, "pin", "窗口置顶", true, false},
      {Kind::Check, "ask", "关闭时询问", true, true},
      {Kind::Separator, "", "", true, false},
      {Kind::Item, "quit", "Quit my_app", true, false},
  };
  spec.on_menu = [&delivered](const std::string& id) {
    if (!App::on_gui_thread()) delivered.off_gui_thread = true;
    delivered.menu.push_back(id);
  };
  spec.on_icon = [&delivered](const TrayIconEvent& event) {
    if (!App::on_gui_thread()) delivered.off_gui_thread = true;
    delivered.icon.push_back(event);
  };
  spec.on_shown_changed = [&delivered](bool shown) {
    if (!App::on_gui_thread()) delivered.off_gui_thread = true;
    delivered.shown.push_back(shown);
  };
  return spec;
}

// A private bus named by the environment, an application, and the test's
// watcher and host on that bus.
struct Desktop {
  explicit Desktop(test::WatcherAtStart watcher = test::WatcherAtStart::with_host)
      : env_set(setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1) == 0),
        app(test::bare_app("Example")),
        host(bus.address(), watcher) {}
  // On a bus that drops a connection sending a message larger than `max_message_size`.
  explicit Desktop(std::size_t max_message_size)
      : bus(max_message_size),
        env_set(setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1) == 0),
        app(test::bare_app("Example")),
        host(bus.address()) {}
  test::PrivateBus bus;
  bool env_set;
  App app;
  StatusNotifierHost host;
};

std::vector<std::uint8_t> argb_of_two_by_two() {
  return {4, 1, 2, 3, 8, 5, 6, 7, 12, 9, 10, 11, 16, 13, 14, 15};
}

TEST(Tray, PublishesItsItemAndMenuToTheHost) {
  Desktop desktop;
  Delivered delivered;
  auto tray = create_tray(desktop.app, example_spec(delivered));
  ASSERT_TRUE(tray) << tray.error();
  auto& host = desktop.host;
  ASSERT_TRUE(host.wait_for_item());
  EXPECT_EQ(host.item().bus_name.rfind("org.kde.StatusNotifierItem-", 0), 0u) << host.item().bus_name;
  EXPECT_TRUE(test::spin_until([&] { return tray->icon->shown(); }));

  struct Property {
    const char* name;
    const char* value;
  };
  for (const Property& p : {Property{"Category", "ApplicationStatus"}, Property{"Id", "example-tray"},
                            Property{"Title", "Example"}, Property{"Status", "Active"},
                            Property{"IconName", ""}, Property{"Menu", "/MenuBar"}}) {
    EXPECT_EQ(host.string_property(p.name), p.value) << p.name;
  }
  EXPECT_EQ(host.bool_property("ItemIsMenu"), false);

  auto pixmaps = host.icon_pixmap();
  ASSERT_EQ(pixmaps.size(), 1u);
  EXPECT_EQ(pixmaps[0].width, 2);
  EXPECT_EQ(pixmaps[0].height, 2);
  EXPECT_EQ(pixmaps[0].argb, argb_of_two_by_two());

  auto tip = host.tool_tip();
  ASSERT_TRUE(tip);
  EXPECT_EQ(tip->title, "Example");
  EXPECT_EQ(tip->description, "");
  EXPECT_TRUE(tip->pixmaps.empty());

  std::string error;
  auto menu = host.menu_layout(&error);
  ASSERT_TRUE(menu) << error;
  ASSERT_EQ(menu->children.size(), 6u);
  struct Line {
    const char* type;
    const char* label;
    bool enabled;
    const char* toggle_type;
    int toggle_state;
  };
  const Line expected[] = {
      {"standard", "Example · 空闲", false, "", -1},
      {"standard", "显示 / 隐藏窗口", true, "", -1},
      {"standard", "窗口置顶", true, "checkmark", 0},
      {"standard", "关闭时询问", true, "checkmark", 1},
      {"separator", "", true, "", -1},
      // dbusmenu reads "_" as a mnemonic mark: doubled, it shows as itself.
      {"standard", "Quit my__app", true, "", -1},
  };
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const TrayMenuNode& node = menu->children[i];
    EXPECT_EQ(node.type, expected[i].type);
    EXPECT_EQ(node.label, expected[i].label);
    EXPECT_EQ(node.enabled, expected[i].enabled);
    EXPECT_TRUE(node.visible);
    EXPECT_EQ(node.toggle_type, expected[i].toggle_type);
    EXPECT_EQ(node.toggle_state, expected[i].toggle_state);
    EXPECT_TRUE(node.children.empty());
    if (i > 0) {
      EXPECT_NE(node.id, menu->children[i - 1].id);
    }
  }

  GVariant* version = host.call(host.item().bus_name.c_str(), "/MenuBar",
                                "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", "com.canonical.dbusmenu", "Version"), "(v)");
  ASSERT_TRUE(version);
  GVariant* value = nullptr;
  g_variant_get(version, "(v)", &value);
  EXPECT_EQ(g_variant_get_uint32(value), 3u);
  g_variant_unref(value);
  g_variant_unref(version);

  // One item's properties, and only those asked for, as hosts fetch them.
  const int pin = menu->children[2].id;
  const char* names[] = {"toggle-state", nullptr};
  GVariant* group = host.call_menu("GetGroupProperties",
                                   g_variant_new("(@ai^as)",
                                                 g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, &pin, 1,
                                                                           sizeof(gint32)),
                                                 names),
                                   "(a(ia{sv}))", &error);
  ASSERT_TRUE(group) << error;
  gchar* text = g_variant_print(group, FALSE);
  EXPECT_STREQ(text, ("([(" + std::to_string(pin) + ", {'toggle-state': <0>})],)").c_str());
  g_free(text);
  g_variant_unref(group);
}

// Every property of a status-notifier item that hosts read, by Get and by
// GetAll, of its type; those the item has nothing for are empty.
TEST(Tray, AnswersEveryPropertyAHostReads) {
  Desktop desktop;
  Delivered delivered;
  auto tray = create_tray(desktop.app, example_spec(delivered));
  ASSERT_TRUE(tray) << tray.error();
  auto& host = desktop.host;
  ASSERT_TRUE(host.wait_for_item());

  struct Property {
    const char* name;
    const char* type;
    const char* value;  // as GVariant text
  };
  const Property expected[] = {
      {"Category", "s", "'ApplicationStatus'"},
      {"Id", "s", "'example-tray'"},
      {"Title", "s", "'Example'"},
      {"Status", "s", "'Active'"},
      {"WindowId", "i", "0"},
      {"IconThemePath", "s", "''"},
      {"IconName", "s", "''"},
      {"IconPixmap", "a(iiay)", "[(2, 2, [byte 0x04, 0x01, 0x02, 0x03, 0x08, 0x05, 0x06, 0x07, "
                                "0x0c, 0x09, 0x0a, 0x0b, 0x10, 0x0d, 0x0e, 0x0f])]"},
      {"OverlayIconName", "s", "''"},
      {"OverlayIconPixmap", "a(iiay)", "@a(iiay) []"},
      {"AttentionIconName", "s", "''"},
      {"AttentionIconPixmap", "a(iiay)", "@a(iiay) []"},
      {"AttentionMovieName", "s", "''"},
      {"ToolTip", "(sa(iiay)ss)", "('', @a(iiay) [], 'Example', '')"},
      {"ItemIsMenu", "b", "false"},
      {"Menu", "o", "objectpath '/MenuBar'"},
  };
  std::string error;
  GVariant* all = host.all_item_properties(&error);
  ASSERT_TRUE(all) << error;
  EXPECT_EQ(g_variant_n_children(all), std::size(expected));
  for (const Property& p : expected) {
    SCOPED_TRACE(p.name);
    GVariant* value = host.item_property(p.name, &error);
    ASSERT_TRUE(value) << error;
    EXPECT_STREQ(g_variant_get_type_string(value), p.type);
    gchar* text = g_variant_print(value, TRUE);
    EXPECT_STREQ(text, p.value);
    g_free(text);
    GVariant* listed = g_variant_lookup_value(all, p.name, nullptr);
    ASSERT_TRUE(listed) << "not in GetAll";
    EXPECT_TRUE(g_variant_equal(listed, value));
    g_variant_unref(listed);
    g_variant_unref(value);
  }
  g_variant_unref(all);
}

TEST(Tray, EachChangeReachesTheHostWithItsSignal) {
  Desktop desktop;
  Delivered delivered;
  auto tray = create_tray(desktop.app, example_spec(delivered));
  ASSERT_TRUE(tray) << tray.error();
  auto& host = desktop.host;
  ASSERT_TRUE(host.wait_for_item());
  auto& icon = *tray->icon;
  auto& pin = *tray->check_items.at("pin");

  struct Case {
    const char* what;
    std::function<Result<void>()> change;
    std::vector<const char*> signals_sent;
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"text", [&] { return tray->items.at("status")->set_text("Example · 2 running"); },
       {"ItemsPropertiesUpdated", "LayoutUpdated"},
       [&] {
         EXPECT_NE(host.last_signal_args("ItemsPropertiesUpdated").find("'label': <'Example · 2 running'>"),
                   std::string::npos)
             << host.last_signal_args("ItemsPropertiesUpdated");
         auto menu = host.menu_layout();
         ASSERT_TRUE(menu);
         EXPECT_EQ(menu->children[0].label, "Example · 2 running");
       }},
      {"check text", [&] { return pin.set_text("Pinned"); },
       {"ItemsPropertiesUpdated", "LayoutUpdated"},
       [&] {
         auto menu = host.menu_layout();
         ASSERT_TRUE(menu);
         EXPECT_EQ(menu->children[2].label, "Pinned");
       }},
      {"check", [&] { return pin.set_checked(true); }, {"ItemsPropertiesUpdated", "LayoutUpdated"},
       [&] {
         EXPECT_NE(host.last_signal_args("ItemsPropertiesUpdated").find("'toggle-state': <1>"),
                   std::string::npos);
         auto menu = host.menu_layout();
         ASSERT_TRUE(menu);
         EXPECT_EQ(menu->children[2].toggle_state, 1);
         EXPECT_EQ(pin.is_checked().value_or(false), true);
       }},
      {"uncheck", [&] { return pin.set_checked(false); }, {"ItemsPropertiesUpdated"},
       [&] {
         auto menu = host.menu_layout();
         ASSERT_TRUE(menu);
         EXPECT_EQ(menu->children[2].toggle_state, 0);
         EXPECT_EQ(pin.is_checked().value_or(true), false);
       }},
      {"image", [&] { return icon.set_image(RgbaImage{{10, 20, 30, 40}, 1, 1}); }, {"NewIcon"},
       [&] {
         auto pixmaps = host.icon_pixmap();
         ASSERT_EQ(pixmaps.size(), 1u);
         EXPECT_EQ(pixmaps[0].width, 1);
         EXPECT_EQ(pixmaps[0].argb, (std::vector<std::uint8_t>{40, 10, 20, 30}));
       }},
      {"tooltip", [&] { return icon.set_tooltip("Example · 5 waiting"); }, {"NewToolTip", "NewTitle"},
       [&] {
         auto tip = host.tool_tip();
         ASSERT_TRUE(tip);
         EXPECT_EQ(tip->title, "Example · 5 waiting");
         EXPECT_EQ(host.string_property("Title"), "Example · 5 waiting");
       }},
      {"hide", [&] { return icon.set_visible(false); }, {"NewStatus"},
       [&] {
         EXPECT_EQ(host.last_signal_args("NewStatus"), "('Passive',)");
         EXPECT_EQ(host.string_property("Status"), "Passive");
         EXPECT_FALSE(icon.shown());
       }},
      {"show", [&] { return icon.set_visible(true); }, {"NewStatus"},
       [&] {
         EXPECT_EQ(host.last_signal_args("NewStatus"), "('Active',)");
         EXPECT_EQ(host.string_property("Status"), "Active");
         EXPECT_TRUE(icon.shown());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::size_t> before;
    for (const char* name : c.signals_sent) before.push_back(host.signal_count(name));
    auto changed = c.change();
    ASSERT_TRUE(changed) << changed.error();
    for (std::size_t i = 0; i < c.signals_sent.size(); ++i) {
      EXPECT_TRUE(host.wait_for_signal(c.signals_sent[i], before[i])) << c.signals_sent[i];
    }
    c.check();
  }

  // An image whose buffer does not match its size changes nothing.
  const auto icons_before = host.signal_count("NewIcon");
  for (const RgbaImage& bad : {RgbaImage{{1, 2, 3}, 1, 1}, RgbaImage{{}, 0, 0},
                               RgbaImage{std::vector<std::uint8_t>(16), 2, 1}}) {
    auto refused = icon.set_image(bad);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("tray image"), std::string::npos) << refused.error();
  }
  test::spin_until([] { return false; }, 100ms);
  EXPECT_EQ(host.signal_count("NewIcon"), icons_before);
  EXPECT_EQ(host.icon_pixmap()[0].argb, (std::vector<std::uint8_t>{40, 10, 20, 30}));
}

// The example tray, registered with the test's host, and its menu as read back.
class PublishedTray : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = create_tray(desktop.app, example_spec(delivered));
    ASSERT_TRUE(created) << created.error();
    tray = std::move(created).value();
    ASSERT_TRUE(host.wait_for_item());
    menu = host.menu_layout();
    ASSERT_TRUE(menu);
  }
  int id_of(std::size_t line) const { return menu->children.at(line).id; }

  Desktop desktop;
  StatusNotifierHost& host = desktop.host;
  Delivered delivered;
  Tray tray;
  std::optional<TrayMenuNode> menu;
};

TEST_F(PublishedTray, MenuClicksReachTheHandlerOnTheGuiThread) {
  auto& pin = *tray.check_items.at("pin");
  auto& ask = *tray.check_items.at("ask");

  struct Case {
    const char* what;
    int id;
    std::vector<std::string> delivered;
  };
  const std::vector<Case> cases = {
      {"item", id_of(1), {"toggle"}},
      {"unchecked check item", id_of(2), {"pin"}},
      {"checked check item", id_of(3), {"ask"}},
      {"quit", id_of(5), {"quit"}},
      // Nothing for a disabled item or a separator: the next click is the
      // only delivery (closures run in the order they were posted).
      {"disabled item", id_of(0), {}},
      {"separator", id_of(4), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    delivered.menu.clear();
    std::string error;
    ASSERT_TRUE(host.click(c.id, &error)) << error;
    ASSERT_TRUE(host.click(id_of(1), &error)) << error;
    auto expected = c.delivered;
    expected.push_back("toggle");
    ASSERT_TRUE(test::spin_until([&] { return delivered.menu.size() >= expected.size(); }));
    EXPECT_EQ(delivered.menu, expected);
  }
  EXPECT_EQ(pin.is_checked().value_or(false), true);
  EXPECT_EQ(ask.is_checked().value_or(true), false);
  auto after = host.menu_layout();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->children[2].toggle_state, 1);
  EXPECT_EQ(after->children[3].toggle_state, 0);

  // The handler of a check item reads the state the click left.
  TraySpec spec = example_spec(delivered);
  std::shared_ptr<TrayCheckItem> second_pin;
  std::optional<bool> state_in_handler;
  spec.id = "second";
  spec.on_menu = [&](const std::string& id) {
    if (id == "pin" && second_pin) state_in_handler = second_pin->is_checked().value_or(false);
  };
  {
    auto second = create_tray(desktop.app, std::move(spec));
    ASSERT_TRUE(second) << second.error();
    second_pin = second->check_items.at("pin");
    ASSERT_TRUE(test::spin_until([&] { return host.items().size() == 2; }));
    ASSERT_TRUE(host.wait_for_item());
    auto second_menu = host.menu_layout();
    ASSERT_TRUE(second_menu);
    ASSERT_TRUE(host.click(second_menu->children[2].id));
    ASSERT_TRUE(test::spin_until([&] { return state_in_handler.has_value(); }));
    EXPECT_EQ(state_in_handler, true);
    second_pin.reset();
  }

  // Grouped events: the unknown id comes back as an error, the rest is delivered.
  delivered.menu.clear();
  ASSERT_TRUE(test::spin_until([&] { return host.items().size() == 1; }));
  ASSERT_TRUE(host.wait_for_item());
  GVariantBuilder events;
  g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
  g_variant_builder_add(&events, "(isvu)", id_of(1), "clicked", g_variant_new_int32(0), 0u);
  g_variant_builder_add(&events, "(isvu)", 9999, "clicked", g_variant_new_int32(0), 0u);
  g_variant_builder_add(&events, "(isvu)", id_of(5), "hovered", g_variant_new_int32(0), 0u);
  std::string error;
  GVariant* errors = host.call_menu("EventGroup", g_variant_new("(a(isvu))", &events), "(ai)", &error);
  ASSERT_TRUE(errors) << error;
  gchar* text = g_variant_print(errors, FALSE);
  EXPECT_STREQ(text, "([9999],)");
  g_free(text);
  g_variant_unref(errors);
  ASSERT_TRUE(test::spin_until([&] { return !delivered.menu.empty(); }));
  EXPECT_EQ(delivered.menu, std::vector<std::string>{"toggle"});
  EXPECT_FALSE(delivered.off_gui_thread);
}

// Messages that do not fit are refused with an error, and nothing breaks.
TEST_F(PublishedTray, MessagesOfTheWrongShapeAreRefused) {
  const char* no_names[] = {nullptr};
  struct Bad {
    const char* method;
    GVariant* parameters;
  };
  for (const Bad& bad : {Bad{"Event", g_variant_new("(isvu)", 9999, "clicked", g_variant_new_int32(0), 0u)},
                         Bad{"Event", g_variant_new("(ss)", "1", "clicked")},
                         Bad{"GetLayout", g_variant_new("(ii^as)", 4242, -1, no_names)},
                         Bad{"GetProperty", g_variant_new("(is)", id_of(1), "no-such-property")},
                         Bad{"AboutToShow", g_variant_new("(s)", "x")}}) {
    SCOPED_TRACE(bad.method);
    std::string refusal;
    GVariant* reply = host.call_menu(bad.method, bad.parameters, nullptr, &refusal);
    EXPECT_FALSE(reply);
    if (reply) g_variant_unref(reply);
    EXPECT_FALSE(refusal.empty());
  }
  std::string error;
  GVariant* wrong = host.call(host.item().bus_name.c_str(), host.item().path.c_str(),
                              test::kStatusNotifierItemInterface, "Activate",
                              g_variant_new("(s)", "left"), nullptr, &error);
  EXPECT_FALSE(wrong);
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(host.activate("Scroll"));  // (ii) is not what Scroll takes
  // Still answering, and nothing was delivered.
  EXPECT_EQ(host.string_property("Id"), "example-tray");
  EXPECT_TRUE(delivered.menu.empty());
  EXPECT_TRUE(delivered.icon.empty());
}

// Activation is a left click, the secondary one a middle click, the context
// menu (which the host shows itself) a right click; a scroll is nothing the
// program hears of.
TEST_F(PublishedTray, IconActivationIsAClickOfItsButton) {
  using Button = TrayIconEvent::Button;
  GVariant* scrolled = host.call(host.item().bus_name.c_str(), host.item().path.c_str(),
                                 test::kStatusNotifierItemInterface, "Scroll",
                                 g_variant_new("(is)", 3, "vertical"), "()");
  ASSERT_TRUE(scrolled);
  g_variant_unref(scrolled);
  ASSERT_TRUE(host.activate("Activate"));
  ASSERT_TRUE(host.activate("SecondaryActivate"));
  ASSERT_TRUE(host.activate("ContextMenu"));
  ASSERT_TRUE(test::spin_until([&] { return delivered.icon.size() == 3; }));
  const Button buttons[] = {Button::Left, Button::Middle, Button::Right};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(delivered.icon[i].kind, TrayIconEvent::Kind::Click);
    EXPECT_EQ(delivered.icon[i].button, buttons[i]);
  }
  EXPECT_FALSE(delivered.off_gui_thread);
}

TEST(Tray, CreationFailsWithoutASessionBusOrWithABadDescription) {
  struct Case {
    const char* what;
    bool bus;
    std::function<void(TraySpec&)> spoil;
    const char* expected;
  };
  using Kind = TrayMenuEntry::Kind;
  const std::vector<Case> cases = {
      {"no session bus", false, nullptr, "DBUS_SESSION_BUS_ADDRESS is not set"},
      {"image size", true, [](TraySpec& s) { s.image.height = 3; }, "tray image"},
      {"empty image", true, [](TraySpec& s) { s.image = RgbaImage{}; }, "tray image"},
      {"shared id", true,
       [](TraySpec& s) { s.menu.push_back({Kind::Item, "quit", "Again", true, false}); },
       "share the id quit"},
      {"item without id", true,
       [](TraySpec& s) { s.menu.push_back({Kind::Check, "", "Nameless", true, false}); }, "needs an id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<test::PrivateBus> bus;
    if (c.bus) {
      bus.emplace();
      setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    } else {
      // The application is made with an empty address, and only the tray's
      // making sees the variable unset (GTK would look for a bus of its own).
      setenv("DBUS_SESSION_BUS_ADDRESS", "", 1);
    }
    App app = test::bare_app("Example");
    std::optional<StatusNotifierHost> host;
    if (c.bus) host.emplace(bus->address());
    Delivered delivered;
    TraySpec spec = example_spec(delivered);
    if (c.spoil) c.spoil(spec);
    const auto start = std::chrono::steady_clock::now();
    auto tray = [&] {
      std::optional<test::SessionBusUnset> unset;
      if (!c.bus) unset.emplace();
      return create_tray(app, std::move(spec));
    }();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    ASSERT_FALSE(tray);
    EXPECT_NE(tray.error().find(c.expected), std::string::npos) << tray.error();
    if (host) {
      // Nothing was left registered with the watcher.
      test::spin_until([] { return false; }, 100ms);
      EXPECT_TRUE(host->items().empty());
    }
  }
}

// Panels often start after the programs of a session: an icon made while no
// desktop tray is there waits on the bus, not shown, and is shown once a
// watcher with a host takes it, however late.
TEST(Tray, IsShownOnceADesktopTrayComesLater) {
  struct Case {
    const char* what;
    test::WatcherAtStart at_start;
    std::chrono::milliseconds later;
  };
  const Case cases[] = {
      {"a watcher 3 s after the icon", test::WatcherAtStart::none, 3s},
      {"a host after the icon", test::WatcherAtStart::without_host, 500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Desktop desktop(c.at_start);
    auto& host = desktop.host;
    Delivered delivered;
    const auto start = std::chrono::steady_clock::now();
    auto tray = create_tray(desktop.app, example_spec(delivered));
    ASSERT_TRUE(tray) << tray.error();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    auto& icon = *tray->icon;
    EXPECT_FALSE(icon.shown());
    // It is on the bus already: a host that knows its name reads it.
    GVariant* owner = host.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "ListNames", nullptr, "(as)");
    ASSERT_TRUE(owner);
    gchar* names = g_variant_print(owner, FALSE);
    EXPECT_NE(std::string(names).find("org.kde.StatusNotifierItem-"), std::string::npos) << names;
    g_free(names);
    g_variant_unref(owner);

    test::spin_until([] { return false; }, c.later);
    EXPECT_FALSE(icon.shown());
    EXPECT_TRUE(delivered.shown.empty());
    if (c.at_start == test::WatcherAtStart::none) {
      host.start_watcher(true);
    } else {
      ASSERT_TRUE(host.wait_for_item());
      EXPECT_FALSE(icon.shown()) << "registered, but no host draws it";
      host.set_host(true);
    }
    ASSERT_TRUE(host.wait_for_item());
    EXPECT_TRUE(test::spin_until([&] { return icon.shown(); }));
    EXPECT_TRUE(test::spin_until([&] { return !delivered.shown.empty(); }));
    EXPECT_EQ(delivered.shown, std::vector<bool>{true});
    EXPECT_EQ(host.registrations(), 1);
    EXPECT_EQ(host.string_property("Id"), "example-tray");
    auto menu = host.menu_layout();
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->children.size(), 6u);
    EXPECT_FALSE(delivered.off_gui_thread);
  }
}

TEST(Tray, FollowsTheWatcherAndItsHostComingAndGoing) {
  Desktop desktop;
  Delivered delivered;
  auto tray = create_tray(desktop.app, example_spec(delivered));
  ASSERT_TRUE(tray) << tray.error();
  auto& host = desktop.host;
  auto& icon = *tray->icon;
  ASSERT_TRUE(host.wait_for_item());
  ASSERT_TRUE(test::spin_until([&] { return icon.shown(); }));
  // The shown handler hears of each change once it is in.
  auto told = [&](std::vector<bool> expected) {
    EXPECT_TRUE(test::spin_until([&] { return delivered.shown == expected; }))
        << testing::PrintToString(delivered.shown);
  };
  told({true});

  host.set_host(false);
  EXPECT_TRUE(test::spin_until([&] { return !icon.shown(); }));
  told({true, false});
  host.set_host(true);
  EXPECT_TRUE(test::spin_until([&] { return icon.shown(); }));
  told({true, false, true});

  host.stop_watcher();
  EXPECT_TRUE(test::spin_until([&] { return !icon.shown(); }));
  told({true, false, true, false});

  // A watcher that comes back without a host takes the item, which is still
  // not shown until a host is there.
  host.start_watcher(false);
  ASSERT_TRUE(host.wait_for_item());
  EXPECT_EQ(host.registrations(), 1);
  test::spin_until([] { return false; }, 100ms);
  EXPECT_FALSE(icon.shown());
  host.set_host(true);
  EXPECT_TRUE(test::spin_until([&] { return icon.shown(); }));
  EXPECT_EQ(host.string_property("Id"), "example-tray");
  told({true, false, true, false, true});

  // A watcher that goes and comes straight back: whatever the handler heard
  // in between, it last heard that the icon is shown.
  host.stop_watcher();
  host.start_watcher(true);
  ASSERT_TRUE(host.wait_for_item());
  EXPECT_TRUE(test::spin_until([&] { return icon.shown(); }));
  EXPECT_EQ(host.registrations(), 1);
  test::spin_until([] { return false; }, 100ms);
  EXPECT_EQ(delivered.shown.back(), true);

  // Hidden, it is not shown whatever the desktop has.
  delivered.shown.clear();
  ASSERT_TRUE(icon.set_visible(false));
  EXPECT_FALSE(icon.shown());
  told({false});
  EXPECT_FALSE(delivered.off_gui_thread);
}

// The bus drops the item's connection (here for a message above the bus's
// limit): the item is gone from the bus, so it is not shown any more, and the
// shown handler hears of it.
TEST(Tray, AConnectionTheBusDropsIsNotShown) {
  Desktop desktop(std::size_t{1'000'000});
  Delivered delivered;
  auto tray = create_tray(desktop.app, example_spec(delivered));
  ASSERT_TRUE(tray) << tray.error();
  auto& host = desktop.host;
  auto& icon = *tray->icon;
  ASSERT_TRUE(host.wait_for_item());
  ASSERT_TRUE(test::spin_until([&] { return delivered.shown == std::vector<bool>{true}; }));

  // A 4 MB image: the item's answer to a host reading it breaks the limit.
  ASSERT_TRUE(icon.set_image(RgbaImage{std::vector<std::uint8_t>(1024 * 1024 * 4, 0x80), 1024, 1024}));
  EXPECT_TRUE(host.icon_pixmap().empty());
  EXPECT_TRUE(test::spin_until([&] { return !icon.shown(); }));
  EXPECT_TRUE(test::spin_until([&] { return delivered.shown == std::vector<bool>{true, false}; }))
      << testing::PrintToString(delivered.shown);
  EXPECT_TRUE(host.wait_for_no_item());
  EXPECT_FALSE(tray->items.at("status")->set_text("late"));
  EXPECT_FALSE(delivered.off_gui_thread);
}

// A watcher that drops the item while it stays itself (GNOME Shell's
// extension does when it fails to read an item): the icon is not shown from
// then on, and the item registers again after a pause, whichever way the
// watcher lets it know: by the name the item registered with, by the
// connection's unique name and path (GNOME's form), or only through its list
// when another item's leaving is announced.
TEST(Tray, AnItemTheWatcherDropsIsNotShownAndRegistersAgain) {
  struct Case {
    const char* what;
    std::function<std::optional<std::string>(const test::RegisteredItem&)> announced;
  };
  const Case cases[] = {
      {"by its name", [](const test::RegisteredItem& item) { return item.service; }},
      {"by its unique name and path",
       [](const test::RegisteredItem& item) { return item.caller + "/StatusNotifierItem"; }},
      {"through the list", [](const test::RegisteredItem&) { return ":1.999/StatusNotifierItem"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Desktop desktop;
    Delivered delivered;
    auto tray = create_tray(desktop.app, example_spec(delivered));
    ASSERT_TRUE(tray) << tray.error();
    auto& host = desktop.host;
    auto& icon = *tray->icon;
    ASSERT_TRUE(host.wait_for_item());
    ASSERT_TRUE(test::spin_until([&] { return delivered.shown == std::vector<bool>{true}; }));

    const auto dropped_at = std::chrono::steady_clock::now();
    host.drop_item(host.item().service, c.announced(host.item()));
    EXPECT_TRUE(test::spin_until([&] { return !icon.shown(); }));
    EXPECT_TRUE(test::spin_until([&] { return delivered.shown == std::vector<bool>{true, false}; }))
        << testing::PrintToString(delivered.shown);
    ASSERT_TRUE(test::spin_until([&] { return host.registrations() == 2; }));
    // Not at once: a watcher on its way out drops its items just before it
    // gives up its name, and must not be handed the item again.
    EXPECT_GE(host.registration_times()[1] - dropped_at, 900ms);
    EXPECT_TRUE(test::spin_until([&] { return icon.shown(); }));
    EXPECT_TRUE(test::spin_until([&] { return delivered.shown == std::vector<bool>{true, false, true}; }))
        << testing::PrintToString(delivered.shown);
    EXPECT_EQ(host.items().size(), 1u);
    EXPECT_FALSE(delivered.off_gui_thread);
  }
}

// Another item that leaves the watcher changes nothing: the item reads the
// list, finds itself, and neither stops being shown nor registers again.
TEST_F(PublishedTray, AnotherItemLeavingChangesNothing) {
  ASSERT_TRUE(test::spin_until([&] { return delivered.shown == std::vector<bool>{true}; }));
  const int reads = host.list_reads();
  host.drop_item("org.kde.StatusNotifierItem-1-other", std::string("org.kde.StatusNotifierItem-1-other"));
  ASSERT_TRUE(test::spin_until([&] { return host.list_reads() > reads; })) << "the item looked";
  // A registration again would come this long after the answer.
  test::spin_for(1500ms);
  EXPECT_EQ(host.registrations(), 1);
  EXPECT_EQ(delivered.shown, std::vector<bool>{true});
  EXPECT_TRUE(tray.icon->shown());
}

// The pause before registering again is taken off the loop as soon as it no
// longer matters: here the watcher that dropped the item goes before the
// pause is over. The next watcher takes the item at once.
TEST_F(PublishedTray, APauseBeforeRegisteringAgainEndsWithItsWatcher) {
  ASSERT_TRUE(test::spin_until([&] { return delivered.shown == std::vector<bool>{true}; }));
  ASSERT_EQ(desktop.app.timers_waiting(), 0u);
  host.drop_item(host.item().service, host.item().service);
  ASSERT_TRUE(test::spin_until([&] { return desktop.app.timers_waiting() == 1; })) << "the pause";
  host.stop_watcher();
  // Within half the pause, so that a timer that merely ran out unheeded
  // does not pass for one taken back.
  EXPECT_TRUE(test::spin_until([&] { return desktop.app.timers_waiting() == 0; }, 500ms));
  host.start_watcher(true);
  ASSERT_TRUE(host.wait_for_item());
  EXPECT_TRUE(test::spin_until([&] { return tray.icon->shown(); }));
}

// A peer that is not the watcher broadcasts the watcher's signals: the bus
// routes none of them to the item's connection, which listens to the owner
// of the watcher's name only, so no peer can make the program take in and
// parse signals of any size. Checked at the bus, by the most it ever held
// queued for that connection; a listener of the test's own that takes any
// sender shows that the forged signals did go out. The icon stays shown.
TEST_F(PublishedTray, AnotherPeersWatcherSignalsAreNotEvenRoutedToTheItem) {
  ASSERT_TRUE(test::spin_until([&] { return delivered.shown == std::vector<bool>{true}; }));
  const std::string item_connection = host.item().caller;
  constexpr std::size_t kForged = 512 * 1024;
  const char* path = test::kStatusNotifierWatcherPath;
  const char* interface = test::kStatusNotifierWatcherName;
  const auto routed = test::broadcast_forged_signals(
      desktop.bus, item_connection,
      {{path, interface, "StatusNotifierItemUnregistered"},
       {path, interface, "StatusNotifierHostUnregistered"},
       {path, interface, "StatusNotifierItemRegistered"}},
      kForged);
  EXPECT_GE(routed.to_listener, static_cast<long long>(kForged)) << "the forged signals went out";
  EXPECT_GE(routed.to_watched, 0) << "the bus keeps statistics";
  EXPECT_LT(routed.to_watched, static_cast<long long>(kForged) / 4) << "a forged signal reached the item";

  test::spin_for(300ms);
  EXPECT_EQ(delivered.shown, std::vector<bool>{true});
  EXPECT_EQ(host.registrations(), 1);
}

// Creates the example tray once the test's watcher is set up, and waits
// until the item has registered and asked for the watcher's list.
void create_and_wait_for_the_list(Desktop& desktop, Delivered& delivered, Tray& tray) {
  auto created = create_tray(desktop.app, example_spec(delivered));
  ASSERT_TRUE(created) << created.error();
  tray = std::move(created).value();
  ASSERT_TRUE(desktop.host.wait_for_item());
  ASSERT_TRUE(test::spin_until([&] { return desktop.host.list_reads() > 0; })) << "the item looked";
}

// Watchers list their items in forms of their own: by the well-known name
// the item registered with or by its connection's unique name, each with the
// item's path or without. In every one of them the item finds itself: shown,
// and registered once. A bare path names no one, so the item cannot tell it is
// listed: not shown, and it registers again after a pause.
TEST(Tray, FindsItselfInEachFormOfTheWatchersList) {
  struct Case {
    const char* what;
    test::ListedAs form;
    bool found;
  };
  const Case cases[] = {
      {"the well-known name", test::ListedAs::well_known_name, true},
      {"the well-known name and path", test::ListedAs::well_known_name_and_path, true},
      {"the unique name", test::ListedAs::unique_name, true},
      {"the unique name and path", test::ListedAs::unique_name_and_path, true},
      {"a bare path", test::ListedAs::bare_path, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Desktop desktop;
    auto& host = desktop.host;
    host.set_listed_as(c.form);
    Delivered delivered;
    Tray tray;
    ASSERT_NO_FATAL_FAILURE(create_and_wait_for_the_list(desktop, delivered, tray));
    auto& icon = *tray.icon;
    if (c.found) {
      EXPECT_TRUE(test::spin_until([&] { return delivered.shown == std::vector<bool>{true}; }))
          << testing::PrintToString(delivered.shown);
      // An item that was not found starts its pause before registering
      // again as it reads the answer, before it could be shown.
      EXPECT_EQ(desktop.app.timers_waiting(), 0u) << "a registration again waits";
      EXPECT_EQ(host.registrations(), 1);
      EXPECT_EQ(delivered.shown, std::vector<bool>{true});
      EXPECT_TRUE(icon.shown());
    } else {
      ASSERT_TRUE(test::spin_until([&] { return host.registrations() == 2; })) << host.registrations();
      const auto times = host.registration_times();
      EXPECT_GE(times[1] - times[0], 900ms);
      EXPECT_FALSE(icon.shown());
      EXPECT_TRUE(delivered.shown.empty()) << testing::PrintToString(delivered.shown);
    }
    EXPECT_FALSE(delivered.off_gui_thread);
  }
}

// A list the item cannot read proves nothing, so it counts as listing the
// item: shown, and registered once, whether the read fails or the watcher
// never answers it. Unanswered, the icon waits unshown until the call's 10 s
// limit has passed (the one real wait of this length here).
TEST(Tray, AListThatCannotBeReadCountsAsListingTheItem) {
  struct Case {
    const char* what;
    test::ListAnswers answers;
  };
  const Case cases[] = {
      {"a read that fails", test::ListAnswers::error},
      {"a read never answered", test::ListAnswers::never},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Desktop desktop;
    auto& host = desktop.host;
    host.set_list_answers(c.answers);
    Delivered delivered;
    Tray tray;
    ASSERT_NO_FATAL_FAILURE(create_and_wait_for_the_list(desktop, delivered, tray));
    auto& icon = *tray.icon;
    const auto read_at = std::chrono::steady_clock::now();
    if (c.answers == test::ListAnswers::never) {
      test::spin_for(1500ms);
      EXPECT_FALSE(icon.shown()) << "shown before the watcher said it lists the item";
      EXPECT_TRUE(delivered.shown.empty()) << testing::PrintToString(delivered.shown);
    }
    EXPECT_TRUE(test::spin_until([&] { return delivered.shown == std::vector<bool>{true}; }))
        << testing::PrintToString(delivered.shown);
    if (c.answers == test::ListAnswers::never) {
      EXPECT_GE(std::chrono::steady_clock::now() - read_at, 9s);
    }
    EXPECT_EQ(desktop.app.timers_waiting(), 0u) << "a registration again waits";
    EXPECT_EQ(host.registrations(), 1);
    EXPECT_EQ(host.list_reads(), 1);
    EXPECT_EQ(delivered.shown, std::vector<bool>{true});
    EXPECT_TRUE(icon.shown());
    EXPECT_FALSE(delivered.off_gui_thread);
  }
}

// Real times: a watcher that takes every registration but never lists the
// item is asked again a second after each answer, three times, and then not
// before a minute has passed since the first time again. The icon is never
// shown meanwhile.
TEST(Tray, RealTimeAWatcherThatKeepsDroppingTheItemIsAskedAtMostThreeTimesAMinute) {
  Desktop desktop;
  desktop.host.set_forgets_items(true);
  Delivered delivered;
  auto tray = create_tray(desktop.app, example_spec(delivered));
  ASSERT_TRUE(tray) << tray.error();
  auto& host = desktop.host;
  ASSERT_TRUE(test::spin_until([&] { return host.registrations() == 5; }, 90s))
      << host.registrations();
  const auto times = host.registration_times();
  for (std::size_t i = 1; i < 4; ++i) EXPECT_GE(times[i] - times[i - 1], 900ms) << i;
  EXPECT_LT(times[3] - times[0], 15s);
  EXPECT_GE(times[4] - times[1], 59500ms);
  EXPECT_LT(times[4] - times[1], 70s);
  EXPECT_FALSE(tray->icon->shown());
  EXPECT_TRUE(delivered.shown.empty()) << testing::PrintToString(delivered.shown);
}

TEST(Tray, DroppingTheHandlesTakesTheItemOffTheBus) {
  Desktop desktop;
  Delivered delivered;
  TraySpec spec = example_spec(delivered);
  // A handler that holds handles of its own tray, as the program's does.
  auto holder = std::make_shared<std::shared_ptr<TrayCheckItem>>();
  spec.on_menu = [holder](const std::string&) { (void)(*holder)->is_checked(); };
  auto tray = create_tray(desktop.app, std::move(spec));
  ASSERT_TRUE(tray) << tray.error();
  *holder = tray->check_items.at("pin");
  auto& host = desktop.host;
  ASSERT_TRUE(host.wait_for_item());
  const std::string name = host.item().bus_name;
  std::shared_ptr<TrayMenuItem> kept = tray->items.at("status");

  tray = fail("dropped");
  holder.reset();
  EXPECT_TRUE(host.wait_for_no_item());
  std::string error;
  GVariant* owner = host.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "GetNameOwner", g_variant_new("(s)", name.c_str()), "(s)", &error);
  EXPECT_FALSE(owner) << "the name is still owned";
  if (owner) g_variant_unref(owner);
  auto late = kept->set_text("late");
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().find("gone"), std::string::npos) << late.error();
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// The resident memory of this process (which holds the tray), in kB.
long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// One asynchronous call from the host's connection: its answer or error, and
// how long it took from being sent.
struct PendingCall {
  bool done = false;
  GVariant* reply = nullptr;
  std::string error_name;
  std::chrono::steady_clock::duration took{};
  std::chrono::steady_clock::time_point sent = std::chrono::steady_clock::now();
  ~PendingCall() {
    if (reply) g_variant_unref(reply);
  }
};

std::shared_ptr<PendingCall> send(GDBusConnection* connection, const std::string& bus_name,
                                  const char* method, GVariant* parameters,
                                  const char* path = "/MenuBar") {
  auto call = std::make_shared<PendingCall>();
  g_dbus_connection_call(
      connection, bus_name.c_str(), path, "com.canonical.dbusmenu", method, parameters,
      nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 20000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<PendingCall>> held(static_cast<std::shared_ptr<PendingCall>*>(data));
        PendingCall& c = **held;
        GError* error = nullptr;
        c.reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        c.took = std::chrono::steady_clock::now() - c.sent;
        if (error) {
          gchar* remote = g_dbus_error_get_remote_error(error);
          c.error_name = remote ? remote : error->message;
          g_free(remote);
          g_error_free(error);
        }
        c.done = true;
      },
      new std::shared_ptr<PendingCall>(call));
  return call;
}

GVariant* ids_of(std::size_t count, gint32 id) {
  std::vector<gint32> ids(count, id);
  return g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, ids.data(), ids.size(), sizeof(gint32));
}

GVariant* events_of(std::size_t count, gint32 id) {
  GVariantBuilder events;
  g_variant_builder_init(&events, G_VARIANT_TYPE("a(isvu)"));
  for (std::size_t i = 0; i < count; ++i) {
    g_variant_builder_add(&events, "(isvu)", id, "clicked", g_variant_new_int32(0), 0u);
  }
  return g_variant_builder_end(&events);
}

GVariant* names_of(std::size_t count) {
  GVariantBuilder names;
  g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
  for (std::size_t i = 0; i < count; ++i) g_variant_builder_add(&names, "s", "label");
  return g_variant_builder_end(&names);
}

std::chrono::milliseconds in_ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// Any process on the session bus may call the menu, whose handlers run on the
// GUI thread. Calls far larger than a host sends are refused before any work:
// a GetLayout sent right behind each is answered within half a second of what
// the same call costs before the program sees it, and the process does not
// keep the memory.
//
// That cost is measured with the same call sent to a path the item does not
// export: GDBus refuses it on its own thread, so a GetLayout behind it waits
// only for the bus to pass the call on and for GLib to read it (about a
// second for the 3 MB of 100,000 events here, which no handler can save).
TEST_F(PublishedTray, FloodsOfIdsAndEventsAreRefusedWithoutHoldingTheGuiThread) {
  GDBusConnection* client = host.connection();
  const std::string& item = host.item().bus_name;
  const char* no_names[] = {nullptr};
  auto get_layout = [] {
    const char* none[] = {nullptr};
    return g_variant_new("(ii^as)", 0, -1, none);
  };
  // Sends the call and a GetLayout right behind it; how long that GetLayout took.
  auto behind = [&](const char* method, GVariant* parameters, const char* path,
                    const char* expected_error) {
    auto flooded = send(client, item, method, parameters, path);
    auto layout = send(client, item, "GetLayout", get_layout());
    if (!test::spin_until([&] { return layout->done && flooded->done; }, 20s)) {
      ADD_FAILURE() << "no answer";
      return std::chrono::steady_clock::duration::max();
    }
    EXPECT_TRUE(layout->reply) << layout->error_name;
    EXPECT_FALSE(flooded->reply);
    EXPECT_EQ(flooded->error_name, expected_error);
    return layout->took;
  };

  struct Flood {
    const char* what;
    const char* method;
    GVariant* parameters;
  };
  const gint32 known = id_of(2);  // the check line "pin"
  std::vector<Flood> floods = {
      {"GetGroupProperties, 250,000 ids", "GetGroupProperties",
       g_variant_new("(@ai^as)", ids_of(250'000, known), no_names)},
      {"GetGroupProperties, 500,000 ids", "GetGroupProperties",
       g_variant_new("(@ai^as)", ids_of(500'000, known), no_names)},
      {"EventGroup, 100,000 events", "EventGroup",
       g_variant_new("(@a(isvu))", events_of(100'000, known))},
      {"AboutToShowGroup, 250,000 ids", "AboutToShowGroup",
       g_variant_new("(@ai)", ids_of(250'000, known))},
      {"GetLayout, 250,000 property names", "GetLayout",
       g_variant_new("(ii@as)", 0, -1, names_of(250'000))},
  };
  for (Flood& flood : floods) g_variant_ref_sink(flood.parameters);
  std::vector<std::chrono::steady_clock::duration> references;
  for (const Flood& flood : floods) {
    SCOPED_TRACE(flood.what);
    references.push_back(behind(flood.method, flood.parameters, "/NotExported",
                                "org.freedesktop.DBus.Error.UnknownMethod"));
  }
  // Reading such calls costs GLib memory it keeps for later; what the
  // program's handling keeps comes on top, so it is read from here.
  test::spin_until([] { return false; }, 200ms);
  const long before_kb = resident_kb();
  ASSERT_GT(before_kb, 0);
  for (std::size_t i = 0; i < floods.size(); ++i) {
    const Flood& flood = floods[i];
    SCOPED_TRACE(flood.what);
    const auto took = behind(flood.method, flood.parameters, "/MenuBar",
                             "org.freedesktop.DBus.Error.LimitsExceeded");
    std::printf("%s: a GetLayout behind it answered in %lld ms (%lld ms before the program sees it)\n",
                flood.what, static_cast<long long>(in_ms(took).count()),
                static_cast<long long>(in_ms(references[i]).count()));
    EXPECT_LT(took, references[i] + 500ms)
        << in_ms(took).count() << " ms, " << in_ms(references[i]).count() << " ms without the program";
  }
  test::spin_until([] { return false; }, 200ms);
  const long after_kb = resident_kb();
  std::printf("resident memory: %ld kB before the floods reached the menu, %ld kB after\n", before_kb,
              after_kb);
  // AddressSanitizer keeps freed memory aside for a while, so there GLib's
  // reading of each call grows the process whatever the program does.
  if (!kAddressSanitizer) {
    EXPECT_LT(after_kb - before_kb, 64 * 1024) << before_kb << " kB before, " << after_kb << " kB after";
  }
  for (Flood& flood : floods) g_variant_unref(flood.parameters);
  EXPECT_TRUE(delivered.menu.empty()) << "a refused call delivers nothing";

  // Within the limits (the six lines and the root, four times over),
  // repeats and unknown lines are dropped before the work.
  const std::size_t limit = detail::menu_call_limits(6).ids;
  ASSERT_EQ(limit, 28u);
  GVariantBuilder ids;
  g_variant_builder_init(&ids, G_VARIANT_TYPE("ai"));
  for (std::size_t i = 0; i < limit - 6; ++i) g_variant_builder_add(&ids, "i", known);
  for (int i = 0; i < 6; ++i) g_variant_builder_add(&ids, "i", 9999);
  const char* toggle[] = {"toggle-state", nullptr};
  std::string error;
  GVariant* group = host.call_menu("GetGroupProperties", g_variant_new("(ai^as)", &ids, toggle),
                                   "(a(ia{sv}))", &error);
  ASSERT_TRUE(group) << error;
  gchar* text = g_variant_print(group, FALSE);
  EXPECT_STREQ(text, ("([(" + std::to_string(known) + ", {'toggle-state': <0>})],)").c_str());
  g_free(text);
  g_variant_unref(group);

  auto events = send(client, item, "EventGroup",
                     g_variant_new("(@a(isvu))", events_of(limit, id_of(1))));
  ASSERT_TRUE(test::spin_until([&] { return events->done; }));
  ASSERT_TRUE(events->reply) << events->error_name;
  ASSERT_TRUE(test::spin_until([&] { return !delivered.menu.empty(); }));
  test::spin_until([] { return false; }, 100ms);
  EXPECT_EQ(delivered.menu, std::vector<std::string>{"toggle"}) << "one click, however often it is repeated";
  EXPECT_TRUE(tray.icon->shown());
}

}  // namespace
}  // namespace platform
