// Physical pixels are logical pixels times the scale factor: a display scaled
// by 2 (GDK_SCALE) doubles every size and position the window layer reports.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/app.hpp"
#include "platform/gtk_window.hpp"
#include "window_test_support.hpp"

namespace platform {
namespace {

// GDK reads the scale once, when the display opens.
[[maybe_unused]] const bool kScaled = setenv("GDK_SCALE", "2", 1) == 0;

TEST(HiDpi, SizesArePhysical) {
  AppBuilder builder;
  auto app = builder.build(AppContext{});
  ASSERT_TRUE(app) << app.error();
  WindowSettings settings;
  settings.label = "scaled";
  settings.inner_width = 640;
  settings.inner_height = 480;
  settings.visible = false;
  auto created = app->create_window(std::move(settings));
  ASSERT_TRUE(created) << created.error();
  auto window = *created;

  EXPECT_EQ(window->scale_factor().value_or(0), 2.0);
  EXPECT_EQ(window->inner_size().value_or(PhysicalSize{}), (PhysicalSize{1280, 960}));
  ASSERT_TRUE(window->set_inner_size(PhysicalSize{1001, 800}));
  EXPECT_EQ(window->inner_size().value_or(PhysicalSize{}), (PhysicalSize{1002, 800}))
      << "an odd physical width rounds up to whole logical pixels";
  auto monitors = window->available_monitors();
  ASSERT_TRUE(monitors);
  ASSERT_FALSE(monitors->empty());
  EXPECT_EQ((*monitors)[0].scale_factor, 2.0);
  EXPECT_EQ((*monitors)[0].size, (PhysicalSize{1920, 1080}));
  EXPECT_EQ((*monitors)[0].work_area_size, (PhysicalSize{1920, 1080}));
  EXPECT_TRUE((*monitors)[0].primary);

  ASSERT_TRUE(window->set_inner_size_logical(400, 300));
  EXPECT_EQ(window->inner_size().value_or(PhysicalSize{}), (PhysicalSize{800, 600}));
  ASSERT_TRUE(window->center());
  EXPECT_EQ(window->outer_position().value_or(PhysicalPosition{}), (PhysicalPosition{560, 240}));

  // Physical positions become whole logical pixels by rounding down, also
  // below zero (a monitor left of or above the primary one).
  struct Case {
    PhysicalPosition asked, landed;
  };
  for (const Case& c : {Case{{200, 100}, {200, 100}}, Case{{-200, -100}, {-200, -100}},
                        Case{{201, 101}, {200, 100}}, Case{{-201, -1}, {-202, -2}}}) {
    ASSERT_TRUE(window->set_outer_position(c.asked));
    EXPECT_EQ(window->outer_position().value_or(PhysicalPosition{}), c.landed)
        << c.asked.x << "," << c.asked.y;
  }
  std::dynamic_pointer_cast<detail::GtkWebWindow>(window)->destroy_now();
}

}  // namespace
}  // namespace platform
