// Window operations that reach the desktop: monitors and their work areas,
// placement of windows that were never shown, and the attention hint.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "platform/app.hpp"
#include "platform/gtk_window.hpp"
#include "window_test_support.hpp"

namespace platform {
namespace {

using test::spin_until;

// Every test shares one App, built on first use with a default context and never deleted. Windows
// that open() creates are kept in windows_ so that TearDown can destroy them.
struct DesktopWindowTest : ::testing::Test {
  static App& app() {
    // The lambda runs only on the first call. A failed build aborts the whole binary, because no
    // test can run without the App.
    static App* app = [] {
      auto built = AppBuilder().build(AppContext{});
      if (!built) std::abort();
      return new App(std::move(built).value());
    }();
    return *app;
  }

  // Windows are hidden unless asked otherwise. On failure it records a test failure and returns
  // nullptr, so callers assert on the result.
  std::shared_ptr<Window> open(const std::string& label, bool visible = false) {
    WindowSettings settings;
    settings.label = label;
    settings.inner_width = 640;
    settings.inner_height = 480;
    settings.visible = visible;
    auto window = app().create_window(std::move(settings));
    EXPECT_TRUE(window) << (window ? "" : window.error());
    if (!window) return nullptr;
    windows_.push_back(*window);
    return *window;
  }

  // Destroys each GTK window at once, then drains the app, so the next test starts with no windows
  // of this one left.
  void TearDown() override {
    for (auto& window : windows_) {
      if (auto gtk = std::dynamic_pointer_cast<detail::GtkWebWindow>(window)) gtk->destroy_now();
    }
    windows_.clear();
    (void)test::drain(app());
  }

  std::vector<std::shared_ptr<Window>> windows_;
};

TEST_F(DesktopWindowTest, MonitorsAnswerForAWindowThatWasNeverShown) {
  auto window = open("hidden");
  ASSERT_TRUE(window);
  // The virtual display has one screen of 1920 x 1080 and no panels.
  auto monitors = window->available_monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 1u);
  const Monitor& only = (*monitors)[0];
  EXPECT_EQ(only.size, (PhysicalSize{1920, 1080}));
  EXPECT_EQ(only.work_area_position, (PhysicalPosition{0, 0}));
  EXPECT_EQ(only.work_area_size, (PhysicalSize{1920, 1080}));
  EXPECT_TRUE(only.primary) << "with no monitor marked primary, the first one is";

  for (const auto& answer : {window->current_monitor(), window->primary_monitor()}) {
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(answer->has_value()) << "a hidden window is on the primary monitor";
    EXPECT_EQ((*answer)->name, only.name);
    EXPECT_EQ((*answer)->work_area_size, only.work_area_size);
    EXPECT_TRUE((*answer)->primary);
  }
  EXPECT_EQ(window->is_visible().value_or(true), false) << "asking showed nothing";
}

TEST_F(DesktopWindowTest, SizeAndCentreOfAHiddenWindow) {
  auto window = open("placed");
  ASSERT_TRUE(window);
  // 800.4 logical pixels read back as 800 physical pixels.
  ASSERT_TRUE(window->set_inner_size_logical(800.4, 600));
  EXPECT_EQ(window->inner_size().value_or(PhysicalSize{}), (PhysicalSize{800, 600}));
  // Zero, negative, NaN, infinite and absurdly large sizes are each refused. The size read
  // afterwards is still 800 x 600, so a refused call changes nothing.
  for (auto [width, height] : {std::pair{0.0, 100.0}, {100.0, -1.0}, {NAN, 100.0},
                               {100.0, INFINITY}, {1e9, 100.0}}) {
    EXPECT_FALSE(window->set_inner_size_logical(width, height)) << width << " x " << height;
  }
  EXPECT_EQ(window->inner_size().value_or(PhysicalSize{}), (PhysicalSize{800, 600}));

  // Centring 800 x 600 on 1920 x 1080 gives (1120/2, 480/2) = (560, 240), the literal that the
  // shown window is checked against below.
  ASSERT_TRUE(window->center());
  EXPECT_EQ(window->outer_position().value_or(PhysicalPosition{-1, -1}),
            (PhysicalPosition{(1920 - 800) / 2, (1080 - 600) / 2}));
  // Shown, it appears where it was centred.
  ASSERT_TRUE(window->show());
  // Waits until the window is visible, then drains the app, so the position is read after the
  // window has been mapped.
  ASSERT_TRUE(spin_until([&] { return window->is_visible().value_or(false); }));
  ASSERT_TRUE(test::drain(app()));
  EXPECT_EQ(window->outer_position().value_or(PhysicalPosition{-1, -1}),
            (PhysicalPosition{560, 240}));
  auto current = window->current_monitor();
  ASSERT_TRUE(current && current->has_value());
  EXPECT_TRUE((*current)->primary);
}

TEST_F(DesktopWindowTest, OuterPositionRoundTripsAtScaleOne) {
  auto window = open("moved");
  ASSERT_TRUE(window);
  // A negative position partly off the screen must also come back exactly as it was set.
  for (PhysicalPosition position : {PhysicalPosition{120, 80}, PhysicalPosition{-300, -7},
                                    PhysicalPosition{0, 0}}) {
    ASSERT_TRUE(window->set_outer_position(position));
    EXPECT_EQ(window->outer_position().value_or(PhysicalPosition{1, 1}), position);
  }
}

}  // namespace
}  // namespace platform
