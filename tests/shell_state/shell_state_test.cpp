// The shell state's accessors with their poisoned-lock fallbacks, the caller
// check, and the JSON forms sent to the page, against literal texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../ipc/ipc_test_support.hpp"
#include "shell_state/page_events.hpp"
#include "shell_state/shell_state.hpp"

namespace kestrune {
namespace {

using ipc_test::FakeWindow;

// Each case compares the compact dump() text with a literal, so key order, escaping and which keys
// appear all count; an optional field left as nullopt drops its key entirely instead of writing
// null, as the pairs with and without id, version or code show.
TEST(ConnectionStateJson, EveryVariantWithItsOmittedKeys) {
  struct Case {
    const char* name;
    ConnectionState state;
    const char* json;
  };
  using namespace connection_state;
  // Each variant carries its own state name first, then its fields in a fixed order; the error
  // case also checks that embedded quotes come out escaped as \".
  const std::vector<Case> cases = {
      {"initial", initial_connection_state(),
       R"({"state":"connecting","title":"正在打开工作台","message":"正在核对本地服务与工作区。"})"},
      {"recovering without id", Recovering{std::nullopt, "T", "M"},
       R"({"state":"recovering","title":"T","message":"M"})"},
      {"recovering with id", Recovering{"s0", "T", "M"},
       R"({"state":"recovering","previousServiceId":"s0","title":"T","message":"M"})"},
      {"connected", Connected{"http://127.0.0.1:4100", "ab", "s1", ConnectionMode::ExistingUnverified},
       R"({"state":"connected","apiOrigin":"http://127.0.0.1:4100","token":"ab","serviceId":"s1","mode":"existing_unverified"})"},
      {"connected existing", Connected{"o", "t", "s", ConnectionMode::Existing},
       R"({"state":"connected","apiOrigin":"o","token":"t","serviceId":"s","mode":"existing"})"},
      {"check without version", InstallationCheck{"p", "T", "M", VersionMatch::Unverified, std::nullopt},
       R"({"state":"installation_check","promptId":"p","title":"T","message":"M","matched":"unverified"})"},
      {"check with version", InstallationCheck{"p", "T", "M", VersionMatch::Different, "0.2.11"},
       R"({"state":"installation_check","promptId":"p","title":"T","message":"M","matched":"different","version":"0.2.11"})"},
      {"ended bare", Ended{std::nullopt, std::nullopt, "T", "M"},
       R"({"state":"ended","title":"T","message":"M"})"},
      {"ended with both", Ended{"s1", "1", "T", "M"},
       R"({"state":"ended","serviceId":"s1","code":"1","title":"T","message":"M"})"},
      {"ended with code only", Ended{std::nullopt, "0", "T", "M"},
       R"({"state":"ended","code":"0","title":"T","message":"M"})"},
      {"error", Error{"T", "M \"quoted\""}, R"({"state":"error","title":"T","message":"M \"quoted\""})"},
  };
  // EXPECT rather than ASSERT lets every case run after a mismatch, and the streamed name tells
  // which variant broke.
  for (const auto& c : cases) {
    EXPECT_EQ(to_json(c.state).dump(), c.json) << c.name;
  }
}

TEST(RecordJson, KeyOrderAndNumberForms) {
  EXPECT_EQ(to_json(DesktopCapabilities{}).dump(),
            R"({"titlebar":false,"tray":false,"pin":true,"keepAwake":false,"zoom":true,)"
            R"("drop":false,"notices":false,"close":true,"snapLayouts":false,"pickers":false})");
  // 18446744073709551615 is the largest 64-bit unsigned value; the literal checks that the
  // revision is written as an exact unsigned integer, not rounded through a double.
  EXPECT_EQ(to_json(ClosePrefs{CloseBehavior::Quit, 18446744073709551615u}).dump(),
            R"({"behavior":"quit","revision":18446744073709551615})");
  EXPECT_EQ(to_json(AppearanceState{AppearancePreference::Dark, ResolvedTheme::Dark, 1.25}).dump(),
            R"({"preference":"dark","resolved":"dark","zoom":1.25})");
  // A default AppearanceState dumps zoom as 1.0 with its decimal point, so the zoom stays a
  // floating number even when it is whole.
  EXPECT_EQ(to_json(AppearanceState{}).dump(),
            R"({"preference":"system","resolved":"light","zoom":1.0})");
  EXPECT_EQ(to_json(AppearanceState{AppearancePreference::Light, ResolvedTheme::Light, 0.8}).dump(),
            R"({"preference":"light","resolved":"light","zoom":0.8})");
  EXPECT_EQ(to_json(WindowPrefsReply{true, KeepAwakeMode::Auto, CloseBehavior::Tray, 3}).dump(),
            R"({"alwaysOnTop":true,"keepAwake":"auto","closeBehavior":"tray","revision":3})");
  EXPECT_EQ(to_json(NotificationReply{}).dump(), R"({"accepted":false})");

  // Only some fields are changed here; platform, version and alwaysOnTop are not set by the test,
  // so the literal below pins what the unset fields yield.
  BootstrapState boot;
  boot.capabilities.tray = true;
  boot.capabilities.drop = true;
  boot.smoke = true;
  boot.connection = connection_state::Error{"T", "M"};
  boot.close_behavior = ClosePrefs{CloseBehavior::Tray, 2};
  boot.appearance = AppearanceState{AppearancePreference::System, ResolvedTheme::Dark, 1.5};
  boot.maximized = true;
  boot.keep_awake = KeepAwakeMode::On;
  // Nested records appear in the same forms as when dumped alone, so one mismatch in a record also
  // shows up here.
  EXPECT_EQ(to_json(boot).dump(),
            R"({"capabilities":{"titlebar":false,"tray":true,"pin":true,"keepAwake":false,)"
            R"("zoom":true,"drop":true,"notices":false,"close":true,"snapLayouts":false,)"
            R"("pickers":false},"platform":"linux","version":"0.2.12","smoke":true,)"
            R"("connection":{"state":"error","title":"T","message":"M"},)"
            R"("closeBehavior":{"behavior":"tray","revision":2},)"
            R"("appearance":{"preference":"system","resolved":"dark","zoom":1.5},)"
            R"("maximized":true,"alwaysOnTop":false,"keepAwake":"on"})");
}

// Each prefs field is optional and omitted when empty, so an empty payload dumps as {}; keys keep
// the order alwaysOnTop, closeBehavior, revision whatever subset is present.
TEST(EventPayloads, PrefsChangedShapesAndCloseRequested) {
  EXPECT_EQ(serialize_prefs_changed({}).dump(), "{}");
  EXPECT_EQ(serialize_prefs_changed({true, std::nullopt, std::nullopt}).dump(),
            R"({"alwaysOnTop":true})");
  EXPECT_EQ(serialize_prefs_changed({std::nullopt, CloseBehavior::Quit, 4}).dump(),
            R"({"closeBehavior":"quit","revision":4})");
  EXPECT_EQ(serialize_prefs_changed({false, CloseBehavior::Ask, 0}).dump(),
            R"({"alwaysOnTop":false,"closeBehavior":"ask","revision":0})");
  // The constructor takes the agent count before the ownership, but the JSON puts ownership before
  // activeAgents: key order follows the serializer, not the struct.
  CloseRequestedPayload payload{"0123456789abcdef0123456789abcdef", 2, ServiceOwnership::Attached,
                                false};
  EXPECT_EQ(serialize_close_requested(payload).dump(),
            R"({"requestId":"0123456789abcdef0123456789abcdef","ownership":"attached",)"
            R"("activeAgents":2,"trayAvailable":false})");
}

// The fixture's state must start disconnected, idle and empty, with the appearance path inside the
// fixture's temporary directory.
TEST(ShellAppStateAccessors, StartingValuesAndPoisonedFallbacks) {
  ipc_test::StateFixture fixture;
  auto& state = *fixture.state;
  EXPECT_EQ(to_json(connection_state_snapshot(state)).dump(),
            to_json(initial_connection_state()).dump());
  EXPECT_EQ(keep_awake_mode(state), KeepAwakeMode::Off);
  EXPECT_EQ(state.active_agents.load(), 0u);
  EXPECT_FALSE(state.always_on_top.load());
  EXPECT_FALSE(state.page_rendered_sent.load());
  EXPECT_TRUE(state.recent_notifications.empty());
  EXPECT_FALSE(state.drop_state);
  // The tracker starts with the loaded appearance, as saved and as applied.
  EXPECT_EQ(state.appearance_tracker.saved.zoom, 1.0);
  EXPECT_EQ(state.appearance_tracker.appearance_path, fixture.dir.path() / "desktop-appearance.json");

  const ConnectionState connected =
      connection_state::Connected{"http://127.0.0.1:1", "t", "s", ConnectionMode::Owned};
  set_connection_state(state, connected);
  EXPECT_EQ(to_json(connection_state_snapshot(state)).dump(), to_json(connected).dump());

  state.keep_awake_setting = KeepAwakeMode::On;
  EXPECT_EQ(keep_awake_mode(state), KeepAwakeMode::On);
  // Once the lock is poisoned the accessor no longer reads the stored On and falls back to Off.
  state.keep_awake_setting_mutex.poison();
  EXPECT_EQ(keep_awake_mode(state), KeepAwakeMode::Off);

  // Poisoned: a new state is discarded and a snapshot is the initial state.
  state.connection_state_mutex.poison();
  set_connection_state(state, connection_state::Error{"T", "M"});
  // The raw field still holds the Connected state set earlier, proving the write was dropped
  // rather than applied behind the fallback.
  EXPECT_TRUE(std::holds_alternative<connection_state::Connected>(state.connection_state));
  EXPECT_EQ(to_json(connection_state_snapshot(state)).dump(),
            to_json(initial_connection_state()).dump());
}

// The caller check in its order, with its three texts written out as the page
// reads them.
TEST(RequireDesktopPage, ChecksInOrder) {
  // Each case gives the window label, the page URL (nullopt when unreadable) and whether the call
  // came from the app origin.
  struct Case {
    const char* name;
    std::string label;
    std::optional<std::string> url;
    bool from_app_origin;
    std::string expected;  // empty: passes
  };
  // The label is checked first and exactly, so case or a trailing blank fails, and a wrong label
  // fails even when the URL is unreadable; then the URL must be readable; last, the scheme and
  // host must match with no user part and the frame must be from the app origin.
  const std::vector<Case> cases = {
      {"app page", "main", "kestrune-app://localhost/index.html#x", true, ""},
      {"other label first", "main2", std::nullopt, false, "桌面命令仅限主窗口调用。"},
      {"label in capitals", "Main", "kestrune-app://localhost/", true, "桌面命令仅限主窗口调用。"},
      {"trailing blank", "main ", "kestrune-app://localhost/", true, "桌面命令仅限主窗口调用。"},
      {"unreadable before origin", "main", std::nullopt, false, "无法核对当前桌面页面。"},
      {"service page", "main", "http://127.0.0.1:4100/", true, "此桌面命令仅允许来自本地桌面页面。"},
      {"app host with user", "main", "kestrune-app://u@localhost/", true,
       "此桌面命令仅允许来自本地桌面页面。"},
      {"frame of another origin", "main", "kestrune-app://localhost/", false,
       "此桌面命令仅允许来自本地桌面页面。"},
  };
  for (const auto& c : cases) {
    FakeWindow window(c.label, c.url);
    auto checked = require_desktop_page(window, c.from_app_origin);
    if (c.expected.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), c.expected) << c.name;
    }
  }
  // A call that carries no window fails with the same text as a wrong label, since there is no
  // main window to match.
  platform::IpcCall no_window;
  auto checked = require_desktop_page(no_window);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "桌面命令仅限主窗口调用。");
}

}  // namespace
}  // namespace kestrune
