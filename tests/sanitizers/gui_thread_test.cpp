// Work handed to the GUI thread from other threads, over a plain GLib loop on
// the default context and no display: the closures posted, the calls that
// wait for the GUI thread, answers to IPC calls given on worker threads, and
// the release of waiters when the loop ends. Written to be run under
// ThreadSanitizer as well as in the ordinary builds.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/app_core.hpp"

namespace {

using namespace std::chrono_literals;
using platform::Json;
using platform::detail::GuiGate;

// Runs the default context's loop on this thread until `done` is posted, with
// a bound so that a lost closure fails the test instead of hanging it.
class HeadlessLoop {
 public:
  HeadlessLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {}
  ~HeadlessLoop() { g_main_loop_unref(loop_); }
  HeadlessLoop(const HeadlessLoop&) = delete;
  HeadlessLoop& operator=(const HeadlessLoop&) = delete;

  // True when the loop was ended by quit(), false when the bound ran out.
  bool run_for(std::chrono::seconds bound) {
    struct Bound {
      GMainLoop* loop;
      bool expired = false;
    } state{loop_};
    const guint timer = g_timeout_add_seconds(
        static_cast<guint>(bound.count()),
        [](gpointer data) -> gboolean {
          auto* s = static_cast<Bound*>(data);
          s->expired = true;
          g_main_loop_quit(s->loop);
          return G_SOURCE_REMOVE;
        },
        &state);
    g_main_loop_run(loop_);
    if (!state.expired) g_source_remove(timer);
    return !state.expired;
  }
  // Any thread: ends the loop once the closures posted before have run.
  void quit_after_posted() {
    platform::detail::post_to_gui([loop = loop_] { g_main_loop_quit(loop); });
  }

 private:
  GMainLoop* loop_;
};

// Closures posted from several threads all run on the GUI thread, each
// thread's in the order it posted them, and what a closure captured is seen
// whole there; run_on_gui waits for its closure and sees what it wrote.
TEST(GuiThread, PostedAndWaitedClosuresRunOnTheLoopInOrder) {
  HeadlessLoop loop;
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::vector<int>> seen(kThreads);  // touched on the GUI thread only
  std::atomic<int> off_thread{0};
  std::vector<int> waited(kThreads, 0);  // written by run_on_gui closures
  std::vector<std::thread> workers;
  std::atomic<int> finished{0};
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto text = std::make_shared<std::string>(std::to_string(i));
        platform::detail::post_to_gui([&, t, text] {
          if (!platform::detail::on_gui_thread()) ++off_thread;
          seen[static_cast<std::size_t>(t)].push_back(std::stoi(*text));
        });
        if (i % 50 == 0) {
          int result = 0;
          EXPECT_TRUE(platform::detail::run_on_gui([&] { result = i + 1; }, nullptr));
          EXPECT_EQ(result, i + 1) << "the waiter sees what the GUI thread wrote";
          waited[static_cast<std::size_t>(t)] += result;
        }
      }
      if (++finished == kThreads) loop.quit_after_posted();
    });
  }
  EXPECT_TRUE(loop.run_for(30s));
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(off_thread.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    const auto& got = seen[static_cast<std::size_t>(t)];
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(waited[static_cast<std::size_t>(t)], 1 + 51 + 101 + 151);
  }
}

// Answers given on worker threads reach the deliverer once, on the GUI
// thread, with the body the winning thread gave; a resolver dropped
// unanswered on a worker still delivers its rejection there.
TEST(GuiThread, IpcAnswersFromOtherThreadsAreDeliveredOnceOnTheGuiThread) {
  HeadlessLoop loop;
  struct Delivery {
    bool on_gui;
    bool ok;
    std::string body;
  };
  constexpr int kCalls = 20;
  std::vector<std::vector<Delivery>> deliveries(kCalls);  // GUI thread only
  std::vector<std::shared_ptr<platform::IpcResolver>> resolvers;
  for (int c = 0; c < kCalls; ++c) {
    resolvers.push_back(platform::detail::gui_resolver(
        nullptr, [&deliveries, c](GObject*, bool ok, const std::string& body) {
          deliveries[static_cast<std::size_t>(c)].push_back(
              {platform::detail::on_gui_thread(), ok, body});
        }));
  }
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([resolvers, w] {
      for (int c = 0; c < kCalls; ++c) {
        if (c % 5 == 4) continue;  // left unanswered: dropped by the last holder
        if (w % 2) {
          resolvers[static_cast<std::size_t>(c)]->resolve(Json{{"call", c}});
        } else {
          resolvers[static_cast<std::size_t>(c)]->reject(Json("no " + std::to_string(c)));
        }
      }
    });
  }
  resolvers.clear();  // the workers hold the last references now
  for (auto& worker : workers) worker.join();
  loop.quit_after_posted();
  EXPECT_TRUE(loop.run_for(30s));
  for (int c = 0; c < kCalls; ++c) {
    const auto& got = deliveries[static_cast<std::size_t>(c)];
    ASSERT_EQ(got.size(), 1u) << "call " << c;
    EXPECT_TRUE(got[0].on_gui);
    if (c % 5 == 4) {
      EXPECT_FALSE(got[0].ok);
      EXPECT_EQ(got[0].body, "\"the command ended without an answer\"");
    } else if (got[0].ok) {
      EXPECT_EQ(got[0].body, "{\"call\":" + std::to_string(c) + "}");
    } else {
      EXPECT_EQ(got[0].body, "\"no " + std::to_string(c) + "\"");
    }
  }
}

// Threads waiting for the GUI thread when its loop ends are let go without
// their closures running, and later calls are refused at once.
TEST(GuiThread, ClosingTheGateReleasesWaitersWhoseClosuresNeverRan) {
  auto gate = std::make_shared<GuiGate>();
  std::atomic<int> ran{0};
  std::atomic<int> returned_false{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (!platform::detail::run_on_gui([&] { ++ran; }, gate)) ++returned_false;
    });
  }
  // No loop runs, so the closures stay queued. A waiter that comes after the
  // close is refused instead, with the same outcome.
  std::this_thread::sleep_for(100ms);
  {
    // The GUI thread's side of the end of the loop.
    g_main_context_acquire(g_main_context_default());
    gate->close();
    g_main_context_release(g_main_context_default());
  }
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(returned_false.load(), 3);
  EXPECT_FALSE(platform::detail::run_on_gui([&] { ++ran; }, gate)) << "refused after the end";

  // The queued closures are dropped unrun when the context finally runs them.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
