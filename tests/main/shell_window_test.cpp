// The main web view's hooks and the main window's event routing, called
// directly inside a real application under a virtual display: the
// window-state refresh after a page load, the routing of window events in
// normal and smoke mode, and the line written when the desktop's browser
// cannot be started. (The harness: tests/main_window/main_window_harness.hpp.)
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "main/web_view_hooks.hpp"
#include "main/window_events.hpp"
#include "main_window/main_window_harness.hpp"
#include "tray/tray_state.hpp"
#include "window_state/window_geometry.hpp"

namespace kestrune {
namespace {

using namespace main_window_test;

TEST_F(ShellWindow, AFinishedLoadOfTheAppPageOutsideSmokeModeSendsTheWindowState) {
  struct Case {
    const char* what;
    bool smoke;
    const char* url;  // the page the window shows and the load names
    platform::LoadEvent event;
    bool sends;
  };
  const char* app_page = ipc_test::kAppPage;
  const std::vector<Case> cases = {
      {"app page finished", false, app_page, platform::LoadEvent::Finished, true},
      {"app page started", false, app_page, platform::LoadEvent::Started, false},
      {"smoke mode", true, app_page, platform::LoadEvent::Finished, false},
      {"another page", false, "http://127.0.0.1:4100/", platform::LoadEvent::Finished, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    FakeWindow window("main", c.url);
    window.maximized = true;
    refresh_on_page_load(h_->app, c.smoke, window, c.url, c.event);
    const std::vector<std::string> expected =
        c.sends ? std::vector<std::string>{window_state(true, true)} : std::vector<std::string>{};
    EXPECT_EQ(heard_by_now(), expected);
  }
}

TEST_F(ShellWindow, WindowEventsReachTheirPartsAndInSmokeModeOnlyFocusIsTold) {
  platform::test::TempDir dir;
  auto window = std::make_shared<FakeWindow>();
  auto [wake_tx, wake_rx] = platform::channel<WindowStateWake>();
  auto store = new_window_state_store(dir.path() / "desktop-window-state.json");
  const auto tray = new_tray_hint(dir.path());
  const WindowEventRouting normal{h_->app, window, wake_tx, h_->window_close, tray, store, nullptr};
  const WindowEventRouting smoke{h_->app, window, std::nullopt, h_->window_close, tray, nullptr,
                                 nullptr};
  namespace we = platform::window_event;
  struct Case {
    const char* what;
    platform::WindowEvent event;
    bool smoke;
    int wakes;              // of the debouncer
    bool recorded;          // a geometry sample was taken
    std::vector<std::string> heard;
  };
  const auto focus_in = std::vector<std::string>{window_state(false, true)};
  const auto focus_out = std::vector<std::string>{window_state(false, false)};
  const std::vector<Case> cases = {
      {"resized", we::Resized{{1000, 700}}, false, 1, true, {}},
      {"moved", we::Moved{{40, 30}}, false, 1, true, {}},
      {"scale changed", we::ScaleFactorChanged{2.0, {2560, 1600}}, false, 1, true, {}},
      {"focus gained", we::Focused{true}, false, 0, false, focus_in},
      {"focus lost", we::Focused{false}, false, 0, false, focus_out},
      {"theme changed", we::ThemeChanged{platform::Theme::Dark}, false, 0, false, {}},
      {"close requested", we::CloseRequested{}, false, 0, false, {}},
      {"smoke: resized", we::Resized{{1000, 700}}, true, 0, false, {}},
      {"smoke: moved", we::Moved{{40, 30}}, true, 0, false, {}},
      {"smoke: scale changed", we::ScaleFactorChanged{2.0, {2560, 1600}}, true, 0, false, {}},
      {"smoke: focus gained", we::Focused{true}, true, 0, false, focus_in},
      {"smoke: focus lost", we::Focused{false}, true, 0, false, focus_out},
      {"smoke: close requested", we::CloseRequested{}, true, 0, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    {
      auto guard = store->shared->state_mutex.lock();
      store->shared->state.pending.reset();
    }
    const bool close_request = std::holds_alternative<we::CloseRequested>(c.event);
    // A close while exiting only hides the main window, and there is no
    // "main" here: the close protocol stays out of the way of the routing.
    if (close_request) h_->exiting->store(true);
    on_window_event(c.smoke ? smoke : normal, c.event);
    if (close_request) {
      EXPECT_TRUE(std::get<we::CloseRequested>(c.event).vetoed) << "every close is vetoed";
    }
    int wakes = 0;
    while (wake_rx.try_recv()) ++wakes;
    EXPECT_EQ(wakes, c.wakes);
    {
      auto guard = store->shared->state_mutex.lock();
      EXPECT_EQ(store->shared->state.pending.has_value(), c.recorded);
    }
    EXPECT_EQ(heard_by_now(), c.heard);
  }
}

TEST_F(ShellWindow, ALinkTheBrowserCannotTakeLeavesOneLineWithoutTheUrl) {
  NewWindowHook hook{h_->app, std::make_shared<ServiceOriginCell>(),
                     std::make_shared<ExternalLinkLimiter>()};
  testing::internal::CaptureStderr();
  handle_new_window_request(hook, "https://example.com/docs?q=1#part");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Kestrune Desktop: could not open external link in the system browser.\n");
  // A link that is no web link is not handed over, and nothing is written.
  testing::internal::CaptureStderr();
  handle_new_window_request(hook, "mailto:someone@example.com");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace kestrune
