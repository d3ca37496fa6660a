// The appearance file and its application to the window: real files in a
// temporary directory, a recording fake window.
#include "appearance/appearance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "close_preference/temp_dir.hpp"
#include "window_state/fake_window.hpp"

namespace {

namespace fs = std::filesystem;
using kestrune::AppearancePreference;
using kestrune::ResolvedTheme;
using store_test::TempDir;
using window_test::FakeWindow;

// kDarkFile matches the compact form that serialize_saved_appearance writes, so loading it must
// give dark, dark, 1.25 and persisted.
constexpr const char* kFileName = "desktop-appearance.json";
constexpr const char* kDarkFile =
    R"({"appearance":{"preference":"dark","resolved":"dark"},"zoom":1.25})";

// One load case: what the file holds (or no file at all) and the four results
// load_saved_appearance must give. persisted is true whenever the file was accepted, even where
// its zoom was clamped.
struct FileCase {
  std::string name;
  std::optional<std::string> content;  // none: no file
  AppearancePreference preference;
  ResolvedTheme resolved;
  double zoom;
  bool persisted;
};

TEST(AppearanceFile, AcceptedFormsAndEverythingElseGivesTheDefaults) {
  const auto P = AppearancePreference::System;
  const auto L = AppearancePreference::Light;
  const auto D = AppearancePreference::Dark;
  const auto RL = ResolvedTheme::Light;
  const auto RD = ResolvedTheme::Dark;
  // The accepted cases show what the loader takes. Keys may come in any order. Unknown top-level
  // keys are ignored, even when repeated. Zoom is clamped into 0.8..1.5, so 3 gives 1.5 and 0.1
  // gives 0.8. Arrays may stand in for objects, and a one-key object with a null value may stand
  // for an enum. 4096 bytes is the largest size read.
  const std::vector<FileCase> cases = {
      {"missing", std::nullopt, P, RL, 1.0, false},
      {"written form", kDarkFile, D, RD, 1.25, true},
      {"keys in any order, blanks around",
       " \n{\"zoom\": 0.9, \"appearance\": {\"resolved\": \"dark\", \"preference\": \"light\"}}\n",
       L, RD, 0.9, true},
      {"extra top-level key", R"({"v":2,"appearance":{"preference":"dark","resolved":"dark"},"zoom":1})",
       D, RD, 1.0, true},
      {"repeated unknown top-level key",
       R"({"v":1,"v":2,"appearance":{"preference":"dark","resolved":"dark"},"zoom":1})", D, RD,
       1.0, true},
      {"integer zoom clamped", R"({"appearance":{"preference":"light","resolved":"light"},"zoom":3})",
       L, RL, 1.5, true},
      {"small zoom clamped", R"({"appearance":{"preference":"light","resolved":"light"},"zoom":0.1})",
       L, RL, 0.8, true},
      {"array forms", R"([["dark","light"],1.1])", D, RL, 1.1, true},
      {"object with array appearance", R"({"appearance":["light","dark"],"zoom":1.0})", L, RD,
       1.0, true},
      {"enum as object", R"({"appearance":{"preference":{"dark":null},"resolved":{"dark":null}},"zoom":1.2})",
       D, RD, 1.2, true},
      {"4096 bytes", store_test::padded(kDarkFile, 4096), D, RD, 1.25, true},
      // Everything below falls back to system, light, 1.0.
      {"4097 bytes", store_test::padded(kDarkFile, 4097), P, RL, 1.0, false},
      {"extra key inside appearance",
       R"({"appearance":{"preference":"dark","resolved":"dark","x":1},"zoom":1.0})", P, RL, 1.0,
       false},
      {"missing zoom", R"({"appearance":{"preference":"dark","resolved":"dark"}})", P, RL, 1.0,
       false},
      {"missing resolved", R"({"appearance":{"preference":"dark"},"zoom":1.0})", P, RL, 1.0,
       false},
      {"repeated zoom", R"({"appearance":{"preference":"dark","resolved":"dark"},"zoom":1.0,"zoom":1.1})",
       P, RL, 1.0, false},
      {"repeated appearance",
       R"({"appearance":{"preference":"dark","resolved":"dark"},"appearance":{"preference":"dark","resolved":"dark"},"zoom":1.0})",
       P, RL, 1.0, false},
      {"repeated preference",
       R"({"appearance":{"preference":"dark","preference":"dark","resolved":"dark"},"zoom":1.0})",
       P, RL, 1.0, false},
      {"wrong case", R"({"appearance":{"preference":"Dark","resolved":"dark"},"zoom":1.0})", P, RL,
       1.0, false},
      {"blank in text", R"({"appearance":{"preference":" dark","resolved":"dark"},"zoom":1.0})", P,
       RL, 1.0, false},
      {"resolved system", R"({"appearance":{"preference":"dark","resolved":"system"},"zoom":1.0})",
       P, RL, 1.0, false},
      {"enum object not null", R"({"appearance":{"preference":{"dark":1},"resolved":"dark"},"zoom":1})",
       P, RL, 1.0, false},
      {"enum object two keys",
       R"({"appearance":{"preference":{"dark":null,"light":null},"resolved":"dark"},"zoom":1})", P,
       RL, 1.0, false},
      {"zoom as text", R"({"appearance":{"preference":"dark","resolved":"dark"},"zoom":"1.2"})", P,
       RL, 1.0, false},
      {"zoom overflows", R"({"appearance":{"preference":"dark","resolved":"dark"},"zoom":1e400})",
       P, RL, 1.0, false},
      {"short array", R"([["dark","dark"]])", P, RL, 1.0, false},
      {"long array", R"([["dark","dark"],1.0,2])", P, RL, 1.0, false},
      {"trailing garbage", std::string(kDarkFile) + "x", P, RL, 1.0, false},
      {"two values", std::string(kDarkFile) + kDarkFile, P, RL, 1.0, false},
      {"byte-order mark", std::string("\xEF\xBB\xBF") + kDarkFile, P, RL, 1.0, false},
      {"empty", "", P, RL, 1.0, false},
  };
  // Each case gets its own directory, so no case can read a file left by another. With no content
  // the path stays absent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.content) store_test::write_bytes(dir / kFileName, *c.content);
    const auto loaded = kestrune::load_saved_appearance(dir / kFileName);
    EXPECT_EQ(loaded.appearance.preference, c.preference);
    EXPECT_EQ(loaded.appearance.resolved, c.resolved);
    EXPECT_DOUBLE_EQ(loaded.zoom, c.zoom);
    EXPECT_EQ(loaded.persisted, c.persisted);
  }
}

// A symbolic link to a valid file loads as not persisted, and so does a directory at the file's
// path. The loader therefore judges the path itself rather than what a link points to.
TEST(AppearanceFile, OnlyARegularFileIsRead) {
  TempDir dir;
  store_test::write_bytes(dir / "real.json", kDarkFile);
  fs::create_symlink(dir / "real.json", dir / kFileName);
  EXPECT_FALSE(kestrune::load_saved_appearance(dir / kFileName).persisted);
  fs::remove(dir / kFileName);
  fs::create_directory(dir / kFileName);
  EXPECT_FALSE(kestrune::load_saved_appearance(dir / kFileName).persisted);
}

// Zoom always keeps a fractional digit: 1.0 is written as 1.0, not 1, and 1.0005 keeps all its
// digits. The keys come in one fixed order with no blanks between them.
TEST(AppearanceFile, IsWrittenCompactWithAFractionalZoom) {
  EXPECT_EQ(kestrune::serialize_saved_appearance(1.0, AppearancePreference::System,
                                                 ResolvedTheme::Light),
            R"({"appearance":{"preference":"system","resolved":"light"},"zoom":1.0})");
  EXPECT_EQ(kestrune::serialize_saved_appearance(0.8, AppearancePreference::Dark,
                                                 ResolvedTheme::Dark),
            R"({"appearance":{"preference":"dark","resolved":"dark"},"zoom":0.8})");
  EXPECT_EQ(kestrune::serialize_saved_appearance(1.0005, AppearancePreference::Light,
                                                 ResolvedTheme::Dark),
            R"({"appearance":{"preference":"light","resolved":"dark"},"zoom":1.0005})");
}

// Only leading and trailing Unicode white space is cut, including a no-break space, an ideographic
// space, a line separator and a vertical tab. Changed case, an inner blank or a zero-width space
// make the text invalid.
TEST(AppearanceTexts, PageTextsAreTrimmedOfUnicodeWhiteSpaceOnly) {
  using kestrune::parse_appearance_preference_trimmed;
  using kestrune::parse_resolved_theme_trimmed;
  EXPECT_EQ(parse_appearance_preference_trimmed("system"), AppearancePreference::System);
  EXPECT_EQ(parse_appearance_preference_trimmed(" \t light\n"), AppearancePreference::Light);
  // No-break space, ideographic space, line separator.
  EXPECT_EQ(parse_appearance_preference_trimmed("\xC2\xA0" "dark" "\xE3\x80\x80\xE2\x80\xA8"),
            AppearancePreference::Dark);
  EXPECT_EQ(parse_appearance_preference_trimmed("Dark"), std::nullopt);
  EXPECT_EQ(parse_appearance_preference_trimmed("da rk"), std::nullopt);
  // A zero-width space is no white space.
  EXPECT_EQ(parse_appearance_preference_trimmed("\xE2\x80\x8B" "dark"), std::nullopt);
  EXPECT_EQ(parse_appearance_preference_trimmed(""), std::nullopt);
  EXPECT_EQ(parse_resolved_theme_trimmed("\x0B" "dark "), ResolvedTheme::Dark);
  // resolved has no system value, though the preference has one.
  EXPECT_EQ(parse_resolved_theme_trimmed("system"), std::nullopt);
  // Every text form goes through the trimmed parser and back unchanged, so the names written and
  // the names read stay in step.
  for (auto p : {AppearancePreference::System, AppearancePreference::Light,
                 AppearancePreference::Dark}) {
    EXPECT_EQ(parse_appearance_preference_trimmed(kestrune::appearance_preference_text(p)), p);
  }
  for (auto r : {ResolvedTheme::Light, ResolvedTheme::Dark}) {
    EXPECT_EQ(parse_resolved_theme_trimmed(kestrune::resolved_theme_text(r)), r);
  }
}

// System leaves the window theme unset so that the window follows the desktop. Each resolved theme
// maps to one fixed, opaque background colour.
TEST(AppearanceMapping, ThemesAndColours) {
  EXPECT_EQ(kestrune::window_theme_for(AppearancePreference::System), std::nullopt);
  EXPECT_EQ(kestrune::window_theme_for(AppearancePreference::Light), platform::Theme::Light);
  EXPECT_EQ(kestrune::window_theme_for(AppearancePreference::Dark), platform::Theme::Dark);
  EXPECT_EQ(kestrune::background_for_theme(ResolvedTheme::Dark), (platform::Rgba{14, 14, 16, 255}));
  EXPECT_EQ(kestrune::background_for_theme(ResolvedTheme::Light),
            (platform::Rgba{252, 252, 253, 255}));
}

// A tracker as setup leaves it: loaded from the directory's file.
struct Applied {
  // Members initialize in declaration order, so dir must exist before path is built from it.
  TempDir dir;
  fs::path path = dir / kFileName;
  FakeWindow window;
  kestrune::AppearanceTracker tracker;

  explicit Applied(std::optional<std::string> content = std::nullopt) {
    if (content) store_test::write_bytes(path, *content);
    // The tracker starts from what load_saved_appearance read, as at startup. The tests below
    // therefore show how the first request compares with the file.
    tracker = kestrune::new_appearance_tracker(path, kestrune::load_saved_appearance(path));
  }
  void apply(AppearancePreference p, ResolvedTheme r, double zoom) {
    // On failure, ASSERT_TRUE inside this void helper returns only from the helper, not from the
    // calling test.
    ASSERT_TRUE(kestrune::apply_appearance(tracker, window, p, r, zoom).ok());
  }
};

// A request of 2.0 reaches both the web view and the file as 1.5, and a request of 0.5 reaches
// both as 0.8.
TEST(ApplyAppearance, ZoomIsClampedForTheWebViewAndTheFile) {
  Applied a;
  a.apply(AppearancePreference::System, ResolvedTheme::Light, 2.0);
  EXPECT_EQ(a.window.zoom, 1.5);
  EXPECT_EQ(store_test::read_bytes(a.path),
            R"({"appearance":{"preference":"system","resolved":"light"},"zoom":1.5})");
  a.apply(AppearancePreference::System, ResolvedTheme::Light, 0.5);
  EXPECT_EQ(a.window.zoom, 0.8);
  EXPECT_EQ(store_test::read_bytes(a.path),
            R"({"appearance":{"preference":"system","resolved":"light"},"zoom":0.8})");
}

// With no file, even the default values are written. Yet the window gets no call, because the
// tracker's starting state already matches system, light and 1.0.
TEST(ApplyAppearance, TheFirstRequestWritesEvenTheDefaultsButSetsNothing) {
  Applied a;
  a.apply(AppearancePreference::System, ResolvedTheme::Light, 1.0);
  EXPECT_TRUE(a.window.calls.empty());
  EXPECT_EQ(store_test::read_bytes(a.path),
            R"({"appearance":{"preference":"system","resolved":"light"},"zoom":1.0})");
}

// The modification time does not change. This shows the file is not rewritten at all, rather than
// rewritten with the same bytes.
TEST(ApplyAppearance, ARequestEqualToTheFileWritesAndSetsNothing) {
  Applied a(kDarkFile);
  const auto before = fs::last_write_time(a.path);
  a.apply(AppearancePreference::Dark, ResolvedTheme::Dark, 1.25);
  EXPECT_TRUE(a.window.calls.empty());
  EXPECT_EQ(store_test::read_bytes(a.path), kDarkFile);
  EXPECT_EQ(fs::last_write_time(a.path), before);
}

// A file zoom of 3 loads as an applied zoom of 1.5. A request of 1.5 then matches it, so the file
// keeps its raw 3 until some value differs.
TEST(ApplyAppearance, AZoomOutOfRangeInTheFileStaysUntilTheValuesChange) {
  const std::string three = R"({"appearance":{"preference":"light","resolved":"light"},"zoom":3})";
  Applied a(three);
  EXPECT_EQ(a.tracker.applied_zoom, 1.5);
  a.apply(AppearancePreference::Light, ResolvedTheme::Light, 1.5);
  EXPECT_TRUE(a.window.calls.empty());
  EXPECT_EQ(store_test::read_bytes(a.path), three);
}

// A change from 1.0 to 1.0005 is written to the file but is too small to set on the web view,
// whose zoom stays unset. The step to 1.002 is large enough and is set.
TEST(ApplyAppearance, ATinyZoomChangeIsSavedButNotSetOnTheWebView) {
  Applied a(R"({"appearance":{"preference":"light","resolved":"light"},"zoom":1.0})");
  a.apply(AppearancePreference::Light, ResolvedTheme::Light, 1.0005);
  EXPECT_EQ(a.window.zoom, std::nullopt);
  EXPECT_EQ(store_test::read_bytes(a.path),
            R"({"appearance":{"preference":"light","resolved":"light"},"zoom":1.0005})");
  a.apply(AppearancePreference::Light, ResolvedTheme::Light, 1.002);
  EXPECT_EQ(a.window.zoom, 1.002);
}

TEST(ApplyAppearance, ThemeAndBackgroundFollowTheirOwnValues) {
  Applied a(R"({"appearance":{"preference":"light","resolved":"light"},"zoom":1.0})");
  // Light to system: the window follows the desktop again, but the colour
  // behind the page waits for the resolved theme to change.
  a.apply(AppearancePreference::System, ResolvedTheme::Light, 1.0);
  EXPECT_EQ(a.window.calls, std::vector<std::string>{"theme none"});
  // Changing only the resolved theme sets the background alone. Its recorded call and the stored
  // colour both match the dark background.
  a.apply(AppearancePreference::System, ResolvedTheme::Dark, 1.0);
  EXPECT_EQ(a.window.calls, (std::vector<std::string>{"theme none", "background 14"}));
  EXPECT_EQ(a.window.background, kestrune::background_for_theme(ResolvedTheme::Dark));
  a.apply(AppearancePreference::Dark, ResolvedTheme::Dark, 1.0);
  EXPECT_EQ(a.window.theme, std::optional<platform::Theme>(platform::Theme::Dark));
  EXPECT_EQ(store_test::read_bytes(a.path),
            R"({"appearance":{"preference":"dark","resolved":"dark"},"zoom":1.0})");
}

// With every window operation refused, apply still succeeds and the file is written. Because a
// refused value is not treated as applied, the next identical request sends all three again.
TEST(ApplyAppearance, RefusedWindowOperationsAreTriedAgain) {
  Applied a;
  a.window.fail_theme = a.window.fail_background = a.window.fail_zoom = true;
  a.apply(AppearancePreference::Dark, ResolvedTheme::Dark, 1.2);
  // Refusals are not reported, and the file is still saved.
  EXPECT_EQ(store_test::read_bytes(a.path),
            R"({"appearance":{"preference":"dark","resolved":"dark"},"zoom":1.2})");
  a.window.fail_theme = a.window.fail_background = a.window.fail_zoom = false;
  a.window.calls.clear();
  a.apply(AppearancePreference::Dark, ResolvedTheme::Dark, 1.2);
  EXPECT_EQ(a.window.calls,
            (std::vector<std::string>{"theme dark", "background 14", "zoom 1.200000"}));
}

// A directory at the file's path makes the save fail. The error goes to standard error with a
// fixed prefix, and apply still returns ok. saved.persisted stays false, so the same request
// writes again once the directory is removed.
TEST(ApplyAppearance, AFailedSaveIsReportedOnStandardErrorAndTriedAgain) {
  Applied a;
  fs::create_directory(a.path);  // the file's place is taken
  testing::internal::CaptureStderr();
  a.apply(AppearancePreference::Dark, ResolvedTheme::Dark, 1.0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Kestrune Desktop: could not save appearance: destination is not a supported regular "
            "file\n");
  EXPECT_FALSE(a.tracker.saved.persisted);

  fs::remove(a.path);
  testing::internal::CaptureStderr();
  a.apply(AppearancePreference::Dark, ResolvedTheme::Dark, 1.0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(store_test::read_bytes(a.path),
            R"({"appearance":{"preference":"dark","resolved":"dark"},"zoom":1.0})");
  EXPECT_TRUE(a.tracker.saved.persisted);
}

// NaN and both infinities are each refused with the fixed error text. No window call is made and
// no file is created; the existence check does not follow links.
TEST(ApplyAppearance, AZoomThatIsNoNumberChangesNothing) {
  Applied a;
  for (double zoom : {std::numeric_limits<double>::quiet_NaN(),
                      std::numeric_limits<double>::infinity(),
                      -std::numeric_limits<double>::infinity()}) {
    auto applied = kestrune::apply_appearance(a.tracker, a.window, AppearancePreference::Dark,
                                              ResolvedTheme::Dark, zoom);
    ASSERT_FALSE(applied.ok());
    EXPECT_EQ(applied.error(), "无效的界面缩放比例。");
  }
  EXPECT_TRUE(a.window.calls.empty());
  EXPECT_FALSE(store_test::exists_no_follow(a.path));
}

}  // namespace
