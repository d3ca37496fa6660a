// A stand-in window for the command and event tests.
//
// It is a fake because the logic above the window layer is checked without a
// display: it answers from plain fields, records the requests it gets and can
// be made to refuse them. The real window is tested under Xvfb.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/window.hpp"

namespace ipc_test {

inline constexpr const char* kAppPage = "kestrune-app://localhost/index.html";

class FakeWindow final : public platform::Window {
 public:
  explicit FakeWindow(std::string label = "main", std::optional<std::string> url = kAppPage)
      : label_(std::move(label)), url_(std::move(url)) {}

  bool maximized = false;
  bool fail_maximized_query = false;
  bool fail_commands = false;  // every window request below fails
  std::optional<double> zoom;
  std::optional<bool> on_top;
  std::vector<std::string> calls;
  // Any thread may ask; the window-state refresh asks from its own.
  mutable std::atomic<int> maximized_queries{0};
  // Told each time the page's address is read (the caller check and every
  // event emitter read it), before the answer.
  std::function<void()> on_url_read;
  // Like a window under a window manager: maximize and unmaximize leave
  // `maximized` as it is, and when_maximized keeps its callback in
  // `maximized_waits` until the test settles it.
  bool deferred_state = false;
  struct MaximizedWait {
    bool wanted = false;
    std::chrono::milliseconds bound{0};
    std::function<void()> then;
  };
  std::vector<MaximizedWait> maximized_waits;

  const std::string& label() const override { return label_; }
  platform::Result<std::string> url() const override {
    if (on_url_read) on_url_read();
    if (!url_) return platform::fail("the web view is gone");
    return *url_;
  }
  platform::Result<void> navigate(const std::string&) override { return ok("navigate"); }
  platform::Result<void> show() override { return ok("show"); }
  platform::Result<void> hide() override { return ok("hide"); }
  platform::Result<void> set_focus() override { return ok("focus"); }
  platform::Result<void> minimize() override { return ok("minimize"); }
  platform::Result<void> unminimize() override { return ok("unminimize"); }
  platform::Result<void> maximize() override {
    auto done = ok("maximize");
    if (done && !deferred_state) maximized = true;
    return done;
  }
  platform::Result<void> unmaximize() override {
    auto done = ok("unmaximize");
    if (done && !deferred_state) maximized = false;
    return done;
  }
  void when_maximized(bool wanted, std::chrono::milliseconds bound,
                      std::function<void()> then) override {
    if (!deferred_state || maximized == wanted) {
      then();
      return;
    }
    maximized_waits.push_back({wanted, bound, std::move(then)});
  }
  platform::Result<void> close() override { return ok("close"); }
  platform::Result<void> start_dragging() override { return ok("drag"); }
  platform::Result<void> start_resize_dragging(platform::ResizeEdge) override {
    return ok("resize drag");
  }
  platform::Result<bool> is_maximized() const override {
    ++maximized_queries;
    if (fail_maximized_query) return platform::fail("no answer");
    return maximized;
  }
  platform::Result<bool> is_minimized() const override { return false; }
  platform::Result<bool> is_focused() const override { return true; }
  platform::Result<bool> is_visible() const override { return true; }
  platform::Result<void> set_title(const std::string&) override { return ok("title"); }
  platform::Result<std::string> title() const override { return std::string("Kestrune"); }
  platform::Result<void> set_always_on_top(bool value) override {
    auto done = ok(value ? "on top" : "not on top");
    if (done) on_top = value;
    return done;
  }
  platform::Result<void> set_zoom(double factor) override {
    auto done = ok("zoom");
    if (done) zoom = factor;
    return done;
  }
  platform::Result<void> set_theme(std::optional<platform::Theme>) override { return ok("theme"); }
  platform::Result<void> set_background_color(platform::Rgba) override { return ok("background"); }
  platform::Result<double> scale_factor() const override { return 1.0; }
  platform::Result<platform::PhysicalSize> inner_size() const override {
    return platform::PhysicalSize{1280, 800};
  }
  platform::Result<platform::PhysicalPosition> outer_position() const override {
    return platform::PhysicalPosition{0, 0};
  }
  platform::Result<void> set_inner_size(platform::PhysicalSize) override { return ok("size"); }
  platform::Result<void> set_outer_position(platform::PhysicalPosition) override {
    return ok("position");
  }
  platform::Result<std::vector<platform::Monitor>> available_monitors() const override {
    return std::vector<platform::Monitor>{};
  }
  platform::Result<std::optional<platform::Monitor>> current_monitor() const override {
    return std::optional<platform::Monitor>{};
  }
  platform::Result<std::optional<platform::Monitor>> primary_monitor() const override {
    return std::optional<platform::Monitor>{};
  }
  platform::Result<void> set_inner_size_logical(double, double) override { return ok("logical"); }
  platform::Result<void> center() override { return ok("center"); }
  platform::Result<void> request_user_attention() override { return ok("attention"); }
  platform::Result<void> set_badge_count(std::optional<std::int64_t>) override {
    return ok("badge");
  }
  platform::Result<void> set_progress(platform::LauncherProgress,
                                      std::optional<std::uint64_t>) override {
    return ok("progress");
  }
  void on_event(std::function<void(const platform::WindowEvent&)>) override {}

 private:
  platform::Result<void> ok(std::string call) {
    calls.push_back(call);
    if (fail_commands) return platform::fail(call + " refused");
    return {};
  }
  std::string label_;
  std::optional<std::string> url_;
};

}  // namespace ipc_test
