// How the program ends: the real run loop with the program's run-event
// handler. The loop ends the process, so each case runs in a child of its own
// (a death test) and is judged by its exit code and what it wrote. The tray is
// a fake whose hiding is written to standard error, which shows that the exit
// was prepared before the loop ended.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "main/main.hpp"
#include "tray/tray_state.hpp"
#include "window_close/window_close.hpp"

namespace kestrune {
namespace {

void say(const std::string& text) {
  std::fputs((text + ";").c_str(), stderr);
  std::fflush(stderr);
}

struct LoudIcon : platform::TrayIcon {
  bool shown() const override { return true; }
  platform::Result<void> set_image(const platform::RgbaImage&) override { return {}; }
  platform::Result<void> set_tooltip(const std::string&) override { return {}; }
  platform::Result<void> set_visible(bool visible) override {
    if (!visible) say("tray hidden");
    return {};
  }
};

// Builds the application with a managed WindowClose and tray, runs `setup` on
// the loop's first iteration and the program's run-event handler throughout.
[[noreturn]] void run_program(const std::function<void(platform::App&, WindowClose&)>& setup) {
  auto [sender, receiver] = platform::channel<SupervisorCommand>();
  { CommandReceiver gone = std::move(receiver); }  // no supervisor: a quit exits at once
  auto window_close = new_window_close(sender, std::make_shared<std::atomic<bool>>(false),
                                       std::make_shared<PromptIdCell>());
  TrayHandles handles;
  handles.tray = std::make_shared<LoudIcon>();
  platform::AppBuilder builder;
  builder.manage(window_close);
  builder.manage(std::make_shared<TrayState>(handles, platform::RgbaImage{}, nullptr,
                                             std::filesystem::path("/nonexistent/hint")));
  builder.setup([window_close, setup](platform::App& app) {
    setup(app, *window_close);
    return platform::success();
  });
  auto app = builder.build(platform::AppContext{});
  if (!app) {
    std::fprintf(stderr, "build failed: %s\n", app.error().c_str());
    std::_Exit(2);
  }
  app.value().run([window_close](platform::App& running, const platform::RunEvent& event) {
    if (event.kind == platform::RunEvent::Kind::Exit) say("exit " + std::to_string(event.code.value_or(-1)));
    on_run_event(window_close, running, event);
  });
}

class ExitDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ExitDeathTest, FirstExitCodeWins) {
  EXPECT_EXIT(run_program([](platform::App& app, WindowClose& close) {
                close.request_exit(app, 3);
                close.request_exit(app, 0);
              }),
              ::testing::ExitedWithCode(3), "^tray hidden;exit 3;");
}

TEST_F(ExitDeathTest, TerminationDuringTheProgramsOwnExitKeepsItsCodeAndPreparation) {
  // A failed smoke run ends with 1; the desktop's request arrives before the
  // exit closure has run.
  EXPECT_EXIT(run_program([](platform::App& app, WindowClose& close) {
                close.request_exit(app, 1);
                std::raise(SIGTERM);
                // The signal reaches the loop through GLib's worker thread;
                // give it time, so the request is waiting, ahead of the exit
                // closure, when the loop next looks.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
              }),
              ::testing::ExitedWithCode(1), "^tray hidden;exit 1;");
}

TEST_F(ExitDeathTest, TerminationFromTheDesktopRunsTheQuitProtocol) {
  // Quit: the supervisor is gone, so the program exits with 0 at once, after
  // preparing the exit (the quit closure and the exit closure both do).
  EXPECT_EXIT(run_program([](platform::App&, WindowClose&) { std::raise(SIGTERM); }),
              ::testing::ExitedWithCode(0), "^tray hidden;tray hidden;exit 0;");
}

}  // namespace
}  // namespace kestrune
