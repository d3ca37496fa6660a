// The tray state without a desktop tray: fake icon and items record what the
// program sets, the marker file lives in a temporary directory, and the badge
// is checked pixel by pixel.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "close_preference/temp_dir.hpp"
#include "tray/tray_state.hpp"
#include "window_close/fake_window.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

using store_test::TempDir;

struct FakeIcon : platform::TrayIcon {
  bool shown() const override { return true; }
  std::vector<platform::RgbaImage> images;
  std::vector<bool> visibility;
  bool refuse = false;
  platform::Result<void> set_image(const platform::RgbaImage& image) override {
    if (refuse) return platform::fail("refused");
    images.push_back(image);
    return {};
  }
  platform::Result<void> set_tooltip(const std::string&) override { return {}; }
  platform::Result<void> set_visible(bool visible) override {
    visibility.push_back(visible);
    return {};
  }
};

struct FakeCheck : platform::TrayCheckItem {
  bool checked = false;
  platform::Result<void> set_text(const std::string&) override { return {}; }
  platform::Result<void> set_checked(bool value) override {
    checked = value;
    return {};
  }
  platform::Result<bool> is_checked() const override { return checked; }
};

platform::RgbaImage solid(std::uint32_t size, std::array<std::uint8_t, 4> pixel) {
  platform::RgbaImage image{{}, size, size};
  for (std::uint32_t i = 0; i < size * size; ++i) image.rgba.insert(image.rgba.end(), pixel.begin(), pixel.end());
  return image;
}

std::array<std::uint8_t, 4> at(const platform::RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (static_cast<std::size_t>(y) * image.width + x) * 4;
  return {image.rgba[i], image.rgba[i + 1], image.rgba[i + 2], image.rgba[i + 3]};
}

struct Tray {
  std::shared_ptr<FakeIcon> icon = std::make_shared<FakeIcon>();
  std::shared_ptr<FakeCheck> ask = std::make_shared<FakeCheck>();
  std::shared_ptr<FakeCheck> to_tray = std::make_shared<FakeCheck>();
  std::shared_ptr<FakeCheck> quit = std::make_shared<FakeCheck>();
  std::shared_ptr<TrayState> state;

  explicit Tray(const fs::path& dir, TrayImageProvider images = nullptr) {
    TrayHandles handles;
    handles.tray = icon;
    handles.always_on_top_item = std::make_shared<FakeCheck>();
    handles.close_ask_item = ask;
    handles.close_tray_item = to_tray;
    handles.close_quit_item = quit;
    state = std::make_shared<TrayState>(handles, solid(16, {1, 2, 3, 255}), std::move(images),
                                        dir / kTrayHintFile);
  }
};

TEST(TrayIconSize, ScaleFactorsPickTheNearestMark) {
  const std::vector<std::pair<double, std::uint32_t>> cases = {
      {1.0, 16}, {1.09, 16}, {1.1, 20}, {1.12, 20}, {1.25, 20}, {1.5, 24},
      {1.75, 28}, {2.0, 32}, {3.0, 32}, {0.0, 16}, {-1.0, 16}, {1e300, 32},
      {std::nan(""), 16}, {std::numeric_limits<double>::infinity(), 16}};
  for (const auto& [scale, size] : cases) {
    EXPECT_EQ(tray_icon_size_for_scale(scale), size) << scale;
  }
}

TEST(TrayBadge, RunningDotOnASixteenPixelIcon) {
  // u = 0.5, centre (13.02, 13.02), ring radius 3.325.
  const auto base = solid(16, {200, 100, 50, 255});
  const auto out = render_tray_badge(base, TrayBadge::Running);
  ASSERT_EQ(out.width, 16u);
  ASSERT_EQ(out.rgba.size(), base.rgba.size());
  using Px = std::array<std::uint8_t, 4>;
  // Untouched: 3.825 px or more from the centre.
  EXPECT_EQ(at(out, 0, 0), (Px{200, 100, 50, 255}));
  EXPECT_EQ(at(out, 9, 9), (Px{200, 100, 50, 255}));  // 4.98 px
  // Only knocked out (between 3.0 and 3.825 px): colour kept, alpha lowered.
  EXPECT_EQ(at(out, 15, 15), (Px{200, 100, 50, 174}));  // 3.51 px
  EXPECT_EQ(at(out, 9, 13), (Px{200, 100, 50, 186}));   // 3.55 px
  // Inside about 1.5 px: the inner colour, opaque.
  EXPECT_EQ(at(out, 13, 13), (Px{16, 185, 129, 255}));
  EXPECT_EQ(at(out, 12, 12), (Px{16, 185, 129, 255}));
  // Shading towards the rim.
  EXPECT_EQ(at(out, 14, 13), (Px{15, 180, 126, 255}));  // 1.56 px
  // The rim, edge pixels only partly covered; the icon's own pixel is gone.
  EXPECT_EQ(at(out, 15, 13), (Px{6, 95, 70, 121}));  // 2.53 px
  EXPECT_EQ(at(out, 13, 15), (Px{6, 95, 70, 121}));
  EXPECT_EQ(at(out, 10, 13), (Px{6, 95, 70, 111}));
  // Between 2.825 and 3.0 px: what is left of the icon blends with the dot's edge.
  EXPECT_EQ(at(out, 11, 15), (Px{93, 97, 61, 42}));  // 2.91 px

  // The input is not changed, and an idle badge is a plain copy.
  EXPECT_EQ(at(base, 13, 13), (Px{200, 100, 50, 255}));
  EXPECT_EQ(render_tray_badge(base, TrayBadge::Idle), base);
  // Attention draws the amber dot.
  EXPECT_EQ(at(render_tray_badge(base, TrayBadge::Attention), 13, 13), (Px{217, 119, 6, 255}));
}

TEST(TrayBadge, RunningDotOverAHalfTransparentIconBlendsWithStraightAlpha) {
  // The icon's own alpha counts in the blend (straight, not premultiplied):
  // where the dot only partly covers a pixel, what is left of the icon's blue
  // shows through in proportion to its alpha.
  const auto out = render_tray_badge(solid(16, {0, 0, 255, 128}), TrayBadge::Running);
  using Px = std::array<std::uint8_t, 4>;
  struct Case {
    std::uint32_t x, y;
    Px expected;
  };
  const std::vector<Case> cases = {
      {0, 0, {0, 0, 255, 128}},       // untouched
      {15, 15, {0, 0, 255, 87}},      // knocked out only
      {11, 15, {4, 66, 126, 33}},     // the dot's edge over what is left of the icon
      {10, 13, {6, 95, 70, 111}},     // the icon cleared, the rim partly covering
      {14, 13, {15, 180, 126, 255}},  // inside the dot
  };
  for (const auto& c : cases) {
    EXPECT_EQ(at(out, c.x, c.y), c.expected) << c.x << "," << c.y;
  }
}

TEST(TrayBadge, ImageWhoseBufferDoesNotMatchItsSizeIsReturnedAsItIs) {
  platform::RgbaImage broken{{1, 2, 3}, 16, 16};
  EXPECT_EQ(render_tray_badge(broken, TrayBadge::Running), broken);
}

TEST(TrayState, HideToTrayWritesTheMarkerOnceAndOnlyWithATray) {
  TempDir dir;
  Tray tray(dir.path());
  test::FakeWindow window("main", "kestrune-app://localhost/index.html");
  EXPECT_FALSE(tray.state->hint_shown.load());

  hide_to_tray(*tray.state, window);
  EXPECT_EQ(window.hides.load(), 1);
  EXPECT_TRUE(tray.state->hint_shown.load());
  std::ifstream in(dir.path() / "desktop-tray-hint-shown", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "1\n");

  // Later hides leave the marker alone, even when it was changed meanwhile.
  std::ofstream(dir.path() / "desktop-tray-hint-shown", std::ios::trunc) << "kept";
  hide_to_tray(*tray.state, window);
  EXPECT_EQ(window.hides.load(), 2);
  std::ifstream again(dir.path() / "desktop-tray-hint-shown");
  std::string kept;
  again >> kept;
  EXPECT_EQ(kept, "kept");

  // A state built when the marker exists knows it; a directory that is not
  // writable only means no marker.
  Tray second(dir.path());
  EXPECT_TRUE(second.state->hint_shown.load());
  Tray unwritable(dir.path() / "missing-dir");
  hide_to_tray(*unwritable.state, window);
  EXPECT_TRUE(unwritable.state->hint_shown.load());
  EXPECT_FALSE(fs::exists(dir.path() / "missing-dir"));

  // Without a tray icon nothing happens: hiding would leave no way back.
  auto hint = new_tray_hint(dir.path());
  EXPECT_FALSE(hint->has_tray_icon());
  EXPECT_TRUE(hint->hint_shown.load());
  EXPECT_EQ(hint->hint_path, dir.path() / "desktop-tray-hint-shown");
  EXPECT_FALSE(hint->always_on_top->load());
  hide_to_tray(*hint, window);
  EXPECT_EQ(window.hides.load(), 3);
}

TEST(TrayState, CloseBehaviourChecksActAsARadioGroup) {
  TempDir dir;
  Tray tray(dir.path());
  for (auto behavior : {CloseBehavior::Tray, CloseBehavior::Quit, CloseBehavior::Ask}) {
    sync_close_behavior_checks(*tray.state, behavior);
    EXPECT_EQ(tray.ask->checked, behavior == CloseBehavior::Ask);
    EXPECT_EQ(tray.to_tray->checked, behavior == CloseBehavior::Tray);
    EXPECT_EQ(tray.quit->checked, behavior == CloseBehavior::Quit);
  }

  // Items without a tray icon (the icon could not be made) are left alone.
  TrayHandles orphans;
  orphans.close_ask_item = std::make_shared<FakeCheck>();
  orphans.close_tray_item = std::make_shared<FakeCheck>();
  orphans.close_quit_item = std::make_shared<FakeCheck>();
  ASSERT_TRUE(orphans.close_ask_item->set_checked(true).ok());
  TrayState without_icon(orphans, platform::RgbaImage{}, nullptr, dir.path() / kTrayHintFile);
  ASSERT_FALSE(without_icon.has_tray_icon());
  sync_close_behavior_checks(without_icon, CloseBehavior::Quit);
  EXPECT_TRUE(orphans.close_ask_item->is_checked().value());
  EXPECT_FALSE(orphans.close_tray_item->is_checked().value());
  EXPECT_FALSE(orphans.close_quit_item->is_checked().value());
  sync_close_behavior_checks(*new_tray_hint(dir.path()), CloseBehavior::Quit);  // no items at all
}

TEST(TrayState, ScaleChangeSwapsTheIconKeepingTheDot) {
  TempDir dir;
  std::vector<std::uint32_t> asked;
  Tray tray(dir.path(), [&](std::uint32_t size) -> std::optional<platform::RgbaImage> {
    asked.push_back(size);
    if (size == 28) return std::nullopt;
    return solid(size, {9, 9, 9, 255});
  });
  tray.state->badge = TrayBadge::Running;

  refresh_tray_icon_for_scale(*tray.state, 1.0);  // same size: nothing
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(tray.icon->images.empty());

  refresh_tray_icon_for_scale(*tray.state, 2.0);
  ASSERT_EQ(tray.icon->images.size(), 1u);
  EXPECT_EQ(tray.icon->images[0], render_tray_badge(solid(32, {9, 9, 9, 255}), TrayBadge::Running));
  EXPECT_EQ(tray.state->base_icon, solid(32, {9, 9, 9, 255}));  // kept without the dot

  refresh_tray_icon_for_scale(*tray.state, 1.75);  // no mark of that size
  EXPECT_EQ(tray.state->base_icon.width, 32u);

  tray.icon->refuse = true;  // the tray refuses: the old icon stays
  refresh_tray_icon_for_scale(*tray.state, 1.5);
  EXPECT_EQ(tray.state->base_icon.width, 32u);

  tray.icon->refuse = false;
  tray.state->mutex.poison();
  refresh_tray_icon_for_scale(*tray.state, 1.25);
  EXPECT_EQ(tray.state->base_icon.width, 32u);
  EXPECT_EQ(tray.icon->images.size(), 1u);
}

}  // namespace
}  // namespace kestrune
