// The desktop command bodies over real records, with a fake window and tray.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <variant>

#include "ipc/desktop_commands.hpp"
#include "ipc/window_commands.hpp"
#include "ipc_test_support.hpp"

namespace kestrune {
namespace {

using ipc_test::FakeWindow;
using ipc_test::StateFixture;

// The default fake window. Every test below uses it as the caller that passes the caller check, so
// it plays the application's main window on the application page.
std::shared_ptr<FakeWindow> main_window() { return std::make_shared<FakeWindow>(); }

// Runs all eighteen command bodies for each refused caller, then checks the error and that no
// state anywhere changed. The cases show what is required: the window label must equal "main"
// exactly, so "Main" fails. The page address must be readable, and it must be the application page
// with no port rather than the local service. The calling frame must itself come from the
// application origin.
TEST(CallerCheck, EveryCommandRefusesAForeignCallerAndChangesNothing) {
  struct Caller {
    const char* name;
    std::shared_ptr<FakeWindow> window;
    bool from_app_origin;
    std::string_view error;
  };
  const std::vector<Caller> callers = {
      {"other label", std::make_shared<FakeWindow>("main2"), true, kNotMainWindow},
      {"label in other case", std::make_shared<FakeWindow>("Main"), true, kNotMainWindow},
      {"unreadable page", std::make_shared<FakeWindow>("main", std::nullopt), true,
       kPageUnreadable},
      {"service page", std::make_shared<FakeWindow>("main", "http://127.0.0.1:4100/#token=x"),
       true, kNotDesktopPage},
      {"app page with a port", std::make_shared<FakeWindow>("main", "kestrune-app://localhost:1/"),
       true, kNotDesktopPage},
      // The page is the application's, the calling frame is not (an embedded frame).
      {"frame of another origin", main_window(), false, kNotDesktopPage},
  };
  for (const auto& c : callers) {
    SCOPED_TRACE(c.name);
    // Each caller gets a fresh fixture with a tray, so a tray call made for one caller cannot be
    // blamed on the next.
    StateFixture fixture(/*with_tray=*/true);
    auto& state = *fixture.state;
    const CommandCaller caller{platform::App(), c.window, c.from_app_origin};
    std::vector<platform::Result<void>> results;
    auto boot = desktop_bootstrap_state(caller, state);
    // Bodies that return a value are folded into Result<void>, so all eighteen outcomes are
    // checked in one loop.
    results.push_back(boot ? platform::success() : platform::fail(boot.error()));
    results.push_back(desktop_app_ready(caller, state, "dark", "dark", 1.2, true));
    // The prompt holds the same id the call answers with, so the caller is the only reason left
    // for desktop_choose_existing_service to refuse. The check after the loop confirms the prompt
    // was not consumed.
    fixture.prompt->value = std::string(32, 'a');
    results.push_back(desktop_choose_existing_service(caller, state, std::string(32, 'a'), true));
    results.push_back(desktop_set_appearance(caller, state, "dark", "dark", 1.2));
    results.push_back(desktop_set_shell_metrics(caller, state, 3, 0, false, 0));
    auto prefs = desktop_set_window_prefs(caller, state, true, "on", "quit");
    results.push_back(prefs ? platform::success() : platform::fail(prefs.error()));
    auto note = desktop_send_notification(caller, state, NotificationRequest{"n1", "b", "p", "c", "completion", {}});
    results.push_back(note ? platform::success() : platform::fail(note.error()));
    results.push_back(desktop_ack_close(caller, state, "x"));
    results.push_back(desktop_respond_close(caller, state, "x", "bogus", true));
    results.push_back(desktop_set_drop_context(caller, state, DropContext{}));
    results.push_back(desktop_set_snap_maximize_rect(caller));
    results.push_back(desktop_pick_directory(caller, state, std::nullopt));
    results.push_back(desktop_pick_executable(caller, state, std::nullopt));
    results.push_back(kestrune_window_minimize(caller));
    std::optional<platform::Result<bool>> toggled;
    // The toggle answers through a callback. For a refusal the callback must run before the call
    // returns, or toggled stays empty.
    kestrune_window_toggle_maximize(caller, [&](platform::Result<bool> r) { toggled = r; });
    ASSERT_TRUE(toggled) << "a refusal is answered at once";
    results.push_back(*toggled ? platform::success() : platform::fail(toggled->error()));
    results.push_back(kestrune_window_close(caller));
    results.push_back(kestrune_window_start_dragging(caller));
    auto maximized = kestrune_window_is_maximized(caller);
    results.push_back(maximized ? platform::success() : platform::fail(maximized.error()));
    // Checks that each command above pushed its result, so a body added without one is noticed.
    ASSERT_EQ(results.size(), 18u);
    for (std::size_t i = 0; i < results.size(); ++i) {
      ASSERT_FALSE(results[i]) << "command " << i;
      EXPECT_EQ(results[i].error(), c.error) << "command " << i;
    }
    // After a refusal, nothing has reached the window, the prompt, the agent count, the on-top
    // flag, the tray, the notification list or the supervisor channel. So in every body the caller
    // check comes before any effect.
    EXPECT_TRUE(c.window->calls.empty()) << c.window->calls.front();
    EXPECT_EQ(fixture.prompt->value, std::string(32, 'a'));
    EXPECT_EQ(state.active_agents.load(), 0u);
    EXPECT_FALSE(state.always_on_top.load());
    EXPECT_TRUE(fixture.tray_icon->calls.empty());
    EXPECT_TRUE(state.recent_notifications.empty());
    EXPECT_FALSE(fixture.receiver->try_recv());
  }
}

TEST(Bootstrap, FreshStateInNormalAndSmokeMode) {
  StateFixture fixture(/*with_tray=*/true);
  auto window = main_window();
  window->maximized = true;
  auto reply = desktop_bootstrap_state(fixture.caller(window), *fixture.state);
  ASSERT_TRUE(reply) << reply.error();
  // Comparing the serialized reply fixes every key, its order and each default: close behaviour
  // ask at revision 0, appearance system resolving to light at zoom 1.0, connection still
  // connecting, and maximized taken from the window.
  EXPECT_EQ(to_json(reply.value()).dump(),
            R"({"capabilities":{"titlebar":false,"tray":true,"pin":true,"keepAwake":false,)"
            R"("zoom":true,"drop":false,"notices":false,"close":true,"snapLayouts":false,)"
            R"("pickers":false},"platform":"linux","version":"0.2.12","smoke":false,)"
            R"("connection":{"state":"connecting","title":"正在打开工作台",)"
            R"("message":"正在核对本地服务与工作区。"},"closeBehavior":{"behavior":"ask","revision":0},)"
            R"("appearance":{"preference":"system","resolved":"light","zoom":1.0},)"
            R"("maximized":true,"alwaysOnTop":false,"keepAwake":"off"})");

  // A smoke-mode fixture without a tray reports tray and drop as off. A window whose maximized
  // query fails gives false instead of failing the whole reply.
  StateFixture smoke(/*with_tray=*/false, /*smoke=*/true);
  auto failing = main_window();
  failing->fail_maximized_query = true;
  // These two lines change the first fixture, not smoke. Its appearance lock is poisoned and a
  // Dark preference is then placed in its tracker, so the bootstrap below shows that the tracker
  // is not read through a poisoned lock.
  fixture.state->appearance_mutex.poison();
  fixture.state->appearance_tracker.saved.preference = AppearancePreference::Dark;
  auto smoke_reply = desktop_bootstrap_state(smoke.caller(failing), *smoke.state);
  ASSERT_TRUE(smoke_reply);
  EXPECT_TRUE(smoke_reply->smoke);
  EXPECT_FALSE(smoke_reply->capabilities.tray);
  EXPECT_FALSE(smoke_reply->capabilities.drop);
  EXPECT_FALSE(smoke_reply->maximized);

  // A poisoned appearance lock reads as the defaults.
  auto poisoned = desktop_bootstrap_state(fixture.caller(window), *fixture.state);
  ASSERT_TRUE(poisoned);
  EXPECT_EQ(to_json(poisoned->appearance).dump(),
            R"({"preference":"system","resolved":"light","zoom":1.0})");
}

// Two paths. When both texts are recognised, the appearance is applied and saved, and the zoom
// goes through it, so 1.25 stays 1.25. Otherwise only the zoom is set directly, clamped as the
// cases show: 3 gives 1.5 and 0.5 gives 0.8. A zoom that is not finite sets no zoom and still
// succeeds.
TEST(AppReady, AppliesTheAppearanceOrClampsTheZoomDirectly) {
  struct Case {
    const char* name;
    const char* theme;
    const char* preference;
    double zoom;
    std::optional<double> web_view_zoom;  // set directly or through the appearance
    bool saved_dark;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The theme field is matched case-sensitively, so "Dark" falls to the zoom-only path. The
  // preference tolerates surrounding blanks and a tab. An unknown preference such as "auto" also
  // falls to the zoom-only path.
  const std::vector<Case> cases = {
      {"dark with blanks", "dark", "  dark\t", 1.25, 1.25, true},
      {"capital D: zoom only", "Dark", "dark", 3, 1.5, false},
      {"capital D, small zoom", "Dark", "dark", 0.5, 0.8, false},
      {"unknown preference", "light", "auto", 1.1, 1.1, false},
      {"recognised, zoom not finite", "dark", "dark", inf, std::nullopt, false},
      {"unknown, zoom not a number", "x", "y", std::nan(""), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateFixture fixture;
    auto window = main_window();
    auto done = desktop_app_ready(fixture.caller(window), *fixture.state, c.theme, c.preference,
                                  c.zoom, std::nullopt);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(window->zoom, c.web_view_zoom);
    const auto& saved = fixture.state->appearance_tracker.saved;
    EXPECT_EQ(saved.resolved == ResolvedTheme::Dark, c.saved_dark);
    // The appearance file in the fixture's directory exists exactly when a dark appearance was
    // saved. So saving happens only on the recognised path with a finite zoom; the inf case saves
    // nothing.
    EXPECT_EQ(std::filesystem::exists(fixture.dir.path() / "desktop-appearance.json"), c.saved_dark);
  }

  // A poisoned tracker: the zoom is set directly, nothing is saved.
  StateFixture fixture;
  // With the appearance lock poisoned the command still succeeds: 0.1 is clamped up to 0.8 and set
  // directly, and no file is written.
  fixture.state->appearance_mutex.poison();
  auto window = main_window();
  ASSERT_TRUE(desktop_app_ready(fixture.caller(window), *fixture.state, "dark", "dark", 0.1, true));
  EXPECT_EQ(window->zoom, 0.8);
  EXPECT_FALSE(std::filesystem::exists(fixture.dir.path() / "desktop-appearance.json"));
}

TEST(AppReady, SmokeModeReportsTheRenderedPageOnceAndOnlyWhenConnected) {
  StateFixture fixture(false, /*smoke=*/true);
  auto& state = *fixture.state;
  auto window = main_window();
  auto ready = [&](std::optional<bool> dom_ready) {
    ASSERT_TRUE(desktop_app_ready(fixture.caller(window), state, "light", "system", 1, dom_ready));
  };
  // While the connection is still connecting, a ready page sends nothing and leaves
  // page_rendered_sent false, so a later ready call can still send.
  ready(true);  // still connecting
  EXPECT_FALSE(state.page_rendered_sent.load());
  EXPECT_FALSE(fixture.receiver->try_recv());
  set_connection_state(state, connection_state::Connected{"http://127.0.0.1:4100", "t", "s1",
                                                          ConnectionMode::Owned});
  // Once the state is Connected, an absent or false dom_ready still sends nothing; only true does.
  ready(std::nullopt);
  ready(false);
  EXPECT_FALSE(fixture.receiver->try_recv());
  ready(true);
  // The second true finds the report already sent, so exactly one PageRendered is queued.
  ready(true);
  auto first = fixture.receiver->try_recv();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::holds_alternative<supervisor_command::PageRendered>(*first));
  EXPECT_FALSE(fixture.receiver->try_recv());
}

TEST(ChooseExistingService, OnlyTheCurrentPromptIdOnce) {
  const std::string pending = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    std::string answer;
    bool valid;
  };
  std::string upper = pending;
  // Upper-cases the id: digits stay and a–f become A–F, so the first case differs from the pending
  // id only in letter case.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The answer must equal the pending id byte for byte. Letter case, length and hex content are
  // not normalised, and any mismatch gives kChoiceStale.
  const std::vector<Case> cases = {
      {"upper case", upper, false},
      {"31 characters", pending.substr(0, 31), false},
      {"33 characters", pending + "0", false},
      {"other id", std::string(32, 'f'), false},
      {"not hex", std::string(32, 'g'), false},
      {"the pending id", pending, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateFixture fixture;
    fixture.prompt->value = pending;
    set_connection_state(*fixture.state, connection_state::Error{"t", "m"});
    auto window = main_window();
    auto done = desktop_choose_existing_service(fixture.caller(window), *fixture.state, c.answer, true);
    // A refused answer leaves the prompt pending and the Error connection state in place.
    if (!c.valid) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), kChoiceStale);
      EXPECT_EQ(fixture.prompt->value, pending);
      EXPECT_TRUE(std::holds_alternative<connection_state::Error>(
          connection_state_snapshot(*fixture.state)));
      continue;
    }
    // On acceptance the prompt is consumed and the connection state returns to the initial
    // connecting state. An ExistingServiceChoice carrying the id and the use_existing flag goes to
    // the supervisor.
    ASSERT_TRUE(done) << done.error();
    EXPECT_FALSE(fixture.prompt->value);
    EXPECT_EQ(to_json(connection_state_snapshot(*fixture.state)).dump(),
              to_json(initial_connection_state()).dump());
    auto sent = fixture.receiver->try_recv();
    ASSERT_TRUE(sent);
    const auto* choice = std::get_if<supervisor_command::ExistingServiceChoice>(&*sent);
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->prompt_id, pending);
    EXPECT_TRUE(choice->use_existing);
    // A prompt is answered once.
    auto again = desktop_choose_existing_service(fixture.caller(window), *fixture.state, pending, false);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), kChoiceStale);

    // Supervisor gone: the prompt stays consumed and "connecting" stays stored.
    fixture.prompt->value = pending;
    set_connection_state(*fixture.state, connection_state::Error{"t", "m"});
    fixture.receiver.reset();
    auto gone = desktop_choose_existing_service(fixture.caller(window), *fixture.state, pending, false);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), kStartupOver);
    EXPECT_FALSE(fixture.prompt->value);
    EXPECT_EQ(to_json(connection_state_snapshot(*fixture.state)).dump(),
              R"({"state":"connecting","title":"正在打开工作台","message":"正在核对本地服务与工作区。"})");
  }

  // A poisoned prompt lock gives kChoiceUncheckable rather than kChoiceStale, because the id could
  // not be compared at all.
  StateFixture poisoned;
  poisoned.prompt->value = pending;
  poisoned.prompt->mutex.poison();
  auto window = main_window();
  auto done = desktop_choose_existing_service(poisoned.caller(window), *poisoned.state, pending, true);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), kChoiceUncheckable);
}

TEST(SetAppearance, TextsAndPoisonedTracker) {
  StateFixture fixture;
  auto window = main_window();
  auto& state = *fixture.state;
  // Unlike desktop_app_ready, this body refuses unrecognised input instead of falling back. "Dark"
  // as the first text gives kUnknownThemePreference, "system" as the second gives
  // kUnknownThemeMode, and NaN gives kInvalidZoom.
  auto refused = desktop_set_appearance(fixture.caller(window), state, "Dark", "dark", 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kUnknownThemePreference);
  refused = desktop_set_appearance(fixture.caller(window), state, "dark", "system", 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kUnknownThemeMode);
  refused = desktop_set_appearance(fixture.caller(window), state, "dark", "dark", std::nan(""));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kInvalidZoom);
  // None of the three refusals reached the window.
  EXPECT_TRUE(window->calls.empty());
  // The first text tolerates a leading blank; the stored preference and the window zoom both
  // change.
  ASSERT_TRUE(desktop_set_appearance(fixture.caller(window), state, " dark", "dark", 1.25));
  EXPECT_EQ(state.appearance_tracker.saved.preference, AppearancePreference::Dark);
  EXPECT_EQ(window->zoom, 1.25);
  // With the lock poisoned the body refuses with kAppearanceUnavailable, where desktop_app_ready
  // would still set the zoom.
  state.appearance_mutex.poison();
  refused = desktop_set_appearance(fixture.caller(window), state, "light", "light", 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kAppearanceUnavailable);
}

TEST(ShellMetrics, TrayStatusTexts) {
  struct Case {
    const char* name;
    std::uint32_t agents, count;
    bool urgent;
    std::uint32_t failures;
    TrayBadge badge;
    const char* status;
    const char* tooltip;
  };
  // Urgency wins: Attention, with the largest of count and failures and at least 1 (0 and 0 give
  // 1, 4 against 2 gives 4, 4 against 7 gives 7). Without urgency, failures come before agents,
  // agents give Running, and a count alone reads as idle. Only the idle tooltip drops the suffix,
  // and numbers print without grouping, even 4294967295.
  const std::vector<Case> cases = {
      {"urgent, nothing counted", 0, 0, true, 0, TrayBadge::Attention, "Kestrune · 1 项待处理",
       "Kestrune — 1 项待处理"},
      {"urgent, larger count", 9, 4, true, 2, TrayBadge::Attention, "Kestrune · 4 项待处理",
       "Kestrune — 4 项待处理"},
      {"urgent, larger failures", 0, 4, true, 7, TrayBadge::Attention, "Kestrune · 7 项待处理",
       "Kestrune — 7 项待处理"},
      {"count alone", 0, 5, false, 0, TrayBadge::Idle, "Kestrune · 空闲", "Kestrune"},
      {"failures before agents", 3, 0, false, 2, TrayBadge::Attention, "Kestrune · 2 项待处理",
       "Kestrune — 2 项待处理"},
      {"agents", 3, 0, false, 0, TrayBadge::Running, "Kestrune · 3 个助手运行中",
       "Kestrune — 3 个助手运行中"},
      {"many agents, no grouping", 4294967295u, 0, false, 0, TrayBadge::Running,
       "Kestrune · 4294967295 个助手运行中", "Kestrune — 4294967295 个助手运行中"},
      {"idle", 0, 0, false, 0, TrayBadge::Idle, "Kestrune · 空闲", "Kestrune"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TrayStatus status = tray_status_for(c.agents, c.count, c.urgent, c.failures);
    EXPECT_EQ(status.badge, c.badge);
    EXPECT_EQ(status.status_text, c.status);
    EXPECT_EQ(status.tooltip, c.tooltip);
  }
}

TEST(ShellMetrics, UpdatesTheTrayOnlyOnChangeAndAlwaysStoresTheCounts) {
  StateFixture fixture(/*with_tray=*/true);
  auto& state = *fixture.state;
  auto window = main_window();
  // The agent count is stored both in the state and in window_close, and the tray takes the
  // Running text, tooltip, badge and an image.
  ASSERT_TRUE(desktop_set_shell_metrics(fixture.caller(window), state, 3, 0, false, 0));
  EXPECT_EQ(state.active_agents.load(), 3u);
  EXPECT_EQ(fixture.window_close->active_agents.load(), 3u);
  EXPECT_EQ(fixture.status_item->texts, std::vector<std::string>{"Kestrune · 3 个助手运行中"});
  EXPECT_EQ(fixture.tray_icon->tooltip, "Kestrune — 3 个助手运行中");
  EXPECT_EQ(state.tray_state->badge, TrayBadge::Running);
  EXPECT_TRUE(fixture.tray_icon->image);
  // The attention indicators were synced with the window.
  EXPECT_FALSE(window->calls.empty());

  // The same figures again leave the tray untouched.
  fixture.tray_icon->calls.clear();
  // The tray state keeps the last figures, so identical ones make no tray calls and add no status
  // text.
  ASSERT_TRUE(desktop_set_shell_metrics(fixture.caller(window), state, 3, 0, false, 0));
  EXPECT_TRUE(fixture.tray_icon->calls.empty());
  EXPECT_EQ(fixture.status_item->texts.size(), 1u);

  // A refused image keeps the old badge, so it is tried again next time.
  fixture.tray_icon->fail_image = true;
  // These figures are the urgent case with nothing counted. The status text changes to one pending
  // item, but the refused image leaves the badge Running. The next identical call then sees a
  // badge difference and sets the image.
  ASSERT_TRUE(desktop_set_shell_metrics(fixture.caller(window), state, 0, 0, true, 0));
  EXPECT_EQ(state.tray_state->badge, TrayBadge::Running);
  EXPECT_EQ(state.tray_state->status_text, "Kestrune · 1 项待处理");
  fixture.tray_icon->fail_image = false;
  ASSERT_TRUE(desktop_set_shell_metrics(fixture.caller(window), state, 0, 0, true, 0));
  EXPECT_EQ(state.tray_state->badge, TrayBadge::Attention);

  // A refused status text keeps the old one and still sets the tooltip.
  fixture.status_item->fail = true;
  // These are idle figures, but the status item refuses its text, so status_text keeps the urgent
  // text while the tooltip still becomes the idle "Kestrune".
  ASSERT_TRUE(desktop_set_shell_metrics(fixture.caller(window), state, 0, 0, false, 0));
  EXPECT_EQ(state.tray_state->status_text, "Kestrune · 1 项待处理");
  EXPECT_EQ(fixture.tray_icon->tooltip, "Kestrune");

  // A poisoned tray lock skips the tray; the counts are stored all the same.
  state.tray_state->mutex.poison();
  fixture.tray_icon->calls.clear();
  ASSERT_TRUE(desktop_set_shell_metrics(fixture.caller(window), state, 7, 0, false, 0));
  EXPECT_TRUE(fixture.tray_icon->calls.empty());
  EXPECT_EQ(state.active_agents.load(), 7u);

  // Without a tray (smoke mode) the counts are stored and the indicators synced.
  StateFixture smoke(false, true);
  auto smoke_window = main_window();
  ASSERT_TRUE(desktop_set_shell_metrics(smoke.caller(smoke_window), *smoke.state, 2, 1, false, 0));
  EXPECT_EQ(smoke.state->active_agents.load(), 2u);
  EXPECT_FALSE(smoke_window->calls.empty());
}

// The body applies on-top, then keep-awake, then close behaviour. It stops at the first refusal
// without undoing earlier steps, and its reply reports the settings then in force.
TEST(WindowPrefs, AppliesInOrderAndAnswersWhatIsInForce) {
  StateFixture fixture(/*with_tray=*/true);
  auto& state = *fixture.state;
  auto window = main_window();
  auto caller = fixture.caller(window);

  // With all three absent nothing changes, and the reply gives the defaults: on-top off,
  // keep-awake off, close behaviour ask at revision 0.
  auto empty = desktop_set_window_prefs(caller, state, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(to_json(empty.value()).dump(),
            R"({"alwaysOnTop":false,"keepAwake":"off","closeBehavior":"ask","revision":0})");

  // On top applied, then the unknown mode ends the command.
  auto refused = desktop_set_window_prefs(caller, state, true, "always", "quit");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kUnknownKeepAwakeMode);
  // On-top reached the window, the state, the tray's shared flag and the menu item before "always"
  // ended the command, and the bootstrap reply now reports it. "quit" was never applied.
  EXPECT_EQ(window->on_top, true);
  EXPECT_TRUE(state.always_on_top.load());
  EXPECT_TRUE(state.tray_state->always_on_top->load());
  EXPECT_EQ(fixture.on_top_item->checked, true);
  auto boot = desktop_bootstrap_state(caller, state);
  ASSERT_TRUE(boot);
  EXPECT_TRUE(boot->always_on_top);

  // The close behaviour is matched untrimmed, the keep-awake mode trimmed.
  refused = desktop_set_window_prefs(caller, state, std::nullopt, " on ", " tray");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kUnknownCloseBehavior);
  // " on " was trimmed and applied before " tray" was refused.
  EXPECT_EQ(keep_awake_mode(state), KeepAwakeMode::On);

  // On-top is already true and is not applied again. Storing "tray" raises the revision to 1 and
  // moves the menu tick from ask to tray.
  auto done = desktop_set_window_prefs(caller, state, true, std::nullopt, "tray");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(to_json(done.value()).dump(),
            R"({"alwaysOnTop":true,"keepAwake":"on","closeBehavior":"tray","revision":1})");
  EXPECT_EQ(fixture.close_tray->checked, true);
  EXPECT_EQ(fixture.close_ask->checked, false);
  // The flag did not change, so the tray item was not ticked again.
  EXPECT_EQ(fixture.on_top_item->changes, 1);

  // A poisoned keep-awake lock keeps the old mode; the reply reads "off".
  state.keep_awake_setting_mutex.poison();
  done = desktop_set_window_prefs(caller, state, std::nullopt, "auto", std::nullopt);
  ASSERT_TRUE(done);
  // The reply reads the mode through the same poisoned lock, so it gives Off even though On is the
  // mode stored.
  EXPECT_EQ(done->keep_awake, KeepAwakeMode::Off);

  // The window layer refuses: nothing else is applied.
  window->fail_commands = true;
  // The window refuses the on-top change first, so neither keep-awake "off" nor close "quit" is
  // applied: the flag stays true and the behaviour stays Tray.
  refused = desktop_set_window_prefs(caller, state, false, "off", "quit");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kAlwaysOnTopFailed);
  EXPECT_TRUE(state.always_on_top.load());
  EXPECT_EQ(close_preference(*state.close_store).behavior, CloseBehavior::Tray);

  // A store that cannot be written.
  window->fail_commands = false;
  // The poisoned close store makes saving fail, and the body reports kClosePreferenceNotSaved.
  state.close_store->poison();
  refused = desktop_set_window_prefs(caller, state, std::nullopt, std::nullopt, "quit");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kClosePreferenceNotSaved);
}

TEST(SendNotification, AnswersNotAcceptedAndRemembersTheId) {
  StateFixture fixture;
  auto window = main_window();
  auto& state = *fixture.state;
  auto reply = desktop_send_notification(fixture.caller(window), state,
                                         NotificationRequest{"n1", "done", "p1", "c1", "completion", {}});
  ASSERT_TRUE(reply) << reply.error();
  // The reply says the notice was not accepted, yet its id is still recorded in
  // recent_notifications.
  EXPECT_EQ(to_json(reply.value()).dump(), R"({"accepted":false})");
  EXPECT_EQ(state.recent_notifications.size(), 1u);
  // With the list's lock poisoned, the command refuses instead of sending without recording.
  state.recent_notifications_mutex.poison();
  reply = desktop_send_notification(fixture.caller(window), state,
                                    NotificationRequest{"n2", "done", "p1", "c1", "completion", {}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), kNotificationsUnavailable);
}

TEST(CloseCommands, ActionTextsAndStaleRequests) {
  // Surrounding whitespace, tabs and newlines included, is trimmed before the action is matched.
  for (const char* text : {"tray", " quit ", "\tcancel\n", "\xE3\x80\x80quit"}) {
    EXPECT_TRUE(parse_close_action_trimmed(text)) << text;
  }
  EXPECT_EQ(parse_close_action_trimmed(" quit "), CloseAction::Quit);
  // After trimming, matching is exact and case-sensitive. The empty text, a close behaviour such
  // as "ask", and trailing words are all refused.
  for (const char* text : {"Quit", "", "ask", "tray now"}) {
    EXPECT_FALSE(parse_close_action_trimmed(text)) << text;
  }
  StateFixture fixture;
  auto window = main_window();
  // The action is parsed before any request is looked up, so an unknown action fails even with
  // nothing pending.
  auto refused = desktop_respond_close(fixture.caller(window), *fixture.state, "id", "close", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kUnknownCloseAction);
  // No request is pending: both answer null and change nothing.
  EXPECT_TRUE(desktop_ack_close(fixture.caller(window), *fixture.state, "id"));
  EXPECT_TRUE(desktop_respond_close(fixture.caller(window), *fixture.state, "id", "cancel", true));
  EXPECT_FALSE(fixture.window_close->close.pending);
  // Revision 0 shows that no close preference was saved.
  EXPECT_EQ(close_preference(*fixture.state->close_store).revision, 0u);
}

// A pending close request as the close protocol leaves it after asking the page.
void ask_close(WindowClose& window_close, const std::string& id, CloseAck ack) {
  auto guard = window_close.close_mutex.lock();
  window_close.close.session = ServiceSession{"s1", 1, 0, ServiceOwnership::Owned};
  // The pending request records session number 1 and page generation 0, the same figures as the
  // session set just above, and starts from the ack state the test passes.
  PendingClose pending;
  pending.payload.request_id = id;
  pending.session_number = 1;
  pending.page_generation = 0;
  pending.ack = ack;
  window_close.close.pending = pending;
}

TEST(CloseCommands, AcknowledgeAndAnswerOnlyTheOpenRequest) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  StateFixture fixture;
  auto window = main_window();
  auto& close = fixture.window_close->close;

  // An ack does not move a request that has already timed out to Acknowledged.
  ask_close(*fixture.window_close, id, CloseAck::TimedOut);
  ASSERT_TRUE(desktop_ack_close(fixture.caller(window), *fixture.state, id));
  EXPECT_EQ(close.pending->ack, CloseAck::TimedOut);

  ask_close(*fixture.window_close, id, CloseAck::Asked);
  // An ack with any other id leaves the request untouched; only the exact pending id moves Asked
  // to Acknowledged.
  ASSERT_TRUE(desktop_ack_close(fixture.caller(window), *fixture.state, "ffffffffffffffffffffffffffffffff"));
  EXPECT_EQ(close.pending->ack, CloseAck::Asked);
  ASSERT_TRUE(desktop_ack_close(fixture.caller(window), *fixture.state, id));
  EXPECT_EQ(close.pending->ack, CloseAck::Acknowledged);

  // A cancel is never remembered, whatever "remember" says.
  ASSERT_TRUE(desktop_respond_close(fixture.caller(window), *fixture.state, id, " cancel ", true));
  // After a cancel the request is cleared or marked Answered. Either way "remember" saved nothing,
  // so the behaviour stays Ask at revision 0.
  EXPECT_TRUE(!close.pending || close.pending->ack == CloseAck::Answered);
  EXPECT_EQ(close_preference(*fixture.state->close_store).behavior, CloseBehavior::Ask);
  EXPECT_EQ(close_preference(*fixture.state->close_store).revision, 0u);

  // While exiting, neither touches the request.
  ask_close(*fixture.window_close, id, CloseAck::Asked);
  // With the exiting flag set, both commands still succeed but leave the request as asked.
  fixture.exiting->store(true);
  ASSERT_TRUE(desktop_ack_close(fixture.caller(window), *fixture.state, id));
  ASSERT_TRUE(desktop_respond_close(fixture.caller(window), *fixture.state, id, "quit", true));
  ASSERT_TRUE(close.pending);
  EXPECT_EQ(close.pending->ack, CloseAck::Asked);
}

// The toggle's answer, whether it came at once or is still to come.
struct ToggleAnswers {
  std::vector<platform::Result<bool>> answers;
  // The recorder captures this, so the ToggleAnswers must outlive any later call of the callback;
  // the deferred test keeps it alive until then() runs.
  std::function<void(platform::Result<bool>)> recorder() {
    return [this](platform::Result<bool> answer) { answers.push_back(std::move(answer)); };
  }
};

TEST(WindowCommands, EnglishErrorsAndTheToggle) {
  StateFixture fixture;
  auto window = main_window();
  auto caller = fixture.caller(window);
  // Fails the result when the callback ran zero times or more than once, so every toggle must
  // answer exactly once.
  auto toggle = [&]() -> platform::Result<bool> {
    ToggleAnswers answers;
    kestrune_window_toggle_maximize(caller, answers.recorder());
    if (answers.answers.size() != 1) {
      return platform::fail("answered " + std::to_string(answers.answers.size()) + " times");
    }
    return answers.answers.front();
  };
  // Starting unmaximized, the first toggle maximizes and answers true, and the second restores and
  // answers false.
  auto toggled = toggle();
  ASSERT_TRUE(toggled) << toggled.error();
  EXPECT_TRUE(toggled.value());
  toggled = toggle();
  ASSERT_TRUE(toggled) << toggled.error();
  EXPECT_FALSE(toggled.value());
  EXPECT_EQ(window->calls, (std::vector<std::string>{"maximize", "unmaximize"}));

  // Each refusal reads as the operation's name, a colon, then the window layer's text.
  window->fail_commands = true;
  auto minimized = kestrune_window_minimize(caller);
  ASSERT_FALSE(minimized);
  EXPECT_EQ(minimized.error(), "minimize window: minimize refused");
  auto closed = kestrune_window_close(caller);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "close window: close refused");
  auto dragged = kestrune_window_start_dragging(caller);
  ASSERT_FALSE(dragged);
  EXPECT_EQ(dragged.error(), "start window drag: drag refused");
  toggled = toggle();
  ASSERT_FALSE(toggled);
  EXPECT_EQ(toggled.error(), "maximize window: maximize refused");
  // Once maximized, the toggle's refusal is named "restore window" instead of "maximize window".
  window->maximized = true;
  toggled = toggle();
  ASSERT_FALSE(toggled);
  EXPECT_EQ(toggled.error(), "restore window: unmaximize refused");
  // When the state cannot be read, the toggle fails before choosing an action, with the same text
  // kestrune_window_is_maximized gives.
  window->fail_maximized_query = true;
  toggled = toggle();
  ASSERT_FALSE(toggled);
  EXPECT_EQ(toggled.error(), "read window state: no answer");
  auto maximized = kestrune_window_is_maximized(caller);
  ASSERT_FALSE(maximized);
  EXPECT_EQ(maximized.error(), "read window state: no answer");
}

// Under a window manager the state changes after the request: the answer
// waits for it, and gives the state the window has when the wait ends, which
// is the old one when the request was not carried out.
TEST(WindowCommands, ToggleAnswersTheStateTheWindowTakes) {
  StateFixture fixture;
  auto window = main_window();
  // With deferred_state set, the fake records a wait instead of changing state at once, so the
  // answer must come from the wait.
  window->deferred_state = true;
  auto caller = fixture.caller(window);
  struct Case {
    const char* name;
    bool before;
    // What the window manager does before the wait ends; none: nothing
    // (the bound passes).
    std::optional<bool> state_then;
    bool expected;
  };
  const Case cases[] = {
      {"maximized", false, true, true},
      {"restored", true, false, false},
      {"maximize not carried out", false, std::nullopt, false},
      {"restore not carried out", true, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window->maximized = c.before;
    ToggleAnswers answers;
    kestrune_window_toggle_maximize(caller, answers.recorder());
    EXPECT_TRUE(answers.answers.empty()) << "answered before the window manager acted";
    ASSERT_EQ(window->maximized_waits.size(), 1u);
    // The wait is moved out and the list cleared before then() runs, so each case starts with no
    // wait pending.
    const auto wait = std::move(window->maximized_waits.front());
    window->maximized_waits.clear();
    // The wait targets the opposite of the state before the toggle and uses kMaximizeSettleBound
    // as its limit.
    EXPECT_EQ(wait.wanted, !c.before);
    EXPECT_EQ(wait.bound, kMaximizeSettleBound);
    // Without state_then the state is left as it was, so the answer is the old state.
    if (c.state_then) window->maximized = *c.state_then;
    wait.then();
    ASSERT_EQ(answers.answers.size(), 1u);
    ASSERT_TRUE(answers.answers.front()) << answers.answers.front().error();
    EXPECT_EQ(answers.answers.front().value(), c.expected);
  }

  // A window that cannot be read once the wait ends.
  window->maximized = false;
  ToggleAnswers answers;
  kestrune_window_toggle_maximize(caller, answers.recorder());
  ASSERT_EQ(window->maximized_waits.size(), 1u);
  window->fail_maximized_query = true;
  // The wait ends while the state cannot be read, so the single answer is the read error.
  window->maximized_waits.front().then();
  ASSERT_EQ(answers.answers.size(), 1u);
  ASSERT_FALSE(answers.answers.front());
  EXPECT_EQ(answers.answers.front().error(), "read window state: no answer");
}

TEST(DropAndSnap, AnswerNullFromTheAppPage) {
  StateFixture fixture(false, true);
  auto window = main_window();
  // In a smoke fixture, setting or clearing the drop context and setting the snap rectangle all
  // succeed, while both pickers refuse with their not-supported errors.
  EXPECT_TRUE(desktop_set_drop_context(fixture.caller(window), *fixture.state,
                                       DropContext{"p", "/w", true}));
  EXPECT_TRUE(desktop_set_drop_context(fixture.caller(window), *fixture.state, std::nullopt));
  EXPECT_TRUE(desktop_set_snap_maximize_rect(fixture.caller(window)));
  auto picked = desktop_pick_directory(fixture.caller(window), *fixture.state, "t");
  ASSERT_FALSE(picked);
  EXPECT_EQ(picked.error(), kNoDirectoryPicker);
  picked = desktop_pick_executable(fixture.caller(window), *fixture.state, std::nullopt);
  ASSERT_FALSE(picked);
  EXPECT_EQ(picked.error(), kNoFilePicker);
}

// The text a body answered with; a success reads "<answered>".
template <class Result>
std::string text_of(const Result& result) {
  return result ? std::string("<answered>") : result.error();
}

// Every refusal a "desktop_" body answers, as the page receives it: each
// literal is the text the user reads, so a typo in a constant fails here.
TEST(CommandTexts, EveryRefusalReadsAsWritten) {
  using Run = std::function<std::string(StateFixture&, FakeWindow&, const CommandCaller&)>;
  struct Case {
    Run run;
    const char* text;
  };
  const std::string pending(32, 'a');
  // Each case sets up its own failing condition on a fresh fixture. Cases that use pending capture
  // it by reference, and it lives for the whole test.
  const std::vector<Case> cases = {
      {[&](StateFixture& f, FakeWindow&, const CommandCaller& c) {
         // A poisoned prompt lock means the answer cannot be compared, which gives the first text.
         f.prompt->value = pending;
         f.prompt->mutex.poison();
         return text_of(desktop_choose_existing_service(c, *f.state, pending, true));
       },
       "无法核对当前选择。"},
      {[&](StateFixture& f, FakeWindow&, const CommandCaller& c) {
         // No prompt is pending, so even a well-formed id is stale.
         return text_of(desktop_choose_existing_service(c, *f.state, pending, true));
       },
       "此选择已失效，或并非来自当前桌面页面。"},
      {[&](StateFixture& f, FakeWindow&, const CommandCaller& c) {
         f.prompt->value = pending;
         // The supervisor end is dropped, so the accepted choice cannot be delivered.
         f.receiver.reset();
         return text_of(desktop_choose_existing_service(c, *f.state, pending, true));
       },
       "启动流程已经结束，请重新打开桌面。"},
      {[](StateFixture& f, FakeWindow&, const CommandCaller& c) {
         return text_of(desktop_set_appearance(c, *f.state, "Dark", "dark", 1));
       },
       "不支持的主题偏好设置。"},
      {[](StateFixture& f, FakeWindow&, const CommandCaller& c) {
         return text_of(desktop_set_appearance(c, *f.state, "dark", "system", 1));
       },
       "不支持的主题模式。"},
      {[](StateFixture& f, FakeWindow&, const CommandCaller& c) {
         f.state->appearance_mutex.poison();
         return text_of(desktop_set_appearance(c, *f.state, "dark", "dark", 1));
       },
       "无法更新外观状态。"},
      {[](StateFixture& f, FakeWindow& w, const CommandCaller& c) {
         w.fail_commands = true;
         // The window refuses the on-top change, the first step of the prefs body.
         return text_of(desktop_set_window_prefs(c, *f.state, true, std::nullopt, std::nullopt));
       },
       "无法更新窗口置顶状态。"},
      {[](StateFixture& f, FakeWindow&, const CommandCaller& c) {
         return text_of(desktop_set_window_prefs(c, *f.state, std::nullopt, "always", std::nullopt));
       },
       "不支持的防休眠模式。"},
      {[](StateFixture& f, FakeWindow&, const CommandCaller& c) {
         // The close behaviour is not trimmed, so " tray" is unknown here while "tray" is accepted
         // in the next case.
         return text_of(desktop_set_window_prefs(c, *f.state, std::nullopt, std::nullopt, " tray"));
       },
       "不支持的关闭行为。"},
      {[](StateFixture& f, FakeWindow&, const CommandCaller& c) {
         f.state->close_store->poison();
         return text_of(desktop_set_window_prefs(c, *f.state, std::nullopt, std::nullopt, "tray"));
       },
       "无法保存关闭偏好。"},
      {[](StateFixture& f, FakeWindow&, const CommandCaller& c) {
         f.state->recent_notifications_mutex.poison();
         return text_of(desktop_send_notification(
             c, *f.state, NotificationRequest{"n1", "b", "p", "c", "completion", {}}));
       },
       "无法访问通知状态。"},
      {[](StateFixture& f, FakeWindow&, const CommandCaller& c) {
         // "later" is not a close action, and the text is parsed before any request is looked up.
         return text_of(desktop_respond_close(c, *f.state, "r", "later", false));
       },
       "不支持的关闭操作。"},
      {[](StateFixture& f, FakeWindow&, const CommandCaller& c) {
         return text_of(desktop_pick_directory(c, *f.state, std::nullopt));
       },
       "当前平台暂不支持原生目录选择器。"},
      {[](StateFixture& f, FakeWindow&, const CommandCaller& c) {
         return text_of(desktop_pick_executable(c, *f.state, std::nullopt));
       },
       "当前平台暂不支持原生文件选择器。"},
  };
  // The expected text doubles as the trace label, since the cases have no names.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    StateFixture fixture;
    auto window = main_window();
    EXPECT_EQ(c.run(fixture, *window, fixture.caller(window)), c.text);
  }
}

}  // namespace
}  // namespace kestrune
