// What needs a window manager: maximizing, minimizing, focus and the window
// events that follow them, from the native side and from the page.
#include <gtest/gtest.h>

#include "platform/app.hpp"
#include "platform/gtk_window.hpp"
#include "window_test_support.hpp"

namespace platform {
namespace {

using test::spin_until;

constexpr const char* kIndexHtml = R"(<!doctype html><html><head><meta charset="utf-8">
<script src="/app.js"></script></head><body>page</body></html>)";

constexpr const char* kAppJs = R"JS(
"use strict";
const ipc = window.__KESTRUNE_IPC__;
ipc.invoke("window:toggle_maximize", {}).then(
  () => ipc.invoke("toggled", {}),
  (error) => ipc.invoke("toggled", { error: String(error) }));
)JS";

struct Fixture : ::testing::Test {
  static App& app() {
    static App* app = [] {
      AppContext context;
      context.config.content_security_policy =
          "default-src 'none'; script-src 'self'; connect-src 'self' ipc:";
      context.assets = std::make_shared<test::MapAssets>(
          std::map<std::string, std::string>{{"/index.html", kIndexHtml}, {"/app.js", kAppJs}});
      context.grant.grant("window:toggle_maximize",
                          {CommandGrant{*WindowPattern::compile("main"), ExecutionContext::Local}});
      AppBuilder builder;
      builder.invoke_handler([](IpcCall call) {
        calls().push_back(call.command);
        if (call.command != "toggled") return false;
        call.resolver->resolve(nullptr);
        return true;
      });
      auto built = builder.build(std::move(context));
      if (!built) std::abort();
      return new App(std::move(built).value());
    }();
    return *app;
  }
  static std::vector<std::string>& calls() {
    static std::vector<std::string> seen;
    return seen;
  }

  std::shared_ptr<Window> open(const std::string& url) {
    WindowSettings settings;
    settings.label = "main";
    settings.url = url;
    settings.inner_width = 640;
    settings.inner_height = 480;
    settings.visible = true;
    auto window = app().create_window(std::move(settings));
    EXPECT_TRUE(window) << (window ? "" : window.error());
    if (!window) return nullptr;
    window_ = *window;
    window_->on_event([this](const WindowEvent& event) { events_.push_back(event); });
    return window_;
  }

  void TearDown() override {
    if (auto gtk = std::dynamic_pointer_cast<detail::GtkWebWindow>(window_)) gtk->destroy_now();
    calls().clear();
  }

  template <class E>
  std::vector<E> events_of() const {
    std::vector<E> out;
    for (const auto& event : events_) {
      if (const auto* e = std::get_if<E>(&event)) out.push_back(*e);
    }
    return out;
  }

  std::shared_ptr<Window> window_;
  std::vector<WindowEvent> events_;
};

TEST_F(Fixture, MaximizeMinimizeFocusAndTheirEvents) {
  auto window = open("");
  ASSERT_TRUE(window);
  ASSERT_TRUE(spin_until([&] {
    auto focused = events_of<window_event::Focused>();
    return !focused.empty() && focused.back().focused;
  })) << "the window manager focuses a new window";
  EXPECT_TRUE(window->is_focused().value_or(false));

  ASSERT_TRUE(window->maximize());
  ASSERT_TRUE(spin_until([&] { return window->is_maximized().value_or(false); }));
  ASSERT_TRUE(spin_until([&] {
    auto resized = events_of<window_event::Resized>();
    return !resized.empty() && resized.back().size.width > 640;
  })) << "a maximized window reports its new physical size";
  auto size = window->inner_size();
  ASSERT_TRUE(size);
  EXPECT_EQ(events_of<window_event::Resized>().back().size, *size);

  ASSERT_TRUE(window->unmaximize());
  ASSERT_TRUE(spin_until([&] { return !window->is_maximized().value_or(true); }));

  const auto moves_before = events_of<window_event::Moved>().size();
  ASSERT_TRUE(window->set_outer_position(PhysicalPosition{100, 120}));
  ASSERT_TRUE(spin_until([&] {
    const auto moves = events_of<window_event::Moved>();
    auto position = window->outer_position();
    return moves.size() > moves_before && position && moves.back().position == *position &&
           position->x < 200 && position->y < 200;
  })) << "a move is reported where the window now is";

  ASSERT_TRUE(window->minimize());
  ASSERT_TRUE(spin_until([&] { return window->is_minimized().value_or(false); }));
  ASSERT_TRUE(window->unminimize());
  ASSERT_TRUE(spin_until([&] { return !window->is_minimized().value_or(true); }));
}

TEST_F(Fixture, PageTogglesMaximizeThroughTheGrantedBuiltin) {
  auto window = open("index.html");
  ASSERT_TRUE(window);
  ASSERT_TRUE(spin_until([&] {
    return std::find(calls().begin(), calls().end(), "toggled") != calls().end();
  }));
  ASSERT_TRUE(spin_until([&] { return window->is_maximized().value_or(false); }));
}

}  // namespace
}  // namespace platform
