// The run loop ends the process, so each case runs in a child of its own
// (a death test) and is judged by its exit code and standard error.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "platform/app.hpp"

namespace platform {
namespace {

App build_or_die(AppBuilder& builder) {
  auto app = builder.build(AppContext{});
  if (!app) {
    std::fprintf(stderr, "build failed: %s\n", app.error().c_str());
    std::_Exit(2);
  }
  return std::move(app).value();
}

void say(const std::string& text) {
  std::fputs((text + ";").c_str(), stderr);
  std::fflush(stderr);
}

class RunLoopDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(RunLoopDeathTest, SetupErrorEndsWith101AndItsText) {
  EXPECT_EXIT(
      {
        AppBuilder builder;
        builder.setup([](App&) -> Result<void> { return fail("no launch options"); });
        build_or_die(builder).run([](App&, const RunEvent&) {});
      },
      ::testing::ExitedWithCode(101), "Failed to setup app: no launch options");
}

TEST_F(RunLoopDeathTest, SetupRunsFirstOnTheGuiThread) {
  EXPECT_EXIT(
      {
        AppBuilder builder;
        builder.setup([](App& app) -> Result<void> {
          say(App::on_gui_thread() ? "setup on gui" : "setup elsewhere");
          app.exit(0);
          return success();
        });
        App app = build_or_die(builder);
        (void)app.post([] { say("posted before run"); });
        app.run([](App&, const RunEvent&) {});
      },
      ::testing::ExitedWithCode(0), "setup on gui;posted before run;");
}

TEST_F(RunLoopDeathTest, ExitRequestCanBePreventedThenEndsWithItsCode) {
  EXPECT_EXIT(
      {
        AppBuilder builder;
        builder.setup([](App& app) -> Result<void> {
          app.exit(5);
          return success();
        });
        build_or_die(builder).run([](App& app, const RunEvent& event) {
          if (event.kind == RunEvent::Kind::Exit) {
            say("exit " + std::to_string(event.code.value_or(-1)));
            return;
          }
          say("requested " + std::to_string(event.code.value_or(-1)));
          if (event.code == 5) {
            event.prevent_exit();
            app.exit(7);
          }
        });
      },
      ::testing::ExitedWithCode(7), "requested 5;requested 7;exit 7;");
}

TEST_F(RunLoopDeathTest, TerminationSignalIsAnExitRequestWithoutCode) {
  EXPECT_EXIT(
      {
        AppBuilder builder;
        builder.setup([](App&) -> Result<void> {
          std::raise(SIGTERM);
          return success();
        });
        int requests = 0;
        build_or_die(builder).run([&requests](App&, const RunEvent& event) {
          if (event.kind == RunEvent::Kind::Exit) {
            say("exit " + std::to_string(event.code.value_or(-1)));
            return;
          }
          say(event.code ? "requested with code" : "requested without code");
          // The first request is turned into the program's own protocol,
          // which here raises the signal once more and then lets it through.
          if (++requests == 1) {
            event.prevent_exit();
            std::raise(SIGHUP);
          }
        });
      },
      ::testing::ExitedWithCode(0), "requested without code;requested without code;exit 0;");
}

TEST_F(RunLoopDeathTest, ExitFromAnotherThread) {
  EXPECT_EXIT(
      {
        AppBuilder builder;
        builder.setup([](App& app) -> Result<void> {
          std::thread([app]() mutable { app.exit(3); }).detach();
          return success();
        });
        build_or_die(builder).run([](App&, const RunEvent& event) {
          if (event.kind == RunEvent::Kind::Exit) say("exit");
        });
      },
      ::testing::ExitedWithCode(3), "exit;");
}

// A worker that waits for the GUI thread while the loop ends must be let go:
// the run-event handler joins it during the exit. Its first call is queued
// while the loop is still running and never dispatched; its second comes
// after the loop has ended. An alarm turns a hang into a failed death test.
TEST_F(RunLoopDeathTest, WaitersForTheGuiThreadAreReleasedWhenTheLoopEnds) {
  EXPECT_EXIT(
      {
        alarm(20);
        std::thread worker;
        std::atomic<bool> go{false};
        std::atomic<bool> queued_call_started{false};
        std::shared_ptr<Window> window;
        AppBuilder builder;
        builder.setup([&](App& app) -> Result<void> {
          WindowSettings settings;
          settings.label = "main";
          settings.visible = false;
          auto created = app.create_window(std::move(settings));
          if (!created) return fail(created.error());
          window = *created;
          worker = std::thread([app, &go, &queued_call_started, &window] {
            while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            queued_call_started = true;
            const bool ran = app.run_on_gui([] { say("ran on the GUI thread"); });
            say(ran ? "first ran" : "first not run");
            auto maximized = window->is_maximized();
            say(maximized ? "window answered" : "window: " + maximized.error());
            say(app.run_on_gui([] {}) ? "second ran" : "second not run");
          });
          app.exit(4);
          return success();
        });
        build_or_die(builder).run([&](App&, const RunEvent& event) {
          if (event.kind == RunEvent::Kind::ExitRequested) {
            // Still inside the loop: the worker queues its call behind this one.
            go = true;
            while (!queued_call_started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return;
          }
          worker.join();
          say("joined");
        });
      },
      ::testing::ExitedWithCode(4),
      "first not run;window: the event loop is gone;second not run;joined;");
}

}  // namespace
}  // namespace platform
