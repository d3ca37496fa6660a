// A window that records the attention, badge and progress operations and can
// be told to refuse them, so the indicator logic can be checked without a
// display. The real window's launcher and attention operations are tested by
// the platform's own window tests under Xvfb.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/window.hpp"

namespace kestrune::testing {

// Implements every platform::Window operation. Most of them succeed with fixed answers and record
// nothing. Only is_focused and the three indicator operations (attention, badge and progress)
// depend on the fields above. Each indicator call records its request before it checks its refuse
// flag, so a refused request still shows up in the counters.
class FakeWindow final : public platform::Window {
 public:
  // One recorded set_progress call. The defaulted == compares status and then value, which lets a
  // test compare whole vectors of calls at once.
  struct Progress {
    platform::LauncherProgress status;
    std::optional<std::uint64_t> value;
    friend bool operator==(const Progress&, const Progress&) = default;
  };

  // What the tests set.
  std::optional<bool> focused = false;  // none: reading the focus fails
  // When one of these flags is set, the matching operation returns platform::fail after recording
  // the request. The other operations are not affected.
  bool refuse_attention = false;
  bool refuse_badge = false;
  bool refuse_progress = false;

  // What the window was asked to do; refused requests are counted too.
  int attention_requests = 0;
  // One entry per set_badge_count call, in call order, holding the count exactly as it was passed.
  // The notification tests expect nullopt here when the count drops to zero.
  std::vector<std::optional<std::int64_t>> badges;
  std::vector<Progress> progress;

  // Resets only what was recorded. The focus value and the refuse flags are kept, so a test can
  // clear between steps without setting the window up again.
  void clear() {
    attention_requests = 0;
    badges.clear();
    progress.clear();
  }

  // The label is always "main", and the URL, title and size are fixed. Code under test therefore
  // sees the same window every time.
  const std::string& label() const override { return label_; }
  platform::Result<std::string> url() const override { return std::string("kestrune://localhost/"); }
  platform::Result<void> navigate(const std::string&) override { return {}; }
  platform::Result<void> show() override { return {}; }
  platform::Result<void> hide() override { return {}; }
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
  // An empty focused makes reading the focus fail. Otherwise the stored value is returned, and it
  // starts as false, so a new window counts as unfocused.
  platform::Result<bool> is_focused() const override {
    if (!focused) return platform::fail("no focus to read");
    return *focused;
  }
  platform::Result<bool> is_visible() const override { return true; }
  platform::Result<void> set_title(const std::string&) override { return {}; }
  platform::Result<std::string> title() const override { return std::string("Kestrune"); }
  platform::Result<void> set_always_on_top(bool) override { return {}; }
  platform::Result<void> set_zoom(double) override { return {}; }
  platform::Result<void> set_theme(std::optional<platform::Theme>) override { return {}; }
  platform::Result<void> set_background_color(platform::Rgba) override { return {}; }
  platform::Result<double> scale_factor() const override { return 1.0; }
  platform::Result<platform::PhysicalSize> inner_size() const override {
    return platform::PhysicalSize{1280, 800};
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

  // The request is counted before the refusal check, so attention_requests also counts requests
  // that were refused.
  platform::Result<void> request_user_attention() override {
    ++attention_requests;
    if (refuse_attention) return platform::fail("attention refused");
    return {};
  }
  platform::Result<void> set_badge_count(std::optional<std::int64_t> count) override {
    badges.push_back(count);
    if (refuse_badge) return platform::fail("no session bus");
    return {};
  }
  platform::Result<void> set_progress(platform::LauncherProgress status,
                                      std::optional<std::uint64_t> value) override {
    progress.push_back({status, value});
    if (refuse_progress) return platform::fail("no session bus");
    return {};
  }

  // The handler is dropped, so no window event ever reaches the code under test.
  void on_event(std::function<void(const platform::WindowEvent&)>) override {}

 private:
  std::string label_ = "main";
};

}  // namespace kestrune::testing
