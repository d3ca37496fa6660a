// The tray icon as a status-notifier item on a private session bus, read and
// driven by a watcher and host of the test's own: what it publishes, the
// signals of each change, clicks and activation delivered on the GUI thread,
// refusal where no desktop would show it, and a watcher or host that comes
// and goes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/app.hpp"
#include "platform/tray.hpp"
#include "session_bus_support.hpp"
#include "status_notifier_host.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
using test::StatusNotifierHost;
using test::TrayMenuNode;

App make_app() {
  AppContext context;
  context.package.name = "Example";
  auto built = AppBuilder().build(std::move(context));
  if (!built) throw std::runtime_error(built.error());
  return std::move(built).value();
}

// A 2x2 image whose bytes tell the channels apart.
RgbaImage two_by_two() {
  return RgbaImage{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 2, 2};
}

struct Delivered {
  std::vector<std::string> menu;
  std::vector<TrayIconEvent> icon;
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
  return spec;
}

// A private bus named by the environment, an application, and the test's
// watcher and host on that bus.
struct Desktop {
  explicit Desktop(bool with_host = true)
      : env_set(setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1) == 0),
        app(make_app()),
        host(bus.address(), with_host) {}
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
  EXPECT_TRUE(tray->icon->shown());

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

TEST(Tray, CreationFailsWhereNoDesktopWouldShowTheIcon) {
  struct Case {
    const char* what;
    bool bus;
    bool watcher;
    bool host;
    std::function<void(TraySpec&)> spoil;
    const char* expected;
  };
  using Kind = TrayMenuEntry::Kind;
  const std::vector<Case> cases = {
      {"no session bus", false, false, false, nullptr, "DBUS_SESSION_BUS_ADDRESS is not set"},
      {"no watcher", true, false, false, nullptr, "no status-notifier watcher"},
      {"watcher without a host", true, true, false, nullptr, "no status-notifier host"},
      {"image size", true, true, true, [](TraySpec& s) { s.image.height = 3; }, "tray image"},
      {"empty image", true, true, true, [](TraySpec& s) { s.image = RgbaImage{}; }, "tray image"},
      {"shared id", true, true, true,
       [](TraySpec& s) { s.menu.push_back({Kind::Item, "quit", "Again", true, false}); },
       "share the id quit"},
      {"item without id", true, true, true,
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
    App app = make_app();
    std::optional<StatusNotifierHost> host;
    if (c.watcher) host.emplace(bus->address(), c.host);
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

TEST(Tray, FollowsTheWatcherAndItsHostComingAndGoing) {
  Desktop desktop;
  Delivered delivered;
  auto tray = create_tray(desktop.app, example_spec(delivered));
  ASSERT_TRUE(tray) << tray.error();
  auto& host = desktop.host;
  auto& icon = *tray->icon;
  ASSERT_TRUE(host.wait_for_item());
  ASSERT_TRUE(icon.shown());

  host.set_host(false);
  EXPECT_TRUE(test::spin_until([&] { return !icon.shown(); }));
  host.set_host(true);
  EXPECT_TRUE(test::spin_until([&] { return icon.shown(); }));

  host.stop_watcher();
  EXPECT_TRUE(test::spin_until([&] { return !icon.shown(); }));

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

  host.stop_watcher();
  host.start_watcher(true);
  ASSERT_TRUE(host.wait_for_item());
  EXPECT_TRUE(test::spin_until([&] { return icon.shown(); }));
  EXPECT_EQ(host.registrations(), 1);

  // Hidden, it is not shown whatever the desktop has.
  ASSERT_TRUE(icon.set_visible(false));
  EXPECT_FALSE(icon.shown());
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

}  // namespace
}  // namespace platform
