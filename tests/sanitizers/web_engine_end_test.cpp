// The end of the web engine at the end of a run: its helper processes outlive
// the program by a moment and write a page's storage into the web view's data
// directory, so a run that removes that directory on its way out (a smoke
// run's temporary root) found part of it back afterwards. The AddressSanitizer
// run of the smoke start-up showed it first. Each case runs the application in
// a child of its own, since its loop ends the process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/app.hpp"
#include "platform/web_engine.hpp"
#include "platform/window_test_support.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kIndexHtml = R"(<!doctype html>
<html><head><meta charset="utf-8"><script src="/app.js"></script></head><body>page</body></html>)";

// Local storage and an IndexedDB record, both kept by the network process,
// then word to the program that both are stored.
constexpr const char* kAppJs = R"JS(
"use strict";
localStorage.setItem("kept", "x".repeat(4096));
const opened = indexedDB.open("kept", 1);
opened.onupgradeneeded = () => opened.result.createObjectStore("records");
opened.onsuccess = () => {
  const done = opened.result.transaction("records", "readwrite");
  done.objectStore("records").put("y".repeat(4096), "one");
  done.oncomplete = () => window.__KESTRUNE_IPC__.invoke("stored", {});
};
)JS";

void say(const std::string& text) {
  std::fputs((text + ";").c_str(), stderr);
  std::fflush(stderr);
}

// Runs an application whose one window keeps its data under `data`; once the
// page has stored its data the loop ends, and the Exit event hands over to
// `at_exit`. Never returns.
[[noreturn]] void run_storing_page(const fs::path& data, std::function<void(App&)> at_exit) {
  AppContext context;
  context.config.product_name = "WebEngineEndTest";
  context.config.content_security_policy = "default-src 'none'; script-src 'self'; connect-src ipc:";
  context.assets = std::make_shared<test::MapAssets>(
      std::map<std::string, std::string>{{"/index.html", kIndexHtml}, {"/app.js", kAppJs}});
  AppBuilder builder;
  App* running = nullptr;
  builder.invoke_handler([&running](IpcCall call) {
    if (call.command != "stored") return false;
    call.resolver->resolve(Json(nullptr));
    if (running) running->exit(0);
    return true;
  });
  builder.setup([&data](App& app) -> Result<void> {
    // Not while the loop runs: the windows are still in use.
    say(app.end_web_engine(1s) ? "ended while running" : "refused while running");
    WindowSettings settings;
    settings.label = "main";
    settings.url = "index.html";
    settings.visible = false;
    settings.data_directory = data;
    auto window = app.create_window(std::move(settings));
    if (!window) return fail(window.error());
    // A page that never stores ends the run too, with another code.
    std::thread([app]() mutable {
      std::this_thread::sleep_for(20s);
      app.exit(3);
    }).detach();
    return success();
  });
  auto built = builder.build(std::move(context));
  if (!built) {
    say("build failed: " + built.error());
    std::_Exit(2);
  }
  App app = std::move(built).value();
  running = &app;
  app.run([at_exit = std::move(at_exit)](App& self, const RunEvent& event) {
    if (event.kind == RunEvent::Kind::Exit) at_exit(self);
  });
}

// True when `path` stays absent for the whole `span`.
bool stays_absent(const fs::path& path, std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
    if (fs::exists(path)) return false;
    std::this_thread::sleep_for(20ms);
  }
  return !fs::exists(path);
}

class WebEngineEndDeathTest : public ::testing::Test {
 protected:
  // The child is a fork of this process (which never started GTK), so it
  // removes the very directory that this side then watches.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
  test::TempDir root_;
};

// The engine's helpers have ended when the call returns (a second call finds
// none left), so the data directory removed after it stays removed once the
// process is gone.
TEST_F(WebEngineEndDeathTest, ADirectoryRemovedAfterTheEngineEndedStaysRemoved) {
  const fs::path data = root_.path() / "webview";
  EXPECT_EXIT(run_storing_page(data,
                               [&data](App& app) {
                                 const bool had_helpers = !running_web_engine_helpers().empty();
                                 auto ended = app.end_web_engine(5s);
                                 say(ended ? "ended" : ended.error());
                                 say(app.end_web_engine(1s) ? "ended again" : "not again");
                                 say(had_helpers ? "had helpers" : "no helpers before");
                                 say(std::to_string(running_web_engine_helpers().size()) +
                                     " running");
                                 std::error_code error;
                                 fs::remove_all(data, error);
                                 say(error ? "not removed" : "removed");
                               }),
              ::testing::ExitedWithCode(0),
              "refused while running;ended;ended again;had helpers;0 running;removed;");
  EXPECT_TRUE(stays_absent(data, 2s)) << "a helper wrote into the removed directory";
}

// The last resort when the engine has not ended them in time: its helpers
// killed, none left running, and the removed directory stays removed.
TEST_F(WebEngineEndDeathTest, KilledHelpersLeaveTheRemovedDirectoryAlone) {
  const fs::path data = root_.path() / "webview";
  EXPECT_EXIT(run_storing_page(data,
                               [&data](App&) {
                                 auto killed = kill_web_engine_helpers(5s);
                                 say(!killed            ? killed.error()
                                     : killed.value() > 0 ? "killed"
                                                          : "none to kill");
                                 say(std::to_string(running_web_engine_helpers().size()) +
                                     " running");
                                 std::error_code error;
                                 fs::remove_all(data, error);
                                 say(error ? "not removed" : "removed");
                               }),
              ::testing::ExitedWithCode(0), "refused while running;killed;0 running;removed;");
  EXPECT_TRUE(stays_absent(data, 2s)) << "a helper wrote into the removed directory";
}

}  // namespace
}  // namespace platform
