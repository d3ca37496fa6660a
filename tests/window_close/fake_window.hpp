// A window without a display for the close and tray tests: it keeps a label
// and a URL and records the visibility messages it gets.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "platform/window.hpp"

namespace kestrune::test {

class FakeWindow : public platform::Window {
 public:
  FakeWindow(std::string label, std::string url) : label_(std::move(label)), url_(std::move(url)) {}

  std::atomic<int> hides{0};
  std::atomic<int> shows{0};
  bool url_readable = true;

  const std::string& label() const override { return label_; }
  platform::Result<std::string> url() const override {
    if (!url_readable) return platform::fail("no url");
    return url_;
  }
  platform::Result<void> navigate(const std::string& url) override {
    url_ = url;
    return {};
  }
  platform::Result<void> show() override {
    ++shows;
    return {};
  }
  platform::Result<void> hide() override {
    ++hides;
    return {};
  }
  platform::Result<void> set_focus() override { return {}; }
  platform::Result<void> minimize() override { return {}; }
  platform::Result<void> unminimize() override { return {}; }
  platform::Result<void> maximize() override { return {}; }
  platform::Result<void> unmaximize() override { return {}; }
  platform::Result<void> close() override { return {}; }
  platform::Result<void> start_dragging() override { return {}; }
  platform::Result<void> start_resize_dragging(platform::ResizeEdge) override { return {}; }
  platform::Result<bool> is_maximized() const override { return false; }
  platform::Result<bool> is_minimized() const override { return false; }
  platform::Result<bool> is_focused() const override { return false; }
  platform::Result<bool> is_visible() const override { return shows.load() > hides.load(); }
  platform::Result<void> set_title(const std::string&) override { return {}; }
  platform::Result<std::string> title() const override { return std::string(); }
  platform::Result<void> set_always_on_top(bool) override { return {}; }
  platform::Result<void> set_zoom(double) override { return {}; }
  platform::Result<void> set_theme(std::optional<platform::Theme>) override { return {}; }
  platform::Result<void> set_background_color(platform::Rgba) override { return {}; }
  platform::Result<double> scale_factor() const override { return 1.0; }
  platform::Result<platform::PhysicalSize> inner_size() const override {
    return platform::PhysicalSize{};
  }
  platform::Result<platform::PhysicalPosition> outer_position() const override {
    return platform::PhysicalPosition{};
  }
  platform::Result<void> set_inner_size(platform::PhysicalSize) override { return {}; }
  platform::Result<void> set_outer_position(platform::PhysicalPosition) override { return {}; }
  platform::Result<std::vector<platform::Monitor>> available_monitors() const override {
    return std::vector<platform::Monitor>{};
  }
  platform::Result<std::optional<platform::Monitor>> current_monitor() const override {
    return std::optional<platform::Monitor>{};
  }
  platform::Result<std::optional<platform::Monitor>> primary_monitor() const override {
    return std::optional<platform::Monitor>{};
  }
  platform::Result<void> set_inner_size_logical(double, double) override { return {}; }
  platform::Result<void> center() override { return {}; }
  platform::Result<void> request_user_attention() override { return {}; }
  platform::Result<void> set_badge_count(std::optional<std::int64_t>) override { return {}; }
  platform::Result<void> set_progress(platform::LauncherProgress,
                                      std::optional<std::uint64_t>) override {
    return {};
  }
  void on_event(std::function<void(const platform::WindowEvent&)>) override {}

 private:
  std::string label_;
  std::string url_;
};

}  // namespace kestrune::test
