// What a window with a data directory keeps from one run to the next: the
// page's local storage, as the page's preferences need, and no cache of
// pages. Each run is an application in a child process of its own, as its
// loop ends the process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/app.hpp"
#include "platform/window_test_support.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kIndexHtml = R"(<!doctype html>
<html><head><meta charset="utf-8"><script src="/app.js"></script></head><body>page</body></html>)";

// Says what the storage held when the page came, and keeps a value for the
// next run.
constexpr const char* kAppJs = R"JS(
"use strict";
const before = localStorage.getItem("kept");
localStorage.setItem("kept", "run " + (before === null ? 1 : Number(before.slice(4)) + 1));
window.__KESTRUNE_IPC__.invoke("seen", { before });
)JS";

void say(const std::string& text) {
  std::fputs((text + ";").c_str(), stderr);
  std::fflush(stderr);
}

// One run: the page under `data`; once it has said what it found, the loop
// ends and the engine is ended (its helpers write the storage on their way
// out). Never returns.
[[noreturn]] void run_page(const fs::path& data) {
  AppContext context;
  context.config.product_name = "WebsiteDataTest";
  context.config.content_security_policy = "default-src 'none'; script-src 'self'; connect-src ipc:";
  context.assets = std::make_shared<test::MapAssets>(
      std::map<std::string, std::string>{{"/index.html", kIndexHtml}, {"/app.js", kAppJs}});
  AppBuilder builder;
  App* running = nullptr;
  builder.invoke_handler([&running](IpcCall call) {
    if (call.command != "seen") return false;
    const Json before = std::get<Json>(call.payload).value("before", Json());
    say(before.is_string() ? before.get<std::string>() : "nothing");
    call.resolver->resolve(Json(nullptr));
    if (running) running->exit(0);
    return true;
  });
  builder.setup([&data](App& app) -> Result<void> {
    WindowSettings settings;
    settings.label = "main";
    settings.url = "index.html";
    settings.visible = false;
    settings.data_directory = data;
    auto window = app.create_window(std::move(settings));
    if (!window) return fail(window.error());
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
  app.run([](App& self, const RunEvent& event) {
    if (event.kind == RunEvent::Kind::Exit) say(self.end_web_engine(5s) ? "ended" : "not ended");
  });
}

class WebsiteDataDeathTest : public ::testing::Test {
 protected:
  // The child is a fork of this process, which never started GTK; whatever
  // the engine keeps beside the data directory stays in the test's own home.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "fast");
    for (const char* dir : {"home", "cache", "data", "config"}) {
      fs::create_directories(root_.path() / dir);
    }
    setenv("HOME", (root_.path() / "home").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root_.path() / "cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_.path() / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_.path() / "config").c_str(), 1);
  }
  test::TempDir root_;
};

TEST_F(WebsiteDataDeathTest, LocalStorageIsKeptFromRunToRunAndNoPageIsCached) {
  const fs::path data = root_.path() / "webview";
  // What an earlier version's engine cached.
  const fs::path earlier = data / "cache/WebKitCache/Version 17/Records/0/Resource";
  fs::create_directories(earlier);
  std::FILE* record = std::fopen((earlier / "0").c_str(), "w");
  ASSERT_NE(record, nullptr);
  std::fclose(record);

  EXPECT_EXIT(run_page(data), ::testing::ExitedWithCode(0), "nothing;ended;");
  EXPECT_FALSE(fs::exists(data / "cache/WebKitCache/Version 17/Records"))
      << "a cache of pages is kept or left";
  EXPECT_EXIT(run_page(data), ::testing::ExitedWithCode(0), "run 1;ended;");
  EXPECT_EXIT(run_page(data), ::testing::ExitedWithCode(0), "run 2;ended;");
}

}  // namespace
}  // namespace platform
