// The window-state debouncer: a burst of wake-ups gives one refresh after the
// quiet time, and the thread ends once its senders are gone.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "../ipc/fake_window.hpp"
#include "window_state/window_state_event.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

TEST(WindowStateDebouncer, OneRefreshPerBurstAndEndsWhenDisconnected) {
  auto window = std::make_shared<ipc_test::FakeWindow>();
  auto [sender, receiver] = platform::channel<WindowStateWake>();
  // A longer quiet time than the program's keeps the test steady on a busy machine.
  constexpr auto kQuiet = 150ms;
  auto finished = std::async(std::launch::async, [&, wakes = std::move(receiver)]() mutable {
    window_state_event_debouncer(std::move(wakes), platform::App(), window, kQuiet);
  });

  auto wait_for_queries = [&](int count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (window->maximized_queries.load() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    return window->maximized_queries.load() >= count;
  };

  const auto start = std::chrono::steady_clock::now();
  // Taken just before each send: a loaded machine may oversleep between them,
  // so the time of the last wake-up is read, not reckoned.
  auto last_wake = start;
  for (int i = 0; i < 5; ++i) {
    last_wake = std::chrono::steady_clock::now();
    ASSERT_FALSE(sender.send(WindowStateWake{}));
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(wait_for_queries(1, 5s));
  const auto refreshed = std::chrono::steady_clock::now();
  EXPECT_GE(refreshed - last_wake, kQuiet - 5ms);
  EXPECT_GE(refreshed - start, 80ms + kQuiet);
  // Nothing more without another wake-up.
  std::this_thread::sleep_for(kQuiet + 100ms);
  EXPECT_EQ(window->maximized_queries.load(), 1);

  ASSERT_FALSE(sender.send(WindowStateWake{}));
  ASSERT_TRUE(wait_for_queries(2, 5s));

  // The last sender gone: the thread ends without another refresh.
  { auto dropped = std::move(sender); }
  ASSERT_EQ(finished.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(window->maximized_queries.load(), 2);
}

TEST(WindowStateDebouncer, DisconnectDuringABurstEndsWithoutRefresh) {
  auto window = std::make_shared<ipc_test::FakeWindow>();
  auto [sender, receiver] = platform::channel<WindowStateWake>();
  auto finished = std::async(std::launch::async, [&, wakes = std::move(receiver)]() mutable {
    window_state_event_debouncer(std::move(wakes), platform::App(), window, 500ms);
  });
  ASSERT_FALSE(sender.send(WindowStateWake{}));
  std::this_thread::sleep_for(20ms);
  { auto dropped = std::move(sender); }
  ASSERT_EQ(finished.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(window->maximized_queries.load(), 0);
}

TEST(WindowStateDebouncer, StartedDebouncerRefreshesTheMainWindow) {
  auto window = std::make_shared<ipc_test::FakeWindow>();
  auto sender = start_window_state_debouncer(platform::App(), window);
  ASSERT_FALSE(sender.send(WindowStateWake{}));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (window->maximized_queries.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(window->maximized_queries.load(), 1);
}

}  // namespace
}  // namespace kestrune
