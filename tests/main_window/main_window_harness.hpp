// A real application under a virtual display for calling the main thread's
// closures and hooks around the main window directly, shared by the main
// window's tests and the program's (tests/main/shell_window_test.cpp).
//
// The window these act on is a fake (it records what it is asked and answers
// from plain fields), so every request shows and none depends on a window
// manager; the events it causes go out through the real application to a real
// page, which reports each one it hears.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ipc/fake_window.hpp"
#include "main_window/main_window.hpp"
#include "platform/window_test_support.hpp"
#include "window_close/window_close.hpp"

namespace kestrune::main_window_test {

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
inline std::string window_state(bool maximized, bool focused) {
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

}  // namespace kestrune::main_window_test
