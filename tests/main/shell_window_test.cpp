// The main thread's closures and hooks around the main window, called
// directly inside a real application under a virtual display: the reveal (once,
// maximized when the saved geometry was, never once exiting), the reveal
// fallback on its own, the tray's show, the window-state refresh after a page
// load, the routing of window events in normal and smoke mode, and the line
// written when the desktop's browser cannot be started.
//
// The window these act on is a fake (it records what it is asked and answers
// from plain fields), so every request shows and none depends on a window
// manager; the events it causes go out through the real application to a real
// page, which reports each one it hears.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "ipc/fake_window.hpp"
#include "main/main.hpp"
#include "main/web_view_hooks.hpp"
#include "main/window_events.hpp"
#include "platform/window_test_support.hpp"
#include "tray/tray_state.hpp"
#include "window_close/window_close.hpp"
#include "window_state/window_geometry.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using ipc_test::FakeWindow;
using platform::Json;
using platform::test::spin_for;
using platform::test::spin_until;

constexpr const char* kIndexHtml = R"(<!doctype html>
<html><head><meta charset="utf-8"><script src="/app.js"></script></head><body>page</body></html>)";

constexpr const char* kAppJs = R"JS(
"use strict";
const ipc = window.__KESTRUNE_IPC__;
(async () => {
  const report = (e) => ipc.invoke("heard", { event: e.event, payload: e.payload });
  await ipc.listen("desktop:window-state", report);
  // Sent by the test behind what it waits for: all before it has been heard.
  await ipc.listen("test:marker", report);
  await ipc.invoke("listening", {});
})();
)JS";

// One application for the binary (one per process), with the records the
// closures look up, and a page that reports every "desktop:window-state".
struct Harness {
  platform::App app;
  std::shared_ptr<std::atomic<bool>> exiting = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<CommandReceiver> receiver;
  std::shared_ptr<WindowClose> window_close;
  std::shared_ptr<RevealState> reveal = std::make_shared<RevealState>();
  std::shared_ptr<platform::Window> listener;
  std::vector<std::string> heard;  // GUI thread only
  bool listening = false;

  static Harness& get() {
    static Harness* harness = [] {
      auto* h = new Harness();
      auto [tx, rx] = platform::channel<SupervisorCommand>();
      h->receiver = std::make_unique<CommandReceiver>(std::move(rx));
      h->window_close = new_window_close(tx, h->exiting, std::make_shared<PromptIdCell>());
      platform::AppContext context;
      context.config.product_name = "ShellWindowTest";
      context.config.content_security_policy =
          "default-src 'none'; script-src 'self'; connect-src 'self' ipc:";
      context.assets = std::make_shared<platform::test::MapAssets>(
          std::map<std::string, std::string>{{"/index.html", kIndexHtml}, {"/app.js", kAppJs}});
      auto any = *platform::WindowPattern::compile("*");
      context.grant.grant("event:listen",
                          {platform::CommandGrant{any, platform::ExecutionContext::Local}});
      platform::AppBuilder builder;
      builder.manage(h->window_close);
      builder.manage(h->reveal);
      // No opener: the program always has one, but here opening a link must
      // fail whatever browser the desktop offers, and none may be started.
      builder.invoke_handler([h](platform::IpcCall call) {
        if (call.command == "heard") {
          h->heard.push_back(std::get<Json>(call.payload).dump());
        } else if (call.command == "listening") {
          h->listening = true;
        } else {
          return false;
        }
        call.resolver->resolve(nullptr);
        return true;
      });
      auto built = builder.build(std::move(context));
      if (!built) {
        ADD_FAILURE() << built.error();
        std::abort();
      }
      h->app = std::move(built).value();
      // Not "main": the closures act on the fake main window, and this one
      // only listens.
      platform::WindowSettings settings;
      settings.label = "listener";
      settings.url = "index.html";
      settings.visible = false;
      auto window = h->app.create_window(std::move(settings));
      if (!window || !spin_until([h] { return h->listening; })) {
        ADD_FAILURE() << "the listening page did not start";
        std::abort();
      }
      h->listener = window.value();
      return h;
    }();
    return *harness;
  }
};

// The event as the page hears it, written out byte for byte.
std::string window_state(bool maximized, bool focused) {
  return std::string(R"({"event":"desktop:window-state","payload":{"maximized":)") +
         (maximized ? "true" : "false") + R"(,"focused":)" + (focused ? "true" : "false") + "}}";
}

class ShellWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = &Harness::get();
    h_->exiting->store(false);
    h_->reveal->revealed.store(false);
    h_->reveal->maximize_on_reveal.store(false);
    h_->heard.clear();
  }

  // What the page has heard of all that is queued now: a marker event sent
  // behind it is heard last.
  std::vector<std::string> heard_by_now() {
    EXPECT_TRUE(platform::test::drain(h_->app));
    const std::string marker =
        R"({"event":"test:marker","payload":)" + std::to_string(++markers_) + "}";
    EXPECT_TRUE(h_->app.emit("test:marker", markers_));
    EXPECT_TRUE(spin_until([&] {
      return std::find(h_->heard.begin(), h_->heard.end(), marker) != h_->heard.end();
    }));
    std::vector<std::string> heard;
    for (const auto& text : h_->heard) {
      if (text.find(R"("event":"test:marker")") == std::string::npos) heard.push_back(text);
    }
    return heard;
  }

  Harness* h_ = nullptr;
  int markers_ = 0;
};

TEST_F(ShellWindow, TheRevealShowsTheWindowOnceAndNeverWhileExiting) {
  struct Case {
    const char* what;
    bool maximize_on_reveal;
    bool exiting;
    std::vector<std::string> calls;
    std::vector<std::string> heard;
  };
  const std::vector<Case> cases = {
      {"plain", false, false, {"show", "focus"}, {window_state(false, true)}},
      {"saved maximized", true, false, {"maximize", "show", "focus"}, {window_state(true, true)}},
      {"exiting", true, true, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    auto window = std::make_shared<FakeWindow>();
    h_->reveal->maximize_on_reveal.store(c.maximize_on_reveal);
    h_->exiting->store(c.exiting);
    // Two reveals, as when the page's report and the fallback meet.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(h_->app.post(
          [&] { reveal_on_main_thread(window, h_->reveal, h_->exiting, h_->app); }));
    }
    EXPECT_EQ(heard_by_now(), c.heard);
    EXPECT_EQ(window->calls, c.calls);
    // A reveal skipped while exiting leaves the window unrevealed.
    EXPECT_EQ(h_->reveal->revealed.load(), !c.exiting);
  }
}

TEST_F(ShellWindow, TheFallbackRevealsTheWindowByItselfAfterItsTime) {
  auto window = std::make_shared<FakeWindow>();
  // A second fallback at the same time, whose program begins to exit before
  // its time: it ends at its next look, and its window is never shown. (The
  // flag is cleared again before that fallback's time, which a program never
  // does, so that a reveal it still posted would show.)
  auto late = std::make_shared<FakeWindow>();
  auto late_reveal = std::make_shared<RevealState>();
  auto late_exiting = std::make_shared<std::atomic<bool>>(false);

  const auto started = std::chrono::steady_clock::now();
  start_reveal_fallback(h_->app, window, h_->reveal, h_->exiting);
  start_reveal_fallback(h_->app, late, late_reveal, late_exiting);
  spin_for(300ms);
  late_exiting->store(true);
  spin_for(500ms);
  late_exiting->store(false);
  ASSERT_TRUE(spin_until([&] { return h_->reveal->revealed.load(); }, 10s));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 1800ms);
  EXPECT_LT(took, 6s);
  // The exiting one would have posted its reveal by now.
  spin_for(300ms);
  EXPECT_EQ(heard_by_now(), std::vector<std::string>{window_state(false, true)});
  EXPECT_EQ(window->calls, (std::vector<std::string>{"show", "focus"}));
  EXPECT_FALSE(late_reveal->revealed.load());
  EXPECT_TRUE(late->calls.empty());
}

TEST_F(ShellWindow, TheTraysShowActsOnlyOnARevealedWindowWhileNotExiting) {
  struct Case {
    const char* what;
    bool revealed;
    bool exiting;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"before the first reveal", false, false, false},
      {"revealed", true, false, true},
      {"revealed, exiting", true, true, false},
      {"exiting before the first reveal", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    auto window = std::make_shared<FakeWindow>();
    h_->reveal->revealed.store(c.revealed);
    h_->exiting->store(c.exiting);
    ASSERT_TRUE(h_->app.post([&] { show_main_window_on_main_thread(h_->app, window); }));
    const auto heard = heard_by_now();
    if (c.shown) {
      EXPECT_EQ(window->calls, (std::vector<std::string>{"unminimize", "show", "focus"}));
      EXPECT_EQ(heard, std::vector<std::string>{window_state(false, true)});
    } else {
      EXPECT_TRUE(window->calls.empty());
      EXPECT_TRUE(heard.empty());
    }
  }
}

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
