// The main window's reveal and show, called directly inside a real
// application under a virtual display: the reveal (once, maximized when the
// saved geometry was, never once exiting), the reveal fallback on its own and
// the tray's show.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "main_window/main_window.hpp"
#include "main_window/main_window_harness.hpp"

namespace kestrune {
namespace {

using namespace main_window_test;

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
}  // namespace
}  // namespace kestrune
