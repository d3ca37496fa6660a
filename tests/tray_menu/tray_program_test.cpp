// The tray of the real program: `setup_app` runs in-process with a test page,
// on a private session bus where a status-notifier watcher and host of the
// test's own stand in for the desktop's tray. The host reads the item and its
// menu back and clicks the lines as a desktop would; the page listens for the
// events the clicks send.
//
// Built five times: with the watcher; on a bus where nobody draws tray icons
// (KESTRUNE_TRAY_NO_WATCHER), as on a desktop without a tray; with a host
// that goes away after the icon was made (KESTRUNE_TRAY_HOST_LEAVES); with a
// panel that starts 3 s after the program and goes and comes back while the
// window is hidden to it, at the real grace period, with the embedded front
// end as the page (KESTRUNE_TRAY_LATE_WATCHER); and with panels that are
// briefly away, screen locks and a watcher that drops the item, at the
// tests' time scale, with screen-saver stand-ins (KESTRUNE_TRAY_GRACE). The
// last four end with a close, which quits there.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "closing/closing.hpp"
#include "main_window/main_window.hpp"
#include "platform/session_bus_support.hpp"
#include "platform/screen_saver_stand_in.hpp"
#include "platform/status_notifier_host.hpp"
#include "program/program_harness.hpp"
#include "shell_state/shell_state.hpp"
#include "tray/tray_state.hpp"
#include "tray_menu/tray_menu.hpp"

namespace kestrune::test {
namespace {

using namespace std::chrono_literals;

// The bus comes up before the program connects to it, and goes after.
class BusEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
#ifdef KESTRUNE_TRAY_LATE_WATCHER
    // A bus that drops a connection sending a message above 1 MB, as a bus
    // drops a peer breaking its limits.
    bus_ = std::make_unique<platform::test::PrivateBus>(std::size_t{1'000'000});
#else
    bus_ = std::make_unique<platform::test::PrivateBus>();
#endif
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
  }
  void TearDown() override { bus_.reset(); }
  static const std::string& address() { return bus_->address(); }

 private:
  static inline std::unique_ptr<platform::test::PrivateBus> bus_;
};

[[maybe_unused]] auto* const kProgramEnvironment =
    ::testing::AddGlobalTestEnvironment(new ProgramEnvironment());
[[maybe_unused]] auto* const kBusEnvironment =
    ::testing::AddGlobalTestEnvironment(new BusEnvironment());

[[maybe_unused]] std::filesystem::path private_state() {
  return ProgramEnvironment::data() / "Kestrune" / "state" / "first-trune";
}

#ifdef KESTRUNE_TRAY_GRACE
// The tests' time scale: the tray's grace period of 10 s becomes 3 s.
constexpr double kTimeScale = 0.3;
constexpr std::chrono::milliseconds kGrace{3000};
#endif

struct Started {
  std::unique_ptr<platform::test::StatusNotifierHost> host;
#ifdef KESTRUNE_TRAY_GRACE
  // On the bus before the program: a screen saver that never answers.
  std::unique_ptr<platform::test::ScreenSaverStandIn> silent_saver;
#endif
  Program program;
};

// One program for the whole binary, as there is one per process.
Started& started() {
  static Started* once = [] {
    auto* s = new Started;
#if defined(KESTRUNE_TRAY_LATE_WATCHER)
    s->host = std::make_unique<platform::test::StatusNotifierHost>(
        BusEnvironment::address(), platform::test::WatcherAtStart::none);
    s->program = start_program({}, ProgramPage::front_end);
#elif defined(KESTRUNE_TRAY_GRACE)
    s->host = std::make_unique<platform::test::StatusNotifierHost>(BusEnvironment::address());
    s->silent_saver = std::make_unique<platform::test::ScreenSaverStandIn>(
        BusEnvironment::address(), platform::test::ScreenSaverKind::freedesktop, true,
        platform::test::ScreenSaverAnswers::never);
    s->program = start_program({}, ProgramPage::test, kTimeScale);
#else
#ifndef KESTRUNE_TRAY_NO_WATCHER
    s->host = std::make_unique<platform::test::StatusNotifierHost>(BusEnvironment::address());
#endif
    s->program = start_program({});
#endif
    return s;
  }();
  return *once;
}

const Program& program() { return started().program; }

// The window is on screen: the supervisor finds no service beside the test
// program and its error notice reveals the window.
[[maybe_unused]] void wait_revealed(const Program& p) {
  ASSERT_TRUE(page_ready(p));
  ASSERT_TRUE(spin_until([&] { return p.main->is_visible().value_or(false); }));
}

// A service session as the supervisor records it after attaching; from then
// on closing may hide the window to the tray.
void attach_service(const Program& p) {
  static int counter = 0;
  const ServiceConnection service{"http://127.0.0.1:4100/#token=" + std::string(64, 'a'),
                                  std::string(64, 'a'), "svc-" + std::to_string(++counter)};
  ASSERT_TRUE(p.window_close->attach_service_session(service, ConnectionMode::Owned));
}

#ifndef KESTRUNE_TRAY_NO_WATCHER
platform::test::StatusNotifierHost& host() { return *started().host; }
#endif

[[maybe_unused]] std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

#ifndef KESTRUNE_TRAY_NO_WATCHER
// The menu as the desktop reads it, and the id of the line with `label`.
[[maybe_unused]] std::optional<platform::test::TrayMenuNode> menu() { return host().menu_layout(); }
[[maybe_unused]] int line(const char* label) {
  auto root = menu();
  const platform::test::TrayMenuNode* node = root ? root->find(label) : nullptr;
  return node ? node->id : -1;
}
[[maybe_unused]] void click(const char* label) {
  const int id = line(label);
  ASSERT_GE(id, 0) << label;
  ASSERT_TRUE(host().click(id)) << label;
}
#endif

#if !defined(KESTRUNE_TRAY_NO_WATCHER) && !defined(KESTRUNE_TRAY_HOST_LEAVES) && \
    !defined(KESTRUNE_TRAY_LATE_WATCHER) && !defined(KESTRUNE_TRAY_GRACE)

// The page listens for the events the tray sends; `events()` gives them in
// order as {event, payload}.
void listen(const Program& p) {
  const Json listening = p.run(
      "if (!window.__events) {"
      "  window.__events = [];"
      "  for (const name of ['desktop:prefs-changed', 'desktop:close-cancelled',"
      "                      'desktop:close-requested']) {"
      "    await window.__KESTRUNE_IPC__.listen(name,"
      "      (e) => window.__events.push({event: e.event, payload: e.payload}));"
      "  }"
      "}"
      "window.__events.length = 0;"
      "return true;");
  ASSERT_EQ(listening, Json(true)) << listening.dump();
}

Json events(const Program& p) { return p.run("return window.__events;"); }

// Waits for the page to have seen `count` events and gives the last.
Json last_event(const Program& p, std::size_t count) {
  Json seen;
  spin_until([&] {
    seen = events(p);
    return seen.is_array() && seen.size() >= count;
  });
  return seen.is_array() && seen.size() >= count ? seen[count - 1] : seen;
}

int toggle_state(const char* label) {
  auto root = menu();
  const platform::test::TrayMenuNode* node = root ? root->find(label) : nullptr;
  return node ? node->toggle_state : -2;
}

TEST(TrayProgram, TheItemAndItsEightLineMenuAsTheDesktopReadsThem) {
  const Program& p = program();
  ASSERT_TRUE(p.main);
  ASSERT_TRUE(host().wait_for_item());
  auto tray = p.app.state<TrayState>();
  ASSERT_TRUE(tray);
  EXPECT_TRUE(tray->has_tray_icon());
  EXPECT_TRUE(spin_until([&] { return tray->tray_icon_shown(); }));

  EXPECT_EQ(host().string_property("Id"), "kestrune-tray");
  auto tip = host().tool_tip();
  ASSERT_TRUE(tip);
  EXPECT_EQ(tip->title, "Kestrune");
  EXPECT_EQ(host().bool_property("ItemIsMenu"), std::optional<bool>(false));
  const auto pixmaps = host().icon_pixmap();
  ASSERT_EQ(pixmaps.size(), 1u);
  EXPECT_EQ(pixmaps[0].width, 16);  // the virtual display's scale is 1
  EXPECT_EQ(pixmaps[0].height, 16);
  EXPECT_EQ(pixmaps[0].argb.size(), 16u * 16u * 4u);

  auto root = menu();
  ASSERT_TRUE(root);
  struct Line {
    const char* label;
    bool separator;
    bool enabled;
    int toggle_state;  // -1: not a check line
  };
  // No close preference file yet: "ask".
  const std::vector<Line> expected = {
      {"Kestrune · 空闲", false, false, -1},  {"显示 / 隐藏窗口", false, true, -1},
      {"窗口置顶", false, true, 0},           {"关闭时询问", false, true, 1},
      {"关闭时最小化到托盘", false, true, 0}, {"关闭时直接退出", false, true, 0},
      {"", true, true, -1},                   {"退出 Kestrune", false, true, -1},
  };
  ASSERT_EQ(root->children.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& node = root->children[i];
    EXPECT_EQ(node.type, expected[i].separator ? "separator" : "standard");
    if (!expected[i].separator) {
      EXPECT_EQ(node.label, expected[i].label);
    }
    EXPECT_EQ(node.enabled, expected[i].enabled);
    EXPECT_EQ(node.toggle_state, expected[i].toggle_state);
    EXPECT_EQ(node.toggle_type, expected[i].toggle_state >= 0 ? "checkmark" : "");
  }

  // The page is told that a tray stands in for the window.
  wait_revealed(p);
  const Json reply = p.invoke("desktop_bootstrap_state");
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  EXPECT_EQ(reply["ok"]["capabilities"]["tray"], true);
}

TEST(TrayProgram, ToggleShowsUntilAServiceIsAttachedThenHidesAndShows) {
  const Program& p = program();
  ASSERT_TRUE(host().wait_for_item());
  wait_revealed(p);

  // No service yet: a hidden window would have nothing to come back to.
  click("显示 / 隐藏窗口");
  spin_until([] { return false; }, 300ms);
  EXPECT_TRUE(p.main->is_visible().value_or(false));

  attach_service(p);
  click("显示 / 隐藏窗口");
  EXPECT_TRUE(spin_until([&] { return !p.main->is_visible().value_or(true); }));
  EXPECT_FALSE(std::filesystem::exists(private_state() / "desktop-tray-hint-shown"))
      << "the toggle is no first hide to the tray";
  click("显示 / 隐藏窗口");
  EXPECT_TRUE(spin_until([&] { return p.main->is_visible().value_or(false); }));

  // A left click on the icon shows the window too.
  ASSERT_TRUE(p.main->hide());
  ASSERT_TRUE(spin_until([&] { return !p.main->is_visible().value_or(true); }));
  ASSERT_TRUE(host().activate("Activate"));
  EXPECT_TRUE(spin_until([&] { return p.main->is_visible().value_or(false); }));
}

// Only a left click (at release) or a left double click shows the window. A
// middle or right click reaches the program from the desktop as the item's
// secondary activation and context-menu request; a press, a double click of
// another button and the pointer entering, moving or leaving, which this
// desktop protocol does not carry, are handed to the handler directly.
TEST(TrayProgram, OnlyALeftClickOrDoubleClickOnTheIconShowsTheWindow) {
  const Program& p = program();
  ASSERT_TRUE(host().wait_for_item());
  wait_revealed(p);
  const auto visible = [&] { return p.main->is_visible().value_or(false); };
  ASSERT_TRUE(p.main->hide());
  ASSERT_TRUE(spin_until([&] { return !visible(); }));

  using Event = platform::TrayIconEvent;
  ASSERT_TRUE(host().activate("SecondaryActivate"));
  ASSERT_TRUE(host().activate("ContextMenu"));
  const Event ignored[] = {
      {Event::Kind::Press, Event::Button::Left},
      {Event::Kind::Press, Event::Button::Right},
      {Event::Kind::Click, Event::Button::Middle},
      {Event::Kind::Click, Event::Button::Right},
      {Event::Kind::DoubleClick, Event::Button::Right},
      {Event::Kind::Click, Event::Button::None},
      {Event::Kind::Enter, Event::Button::None},
      {Event::Kind::Move, Event::Button::None},
      {Event::Kind::Leave, Event::Button::None},
  };
  for (const Event& event : ignored) on_tray_icon_event(p.app, event);
  spin_until([] { return false; }, 300ms);
  EXPECT_FALSE(visible());

  for (const Event& shows : {Event{Event::Kind::DoubleClick, Event::Button::Left},
                             Event{Event::Kind::Click, Event::Button::Left}}) {
    on_tray_icon_event(p.app, shows);
    EXPECT_TRUE(spin_until(visible)) << static_cast<int>(shows.kind);
    ASSERT_TRUE(p.main->hide());
    ASSERT_TRUE(spin_until([&] { return !visible(); }));
  }
  ASSERT_TRUE(p.main->show());
  ASSERT_TRUE(spin_until(visible));
}

TEST(TrayProgram, AlwaysOnTopFollowsItsCheckAndTellsThePage) {
  const Program& p = program();
  ASSERT_TRUE(host().wait_for_item());
  wait_revealed(p);
  listen(p);
  auto shell = p.app.state<ShellAppState>();
  auto tray = p.app.state<TrayState>();
  ASSERT_TRUE(shell && tray);

  click("窗口置顶");
  Json event = last_event(p, 1);
  EXPECT_EQ(event, (Json{{"event", "desktop:prefs-changed"}, {"payload", {{"alwaysOnTop", true}}}}))
      << event.dump();
  EXPECT_TRUE(shell->always_on_top.load());
  EXPECT_TRUE(tray->always_on_top->load());
  EXPECT_EQ(toggle_state("窗口置顶"), 1);

  click("窗口置顶");
  event = last_event(p, 2);
  EXPECT_EQ(event["payload"], (Json{{"alwaysOnTop", false}})) << event.dump();
  EXPECT_FALSE(shell->always_on_top.load());
  EXPECT_FALSE(tray->always_on_top->load());
  EXPECT_EQ(toggle_state("窗口置顶"), 0);
}

TEST(TrayProgram, CloseBehavioursAreSavedCheckedAsOneChoiceAndTold) {
  const Program& p = program();
  ASSERT_TRUE(host().wait_for_item());
  wait_revealed(p);
  listen(p);
  const auto file = private_state() / "desktop-close-behavior.json";

  struct Case {
    const char* label;
    const char* behavior;
  };
  // The last one clicks the line that is already checked: the click unchecks
  // it, and the handler puts the mark back.
  const std::vector<Case> cases = {{"关闭时最小化到托盘", "tray"},
                                   {"关闭时直接退出", "quit"},
                                   {"关闭时询问", "ask"},
                                   {"关闭时询问", "ask"}};
  std::size_t seen = 0;
  std::uint64_t last_revision = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    click(c.label);
    const Json event = last_event(p, ++seen);
    ASSERT_EQ(event["event"], "desktop:prefs-changed") << event.dump();
    const Json& payload = event["payload"];
    EXPECT_EQ(payload.size(), 2u) << payload.dump();
    EXPECT_EQ(payload["closeBehavior"], c.behavior);
    const std::uint64_t revision = payload["revision"].get<std::uint64_t>();
    EXPECT_GE(revision, last_revision);
    last_revision = revision;
    EXPECT_EQ(Json::parse(read_file(file), nullptr, false), (Json{{"behavior", c.behavior}}));
    EXPECT_EQ(toggle_state("关闭时询问"), std::string(c.behavior) == "ask" ? 1 : 0);
    EXPECT_EQ(toggle_state("关闭时最小化到托盘"), std::string(c.behavior) == "tray" ? 1 : 0);
    EXPECT_EQ(toggle_state("关闭时直接退出"), std::string(c.behavior) == "quit" ? 1 : 0);
  }
}

TEST(TrayProgram, ChoosingABehaviourWithdrawsTheQuestionThePageShows) {
  const Program& p = program();
  ASSERT_TRUE(host().wait_for_item());
  wait_revealed(p);
  attach_service(p);
  ASSERT_TRUE(set_close_preference(*p.app.state<ClosePreferenceStore>(), CloseBehavior::Ask).ok());
  listen(p);

  on_close_requested(*p.window_close, p.app);
  const Json asked = last_event(p, 1);
  ASSERT_EQ(asked["event"], "desktop:close-requested") << asked.dump();
  const std::string request_id = asked["payload"]["requestId"].get<std::string>();
  EXPECT_EQ(asked["payload"]["trayAvailable"], true);
  // Acknowledged, as the page does once it shows the question: it then stays
  // open however long the user takes.
  ASSERT_TRUE(p.invoke("desktop_ack_close", {{"requestId", request_id}}).contains("ok"));

  click("关闭时直接退出");
  EXPECT_EQ(last_event(p, 2),
            (Json{{"event", "desktop:close-cancelled"}, {"payload", {{"requestId", request_id}}}}));
  EXPECT_EQ(last_event(p, 3)["payload"]["closeBehavior"], "quit");
  {
    auto guard = p.window_close->close_mutex.lock();
    EXPECT_FALSE(p.window_close->close.pending.has_value());
  }
  EXPECT_TRUE(p.main->is_visible().value_or(false)) << "the withdrawn question closes nothing";
}

TEST(TrayProgram, CloseHidesToTheShownTrayAndWritesTheHintOnce) {
  const Program& p = program();
  ASSERT_TRUE(host().wait_for_item());
  wait_revealed(p);
  attach_service(p);
  click("关闭时最小化到托盘");
  ASSERT_TRUE(spin_until([&] {
    return close_preference(*p.app.state<ClosePreferenceStore>()).behavior == CloseBehavior::Tray;
  }));

  ASSERT_TRUE(p.main->close());
  EXPECT_TRUE(spin_until([&] { return !p.main->is_visible().value_or(true); }));
  EXPECT_FALSE(p.window_close->exiting()->load());
  EXPECT_EQ(read_file(private_state() / "desktop-tray-hint-shown"), "1\n");
  click("显示 / 隐藏窗口");
  EXPECT_TRUE(spin_until([&] { return p.main->is_visible().value_or(false); }));
}

TEST(TrayProgram, AScaleChangeSendsTheMarkAtTheNewSize) {
  const Program& p = program();
  ASSERT_TRUE(host().wait_for_item());
  auto tray = p.app.state<TrayState>();
  ASSERT_TRUE(tray);
  const std::size_t before = host().signal_count("NewIcon");
  refresh_tray_icon_for_scale(*tray, 2.0);  // as the window's scale event does
  ASSERT_TRUE(host().wait_for_signal("NewIcon", before));
  const auto pixmaps = host().icon_pixmap();
  ASSERT_EQ(pixmaps.size(), 1u);
  EXPECT_EQ(pixmaps[0].width, 32);
  EXPECT_EQ(pixmaps[0].height, 32);
  // The middle of the gem, as ARGB: the mark's own pixel.
  const auto mark = tray_mark_image(32);
  const std::size_t i = (16u * 32u + 16u) * 4u;
  EXPECT_EQ(pixmaps[0].argb[i], mark->rgba[i + 3]);
  EXPECT_EQ(pixmaps[0].argb[i + 1], mark->rgba[i]);
  EXPECT_EQ(pixmaps[0].argb[i + 2], mark->rgba[i + 1]);
  EXPECT_EQ(pixmaps[0].argb[i + 3], mark->rgba[i + 2]);
  refresh_tray_icon_for_scale(*tray, 1.0);
}

// Last: the program is exiting afterwards.
TEST(TrayProgram, QuitTakesTheOrderlyPathAndLaterClicksAreIgnored) {
  const Program& p = program();
  ASSERT_TRUE(host().wait_for_item());
  wait_revealed(p);
  auto shell = p.app.state<ShellAppState>();
  click("退出 Kestrune");
  EXPECT_TRUE(spin_until([&] { return p.window_close->quit_started()->load(); }));
  EXPECT_TRUE(p.window_close->exiting()->load());
  EXPECT_TRUE(spin_until([&] { return !p.main->is_visible().value_or(true); }));
  auto tray = p.app.state<TrayState>();
  EXPECT_TRUE(spin_until([&] { return !tray->tray_icon_shown(); })) << "the icon is hidden";

  // While exiting the menu does nothing.
  const bool on_top = shell->always_on_top.load();
  const std::uint64_t revision = close_preference(*p.app.state<ClosePreferenceStore>()).revision;
  TrayMenuHandler handler;
  handler.window_close = p.window_close;
  handler.always_on_top = tray->always_on_top;
  handler.close_store = p.app.state<ClosePreferenceStore>();
  for (const char* id : {"tray-always-on-top", "tray-close-quit", "tray-toggle-window"}) {
    on_tray_menu_event(handler, p.app, id);
  }
  spin_until([] { return false; }, 200ms);
  EXPECT_EQ(shell->always_on_top.load(), on_top);
  EXPECT_EQ(close_preference(*p.app.state<ClosePreferenceStore>()).revision, revision);
  EXPECT_FALSE(p.main->is_visible().value_or(true));
}

#elif defined(KESTRUNE_TRAY_LATE_WATCHER)

// Whether the page offers "close to the tray" in its settings: true, false,
// or null before the settings are drawn.
Json page_offers_tray(const Program& p) {
  return p.run("const option = document.querySelector('option[value=\"tray\"]');"
               "return option ? !option.disabled : null;");
}

Json tray_capability(const Program& p) {
  const Json reply = p.invoke("desktop_bootstrap_state");
  return reply.contains("ok") ? reply["ok"]["capabilities"]["tray"] : reply;
}

bool visible(const Program& p) { return p.main->is_visible().value_or(false); }

// Waits until the page has noticed that its window is hidden: the web view
// hears of it a moment after the window, and a window shown again before
// then would not have been hidden for the page at all.
void wait_page_hidden(const Program& p) {
  ASSERT_TRUE(spin_until([&] { return !visible(p); }, 5s));
  ASSERT_TRUE(spin_until(
      [&] { return p.run("return document.visibilityState;") == Json("hidden"); }, 5s));
}

// A panel that starts after the program, and goes while the window is hidden
// to it, at the real grace period: a panel that restarts leaves the window
// hidden; one that ends for good, or an icon the bus drops, brings it back
// once the grace period has passed; and the page's close choices follow the
// tray when the window is back.
TEST(TrayProgramLateWatcher, ShownOnceThePanelStartsAndTheWindowComesBackWhenItGoes) {
  // The program's grace period, written out so that this test does not move
  // with the constant.
  constexpr std::chrono::milliseconds kGrace{10000};
  const auto program_started = std::chrono::steady_clock::now();
  const Program& p = program();
  ASSERT_TRUE(p.main);
  auto tray = p.app.state<TrayState>();
  ASSERT_TRUE(tray);
  EXPECT_TRUE(tray->has_tray_icon()) << "the icon is on the bus, waiting for a panel";
  EXPECT_FALSE(tray->tray_icon_shown());
  wait_revealed(p);
  ASSERT_TRUE(spin_until([&] { return page_offers_tray(p).is_boolean(); }, 15s))
      << p.run("return document.documentElement.outerHTML;").dump();
  EXPECT_EQ(page_offers_tray(p), false);
  EXPECT_EQ(tray_capability(p), false);

  // The panel starts 3 s after the program.
  spin_until([&] { return std::chrono::steady_clock::now() - program_started >= 3s; }, 5s);
  host().start_watcher(true);
  ASSERT_TRUE(host().wait_for_item());
  ASSERT_TRUE(spin_until([&] { return tray->tray_icon_shown(); }, 5s));
  EXPECT_EQ(host().string_property("Id"), "kestrune-tray");
  EXPECT_EQ(tray_capability(p), true);
  // The page asks again once its window is back: hidden and shown, as the
  // tray's own toggle does.
  ASSERT_TRUE(p.main->hide());
  wait_page_hidden(p);
  show_main_window(p.app, p.main);
  ASSERT_TRUE(spin_until([&] { return visible(p); }, 5s));
  EXPECT_TRUE(spin_until([&] { return page_offers_tray(p) == Json(true); }, 5s));

  // Closed to the tray, then the panel restarts: its watcher goes, and 1.5 s
  // later the new one takes the name. The window stays hidden, also past the
  // grace period.
  attach_service(p);
  ASSERT_TRUE(set_close_preference(*p.app.state<ClosePreferenceStore>(), CloseBehavior::Tray).ok());
  ASSERT_TRUE(p.main->close());
  wait_page_hidden(p);
  EXPECT_EQ(read_file(private_state() / "desktop-tray-hint-shown"), "1\n");
  host().stop_watcher();
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(spin_until([&] { return !tray->tray_icon_shown(); }, 5s));
  spin_until([&] { return std::chrono::steady_clock::now() - restarted >= 1500ms; }, 5s);
  host().start_watcher(true);
  ASSERT_TRUE(host().wait_for_item());
  ASSERT_TRUE(spin_until([&] { return tray->tray_icon_shown(); }, 5s));
  const auto past_grace = kGrace + 1s - (std::chrono::steady_clock::now() - restarted);
  EXPECT_FALSE(spin_until([&] { return visible(p); },
                          std::chrono::ceil<std::chrono::milliseconds>(past_grace)))
      << "a panel that was briefly away brought the hidden window back";

  // Then the panel ends for good: the window comes back once the icon has
  // not been shown for the grace period, not before, and the page no longer
  // offers the tray.
  host().stop_watcher();
  const auto gone = std::chrono::steady_clock::now();
  EXPECT_TRUE(spin_until([&] { return visible(p); }, kGrace + 10s))
      << "the hidden window came back";
  EXPECT_GE(std::chrono::steady_clock::now() - gone, kGrace);
  EXPECT_FALSE(tray->tray_icon_shown());
  EXPECT_EQ(tray_capability(p), false);
  EXPECT_TRUE(spin_until([&] { return page_offers_tray(p) == Json(false); }, 5s));

  // The panel comes back; hidden from the menu this time. Then the bus drops
  // the item's connection (its answer to a host breaks the bus's limit): the
  // window comes back, and a close now quits.
  host().start_watcher(true);
  ASSERT_TRUE(host().wait_for_item());
  ASSERT_TRUE(spin_until([&] { return tray->tray_icon_shown(); }, 5s));
  click("显示 / 隐藏窗口");
  ASSERT_TRUE(spin_until([&] { return !visible(p); }, 5s));
  ASSERT_TRUE(tray->tray->set_image(
      platform::RgbaImage{std::vector<std::uint8_t>(1024 * 1024 * 4, 0x80), 1024, 1024}));
  EXPECT_TRUE(host().icon_pixmap().empty());
  EXPECT_TRUE(spin_until([&] { return !tray->tray_icon_shown(); }, 5s));
  EXPECT_TRUE(spin_until([&] { return visible(p); }, kGrace + 10s))
      << "the hidden window came back";
  EXPECT_FALSE(p.window_close->exiting()->load());

  ASSERT_TRUE(p.main->close());
  EXPECT_TRUE(spin_until([&] { return p.window_close->quit_started()->load(); }, 5s));
  EXPECT_TRUE(p.window_close->exiting()->load());
}

#elif defined(KESTRUNE_TRAY_GRACE)

using Clock = std::chrono::steady_clock;
using platform::test::spin_for;

bool visible(const Program& p) { return p.main->is_visible().value_or(false); }
std::shared_ptr<TrayState> tray_of(const Program& p) { return p.app.state<TrayState>(); }
bool icon_shown(const Program& p) { return tray_of(p)->tray_icon_shown(); }

// What the window does until `deadline`: true when it came back before then.
bool comes_back_before(const Program& p, Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return spin_until([&] { return visible(p); }, std::max(left, std::chrono::milliseconds(0)));
}

// The window on screen, the icon shown, a service attached and "tray" chosen,
// then closed: hidden to the tray.
void hide_to_the_tray(const Program& p) {
  ASSERT_TRUE(page_ready(p));
  // Revealed once (the supervisor's notice does it: no service lies beside
  // the test program); shown again after an earlier test hid it.
  ASSERT_TRUE(spin_until([&] { return p.app.state<RevealState>()->revealed.load(); }));
  if (!host().watcher_running()) host().start_watcher(true);
  ASSERT_TRUE(host().wait_for_item());
  ASSERT_TRUE(spin_until([&] { return icon_shown(p); }));
  if (!visible(p)) show_main_window(p.app, p.main);
  ASSERT_TRUE(spin_until([&] { return visible(p); }));
  attach_service(p);
  ASSERT_TRUE(set_close_preference(*p.app.state<ClosePreferenceStore>(), CloseBehavior::Tray).ok());
  ASSERT_TRUE(p.main->close());
  ASSERT_TRUE(spin_until([&] { return !visible(p); }));
}

// A panel that restarts: its watcher goes, and 1.5 s later the new panel's
// takes the name. The window stays hidden, also past the grace period.
TEST(TrayReturn, APanelThatRestartsLeavesTheWindowHidden) {
  const Program& p = program();
  ASSERT_NO_FATAL_FAILURE(hide_to_the_tray(p));
  host().stop_watcher();
  const auto gone = Clock::now();
  ASSERT_TRUE(spin_until([&] { return !icon_shown(p); }));
  spin_until([&] { return Clock::now() - gone >= 1500ms; });
  host().start_watcher(true);
  ASSERT_TRUE(host().wait_for_item());
  ASSERT_TRUE(spin_until([&] { return icon_shown(p); }));
  EXPECT_FALSE(comes_back_before(p, gone + kGrace + 1s));
}

// A panel that ends for good: the window comes back once the icon has not
// been shown for the grace period, not before. The screen saver on the bus
// that never answers counts as "not locked": the period alone applies.
TEST(TrayReturn, APanelGoneForGoodBringsTheWindowBackAfterTheGracePeriod) {
  const Program& p = program();
  ASSERT_NO_FATAL_FAILURE(hide_to_the_tray(p));
  host().stop_watcher();
  const auto gone = Clock::now();
  ASSERT_TRUE(comes_back_before(p, gone + kGrace + 10s));
  EXPECT_GE(Clock::now() - gone, kGrace);
  EXPECT_GE(started().silent_saver->get_active_calls(), 1) << "it was asked";
}

// A lock while the panel is away (GNOME Shell takes its status-notifier
// watcher down with every lock) keeps the period from running out, however
// long the screen stays locked, whether the lock or the watcher's leaving
// comes first. At the unlock the period starts afresh: a watcher back right
// after the unlock (as on GNOME) leaves the window hidden; one that stays
// away brings it back a grace period after the unlock.
TEST(TrayReturn, ALockedScreenKeepsThePeriodFromRunningOut) {
  const Program& p = program();
  platform::test::ScreenSaverStandIn gnome(BusEnvironment::address(),
                                           platform::test::ScreenSaverKind::gnome);
  ASSERT_TRUE(spin_until([&] { return gnome.get_active_calls() == 1; })) << "the program asks it";
  struct Case {
    const char* what;
    bool watcher_leaves_first;
    bool watcher_back_after_unlock;
  };
  const Case cases[] = {
      {"watcher first, back after the unlock", true, true},
      {"lock first, back after the unlock", false, true},
      {"watcher first, away after the unlock", true, false},
      {"lock first, away after the unlock", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(hide_to_the_tray(p));
    // GNOME's order: the watcher goes, the lock follows 0.4 s later.
    if (c.watcher_leaves_first) {
      host().stop_watcher();
      spin_for(400ms);
      gnome.set_active(true);
    } else {
      gnome.set_active(true);
      spin_for(400ms);
      host().stop_watcher();
    }
    const auto locked = Clock::now();
    ASSERT_TRUE(spin_until([&] { return !icon_shown(p); }));
    // Locked for half as long again as the period: the window stays hidden.
    EXPECT_FALSE(comes_back_before(p, locked + kGrace * 3 / 2)) << "came back behind the lock";

    gnome.set_active(false);
    const auto unlocked = Clock::now();
    if (c.watcher_back_after_unlock) {
      spin_for(80ms);
      host().start_watcher(true);
      ASSERT_TRUE(host().wait_for_item());
      ASSERT_TRUE(spin_until([&] { return icon_shown(p); }));
      EXPECT_FALSE(comes_back_before(p, unlocked + kGrace + 1s));
    } else {
      EXPECT_TRUE(comes_back_before(p, unlocked + kGrace + 10s));
      EXPECT_GE(Clock::now() - unlocked, kGrace);
    }
  }
}

// The watcher drops the item while the window is hidden to it: the icon is
// not shown until the item has registered again, and the window stays
// hidden.
TEST(TrayReturn, AnItemTheWatcherDropsRegistersAgainAndTheWindowStaysHidden) {
  const Program& p = program();
  ASSERT_NO_FATAL_FAILURE(hide_to_the_tray(p));
  const int registrations = host().registrations();
  const std::string item = host().item().service;
  host().drop_item(item, item);
  const auto dropped = Clock::now();
  EXPECT_TRUE(spin_until([&] { return !icon_shown(p); }));
  ASSERT_TRUE(spin_until([&] { return host().registrations() == registrations + 1; }));
  EXPECT_TRUE(spin_until([&] { return icon_shown(p); }));
  EXPECT_FALSE(comes_back_before(p, dropped + kGrace + 1s));
}

// A peer that owns the screen saver's name locks and unlocks as fast as it
// can while no panel shows the icon: a lock takes the period's timer off the
// loop and an unlock starts one in its place, so at most one return timer
// ever waits (no other timer of the program waits meanwhile), and the window
// comes back one period after the last unlock.
TEST(TrayReturn, ALockTogglingPeerLeavesOneReturnTimerAtMost) {
  const Program& p = program();
  platform::test::ScreenSaverStandIn gnome(BusEnvironment::address(),
                                           platform::test::ScreenSaverKind::gnome);
  ASSERT_TRUE(spin_until([&] { return gnome.get_active_calls() == 1; })) << "the program asks it";
  ASSERT_NO_FATAL_FAILURE(hide_to_the_tray(p));
  host().stop_watcher();
  ASSERT_TRUE(spin_until([&] { return !icon_shown(p); }));
  ASSERT_TRUE(spin_until([&] { return p.app.timers_waiting() == 1; })) << "the period runs";
  // Within half the period, so that a timer that merely ran out unheeded
  // does not pass for one taken back.
  gnome.set_active(true);
  EXPECT_TRUE(spin_until([&] { return p.app.timers_waiting() == 0; }, kGrace / 2))
      << "a lock takes the period's timer off the loop";
  gnome.set_active(false);
  ASSERT_TRUE(spin_until([&] { return p.app.timers_waiting() == 1; }));

  std::size_t most = 0;
  gnome.flip(10000);  // ends unlocked
  const auto last_unlock = Clock::now();
  EXPECT_TRUE(spin_until(
      [&] {
        most = std::max(most, p.app.timers_waiting());
        return visible(p);
      },
      kGrace + 10s));
  EXPECT_GE(Clock::now() - last_unlock, kGrace);
  EXPECT_LE(most, 1u) << "return timers waiting at once";
  EXPECT_EQ(p.app.timers_waiting(), 0u);
}

// Last: the program is exiting afterwards. A watcher that no longer lists
// the item: the icon is not shown, so a close quits instead of hiding the
// window to an icon nobody draws, and the quit ends the grace period.
TEST(TrayReturn, WhileTheWatcherListsNotTheItemACloseQuits) {
  const Program& p = program();
  ASSERT_NO_FATAL_FAILURE(hide_to_the_tray(p));
  show_main_window(p.app, p.main);
  ASSERT_TRUE(spin_until([&] { return visible(p); }));
  host().set_forgets_items(true);
  const std::string item = host().item().service;
  host().drop_item(item, item);
  const auto dropped = Clock::now();
  ASSERT_TRUE(spin_until([&] { return !icon_shown(p); }));
  const Json reply = p.invoke("desktop_bootstrap_state");
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  EXPECT_EQ(reply["ok"]["capabilities"]["tray"], false);

  ASSERT_TRUE(p.main->close());
  EXPECT_TRUE(spin_until([&] { return p.window_close->quit_started()->load(); }));
  EXPECT_TRUE(p.window_close->exiting()->load());
  EXPECT_TRUE(spin_until([&] { return !visible(p); }));
  EXPECT_FALSE(comes_back_before(p, dropped + kGrace + 1s)) << "the quit ended the period";
  EXPECT_FALSE(icon_shown(p));
}

#else

// Where no desktop shows the icon, the page hears of no tray and a close
// quits, even with a service attached and "tray" chosen: a hidden window would
// have no way back.
TEST(TrayProgramWithoutATray, NoIconShownAndAClosedWindowQuitsInsteadOfHiding) {
  const Program& p = program();
  ASSERT_TRUE(p.main);
  auto tray = p.app.state<TrayState>();
  ASSERT_TRUE(tray);
#ifdef KESTRUNE_TRAY_HOST_LEAVES
  // The icon was made while a host was there; then the desktop's tray goes.
  ASSERT_TRUE(host().wait_for_item());
  ASSERT_TRUE(spin_until([&] { return tray->tray_icon_shown(); }));
  host().set_host(false);
  ASSERT_TRUE(spin_until([&] { return !tray->tray_icon_shown(); }));
#else
  // The icon is on the bus all the same, for a panel that may start later.
  spin_until([] { return false; }, 300ms);
  EXPECT_FALSE(tray->tray_icon_shown());
#endif
  EXPECT_TRUE(tray->has_tray_icon());
  wait_revealed(p);
  const Json reply = p.invoke("desktop_bootstrap_state");
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  EXPECT_EQ(reply["ok"]["capabilities"]["tray"], false);

  attach_service(p);
  // Any process on the bus may click the menu's toggle: with the icon not
  // shown, it does not hide the window.
  TrayMenuHandler handler;
  handler.window_close = p.window_close;
  on_tray_menu_event(handler, p.app, "tray-toggle-window");
  spin_until([] { return false; }, 300ms);
  EXPECT_TRUE(p.main->is_visible().value_or(false));

  ASSERT_TRUE(set_close_preference(*p.app.state<ClosePreferenceStore>(), CloseBehavior::Tray).ok());
  ASSERT_TRUE(p.main->close());
  EXPECT_TRUE(spin_until([&] { return p.window_close->quit_started()->load(); }));
  EXPECT_TRUE(p.window_close->exiting()->load());
  EXPECT_FALSE(std::filesystem::exists(private_state() / "desktop-tray-hint-shown"));
}

#endif

}  // namespace
}  // namespace kestrune::test
