// A stand-in for the main window, for the geometry and appearance logic.
//
// It is a fake because what these tests need cannot be made under Xvfb: a
// virtual display has one screen with one scale, so layouts of several
// monitors (one gone, side by side with equal overlap, at scale 2.0, smaller
// than the window) and a window reporting itself minimized or at -32000 exist
// only here. The real window layer's monitor and geometry calls are tested
// by the platform's own window tests. The fake answers from plain fields,
// records every command and can be told to refuse any of them.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/window.hpp"

namespace window_test {

class FakeWindow final : public platform::Window {
 public:
  // What the window reports.
  bool visible = true;
  bool minimized = false;
  bool maximized = false;
  double scale = 1.0;
  platform::PhysicalSize inner{1280, 800};
  platform::PhysicalPosition outer{100, 100};
  std::vector<platform::Monitor> monitors;

  // Queries and commands that fail.
  bool fail_visible = false;
  bool fail_minimized = false;
  bool fail_maximized = false;
  bool fail_scale = false;
  bool fail_inner = false;
  bool fail_outer = false;
  bool fail_monitors = false;
  bool fail_theme = false;
  bool fail_background = false;
  bool fail_zoom = false;

  // Commands received, in order, as short texts ("zoom 1.5", "center", ...).
  std::vector<std::string> calls;
  // The last values accepted.
  std::optional<std::optional<platform::Theme>> theme;
  std::optional<platform::Rgba> background;
  std::optional<double> zoom;

  const std::string& label() const override { return label_; }
  platform::Result<std::string> url() const override { return std::string("tauri://localhost/"); }
  platform::Result<void> navigate(const std::string&) override { return ok("navigate"); }

  platform::Result<void> show() override { return ok("show"); }
  platform::Result<void> hide() override { return ok("hide"); }
  platform::Result<void> set_focus() override { return ok("focus"); }
  platform::Result<void> minimize() override { return ok("minimize"); }
  platform::Result<void> unminimize() override { return ok("unminimize"); }
  platform::Result<void> maximize() override { return ok("maximize"); }
  platform::Result<void> unmaximize() override { return ok("unmaximize"); }
  platform::Result<void> close() override { return ok("close"); }
  platform::Result<void> start_dragging() override { return ok("drag"); }
  platform::Result<void> start_resize_dragging(platform::ResizeEdge) override {
    return ok("resize drag");
  }

  platform::Result<bool> is_maximized() const override {
    return answer(fail_maximized, maximized);
  }
  platform::Result<bool> is_minimized() const override {
    return answer(fail_minimized, minimized);
  }
  platform::Result<bool> is_focused() const override { return true; }
  platform::Result<bool> is_visible() const override { return answer(fail_visible, visible); }

  platform::Result<void> set_title(const std::string&) override { return ok("title"); }
  platform::Result<std::string> title() const override { return std::string("Kestrune"); }
  platform::Result<void> set_always_on_top(bool) override { return ok("on top"); }
  platform::Result<void> set_zoom(double factor) override {
    calls.push_back("zoom " + std::to_string(factor));
    if (fail_zoom) return platform::fail("zoom refused");
    zoom = factor;
    return {};
  }
  platform::Result<void> set_theme(std::optional<platform::Theme> value) override {
    calls.push_back(std::string("theme ") +
                    (!value                               ? "none"
                     : *value == platform::Theme::Dark ? "dark"
                                                         : "light"));
    if (fail_theme) return platform::fail("theme refused");
    theme = value;
    return {};
  }
  platform::Result<void> set_background_color(platform::Rgba color) override {
    calls.push_back("background " + std::to_string(color.r));
    if (fail_background) return platform::fail("background refused");
    background = color;
    return {};
  }

  platform::Result<double> scale_factor() const override { return answer(fail_scale, scale); }
  platform::Result<platform::PhysicalSize> inner_size() const override {
    return answer(fail_inner, inner);
  }
  platform::Result<platform::PhysicalPosition> outer_position() const override {
    return answer(fail_outer, outer);
  }
  platform::Result<void> set_inner_size(platform::PhysicalSize size) override {
    calls.push_back("inner " + std::to_string(size.width) + "x" + std::to_string(size.height));
    inner = size;
    return {};
  }
  platform::Result<void> set_outer_position(platform::PhysicalPosition position) override {
    calls.push_back("outer " + std::to_string(position.x) + "," + std::to_string(position.y));
    outer = position;
    return {};
  }
  platform::Result<std::vector<platform::Monitor>> available_monitors() const override {
    return answer(fail_monitors, monitors);
  }
  platform::Result<std::optional<platform::Monitor>> current_monitor() const override {
    return std::optional<platform::Monitor>{};
  }
  platform::Result<std::optional<platform::Monitor>> primary_monitor() const override {
    return std::optional<platform::Monitor>{};
  }
  platform::Result<void> set_inner_size_logical(double width, double height) override {
    calls.push_back("logical " + std::to_string(static_cast<int>(width)) + "x" +
                    std::to_string(static_cast<int>(height)));
    return {};
  }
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
    calls.push_back(std::move(call));
    return {};
  }
  template <class T>
  static platform::Result<T> answer(bool fail, T value) {
    if (fail) return platform::fail("query failed");
    return value;
  }

  std::string label_ = "main";
};

// A monitor at (x, y) of width x height physical pixels.
inline platform::Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t width,
                                 std::uint32_t height, double scale = 1.0) {
  platform::Monitor m;
  m.name = "monitor";
  m.position = {x, y};
  m.size = {width, height};
  m.scale_factor = scale;
  m.work_area_position = m.position;
  m.work_area_size = m.size;
  return m;
}

}  // namespace window_test
