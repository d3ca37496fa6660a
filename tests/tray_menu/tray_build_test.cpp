// Building the tray without a desktop tray: a fake factory records the icon
// and menu the program asks for and hands back fake handles, the close
// preference is a real file in a temporary directory, and the compiled-in mark
// is checked for its sizes and shape.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "close_preference/temp_dir.hpp"
#include "platform/stderr_capture.hpp"
#include "tray_menu/tray_menu.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using Entry = platform::TrayMenuEntry;

using store_test::TempDir;

struct FakeIcon : platform::TrayIcon {
  bool shown() const override { return true; }
  platform::Result<void> set_image(const platform::RgbaImage&) override { return {}; }
  platform::Result<void> set_tooltip(const std::string&) override { return {}; }
  platform::Result<void> set_visible(bool) override { return {}; }
};

struct FakeItem : platform::TrayMenuItem {
  platform::Result<void> set_text(const std::string&) override { return {}; }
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

// Records the spec and makes a handle for every line, except the ids it is
// told to leave out; or fails outright.
struct FakeFactory {
  std::optional<platform::TraySpec> spec;
  std::set<std::string> missing;
  bool fail = false;
  std::weak_ptr<platform::TrayIcon> icon;

  TrayFactory factory() {
    return [this](platform::TraySpec given) -> platform::Result<platform::Tray> {
      spec = given;
      if (fail) return platform::fail("no tray host on this desktop");
      platform::Tray tray;
      tray.icon = std::make_shared<FakeIcon>();
      icon = tray.icon;
      for (const auto& entry : given.menu) {
        if (missing.contains(entry.id)) continue;
        if (entry.kind == Entry::Kind::Item) tray.items[entry.id] = std::make_shared<FakeItem>();
        if (entry.kind == Entry::Kind::Check) {
          auto check = std::make_shared<FakeCheck>();
          check->checked = entry.checked;
          tray.check_items[entry.id] = check;
        }
      }
      return tray;
    };
  }
};

std::shared_ptr<WindowClose> window_close() {
  auto [sender, receiver] = platform::channel<SupervisorCommand>();
  return new_window_close(sender, std::make_shared<std::atomic<bool>>(false),
                          std::make_shared<PromptIdCell>());
}

std::shared_ptr<ClosePreferenceStore> store_with(const fs::path& dir, const char* behavior) {
  std::ofstream(dir / "desktop-close-behavior.json") << R"({"behavior":")" << behavior << R"("})";
  return load_close_preference(dir / "desktop-close-behavior.json");
}

TEST(BuildTray, IconAndEightLineMenuWithTheStoredCloseBehaviour) {
  TempDir dir;
  FakeFactory fake;
  auto store = store_with(dir.path(), "tray");
  auto state = build_tray(platform::App{}, dir.path(), window_close(), store, 1.0, fake.factory());

  ASSERT_TRUE(fake.spec);
  const platform::TraySpec& spec = *fake.spec;
  EXPECT_EQ(spec.id, "kestrune-tray");
  EXPECT_EQ(spec.tooltip, "Kestrune");
  EXPECT_FALSE(spec.menu_on_left_click);
  EXPECT_TRUE(spec.on_menu);
  EXPECT_TRUE(spec.on_icon);
  EXPECT_TRUE(spec.on_shown_changed);
  EXPECT_EQ(spec.image, tray_mark_image(16));

  struct Line {
    Entry::Kind kind;
    const char* id;
    const char* text;
    bool enabled;
    bool checked;
  };
  const std::vector<Line> expected = {
      {Entry::Kind::Item, "tray-status", "Kestrune · 空闲", false, false},
      {Entry::Kind::Item, "tray-toggle-window", "显示 / 隐藏窗口", true, false},
      {Entry::Kind::Check, "tray-always-on-top", "窗口置顶", true, false},
      {Entry::Kind::Check, "tray-close-ask", "关闭时询问", true, false},
      {Entry::Kind::Check, "tray-close-to-tray", "关闭时最小化到托盘", true, true},
      {Entry::Kind::Check, "tray-close-quit", "关闭时直接退出", true, false},
      {Entry::Kind::Separator, "", "", true, false},
      {Entry::Kind::Item, "tray-quit", "退出 Kestrune", true, false},
  };
  ASSERT_EQ(spec.menu.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(spec.menu[i].kind, expected[i].kind);
    EXPECT_EQ(spec.menu[i].id, expected[i].id);
    EXPECT_EQ(spec.menu[i].text, expected[i].text);
    EXPECT_EQ(spec.menu[i].enabled, expected[i].enabled);
    EXPECT_EQ(spec.menu[i].checked, expected[i].checked);
  }

  ASSERT_TRUE(state->has_tray_icon());
  EXPECT_TRUE(state->tray_icon_shown());
  EXPECT_TRUE(state->status_item && state->always_on_top_item && state->close_ask_item &&
              state->close_tray_item && state->close_quit_item);
  EXPECT_EQ(state->base_icon, tray_mark_image(16));
  EXPECT_EQ(state->status_text, "Kestrune · 空闲");
  EXPECT_EQ(state->badge, TrayBadge::Idle);
  EXPECT_EQ(state->hint_path, dir.path() / "desktop-tray-hint-shown");
  EXPECT_FALSE(state->hint_shown.load());
  EXPECT_FALSE(state->always_on_top->load());
  // The scale change finds the other sizes of the same mark.
  refresh_tray_icon_for_scale(*state, 2.0);
  EXPECT_EQ(state->base_icon, tray_mark_image(32));
}

TEST(BuildTray, IconSizeFollowsTheScaleAndTheChecksReadAPoisonedStore) {
  TempDir dir;
  std::ofstream(dir.path() / "desktop-tray-hint-shown") << "1\n";
  const std::vector<std::pair<double, std::uint32_t>> scales = {
      {1.0, 16}, {1.25, 20}, {1.5, 24}, {1.75, 28}, {2.0, 32}, {std::nan(""), 16}, {0.0, 16}};
  for (const auto& [scale, size] : scales) {
    SCOPED_TRACE(scale);
    FakeFactory fake;
    auto store = store_with(dir.path(), "quit");
    store->poison();
    auto state = build_tray(platform::App{}, dir.path(), window_close(), store, scale,
                            fake.factory());
    ASSERT_TRUE(state->has_tray_icon());
    EXPECT_EQ(state->base_icon.width, size);
    EXPECT_EQ(fake.spec->image.width, size);
    EXPECT_TRUE(state->hint_shown.load());  // the marker is already there
    EXPECT_FALSE(fake.spec->menu[3].checked);
    EXPECT_FALSE(fake.spec->menu[4].checked);
    EXPECT_TRUE(fake.spec->menu[5].checked) << "quit, read through the poisoned lock";
  }
}

TEST(BuildTray, ATrayThatCannotBeMadeWholeLeavesNoIcon) {
  TempDir dir;
  struct Case {
    const char* what;
    bool fail;
    std::set<std::string> missing;
  };
  const std::vector<Case> cases = {
      {"no tray host", true, {}},
      {"a close line missing", false, {"tray-close-quit"}},
      {"the quit line missing", false, {"tray-quit"}},
      {"the status line missing", false, {"tray-status"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFactory fake;
    fake.fail = c.fail;
    fake.missing = c.missing;
    auto state = build_tray(platform::App{}, dir.path(), window_close(),
                            store_with(dir.path(), "ask"), 1.0, fake.factory());
    EXPECT_FALSE(state->has_tray_icon());
    EXPECT_FALSE(state->tray_icon_shown());
    EXPECT_EQ(state->hint_path, dir.path() / "desktop-tray-hint-shown");
    EXPECT_FALSE(state->hint_shown.load());
    EXPECT_FALSE(state->always_on_top->load());
    // What was made is dropped, so no half tray stays on the desktop.
    EXPECT_TRUE(fake.icon.expired());
  }
}

// A close behaviour chosen in the menu that cannot be saved: one line on
// standard error, and the marks go back to the behaviour still in force (the
// platform has already flipped the clicked line). The file's place is taken
// by a directory, which no writer gets past, root included.
TEST(TrayMenu, AFailedSaveIsReportedAndTheChecksShowTheBehaviourInForce) {
  TempDir dir;
  FakeFactory fake;
  auto store = store_with(dir.path(), "tray");
  auto state = build_tray(platform::App{}, dir.path(), window_close(), store, 1.0, fake.factory());
  ASSERT_TRUE(state->has_tray_icon());
  const fs::path file = dir.path() / "desktop-close-behavior.json";
  fs::remove(file);
  fs::create_directory(file);

  const std::string line =
      "Kestrune Desktop: could not save close preference: "
      "destination is not a supported regular file\n";
  struct Case {
    const char* id;
    std::shared_ptr<platform::TrayCheckItem> item;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {"tray-close-ask", state->close_ask_item, line},
      {"tray-close-quit", state->close_quit_item, line},
      // The behaviour in force needs no write: nothing to report, and its
      // mark, which the click took away, comes back.
      {"tray-close-to-tray", state->close_tray_item, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(c.item->set_checked(!c.item->is_checked().value()).ok());
    platform::test::StderrCapture captured;
    fake.spec->on_menu(c.id);
    EXPECT_EQ(captured.finish(), c.printed);
    EXPECT_FALSE(state->close_ask_item->is_checked().value());
    EXPECT_TRUE(state->close_tray_item->is_checked().value());
    EXPECT_FALSE(state->close_quit_item->is_checked().value());
    const ClosePrefs prefs = close_preference(*store);
    EXPECT_EQ(prefs.behavior, CloseBehavior::Tray);
    EXPECT_EQ(prefs.revision, 0u);
  }
  EXPECT_TRUE(fs::is_directory(file));
}

// The mark: five square sizes, transparent background, a violet-blue gem in
// the middle and a grey frame of six strokes that leave the corners open.
TEST(TrayMark, FiveSizesOfAGemInAnOpenHexagonalFrame) {
  for (const std::uint32_t size : {16u, 20u, 24u, 28u, 32u}) {
    SCOPED_TRACE(size);
    const auto image = tray_mark_image(size);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, size);
    EXPECT_EQ(image->height, size);
    ASSERT_EQ(image->rgba.size(), std::size_t{size} * size * 4);
    auto px = [&](std::uint32_t x, std::uint32_t y) {
      const std::size_t i = (std::size_t{y} * size + x) * 4;
      return std::array<int, 4>{image->rgba[i], image->rgba[i + 1], image->rgba[i + 2],
                                image->rgba[i + 3]};
    };
    for (auto corner : {px(0, 0), px(size - 1, 0), px(0, size - 1), px(size - 1, size - 1)}) {
      EXPECT_EQ(corner[3], 0);
    }
    const auto gem = px(size / 2, size / 2 + size / 8);  // a lower facet, off the centre lines
    EXPECT_EQ(gem[3], 255);
    EXPECT_GT(gem[2], gem[0] + 60) << "violet-blue: blue leads";
    EXPECT_GT(gem[0], gem[1]) << "violet-blue: red above green";
  }
  // At 32 px, on a 32-unit layout: the middle of the upper-right side is
  // grey, its corner at the top is left open.
  const auto mark = tray_mark_image(32);
  auto px32 = [&](std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (std::size_t{y} * 32 + x) * 4;
    return std::array<int, 4>{mark->rgba[i], mark->rgba[i + 1], mark->rgba[i + 2],
                              mark->rgba[i + 3]};
  };
  const auto side = px32(22, 5);
  EXPECT_GT(side[3], 128);
  EXPECT_LT(std::abs(side[0] - side[2]), 40) << "grey";
  EXPECT_EQ(px32(16, 1)[3], 0);
  EXPECT_EQ(px32(15, 1)[3], 0);

  EXPECT_FALSE(tray_mark_image(18));
  EXPECT_FALSE(tray_mark_image(0));
}

}  // namespace
}  // namespace kestrune
