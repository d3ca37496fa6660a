// The compiled-in application context: policy, identity, permission grant and
// the default window icon.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/app_configuration.hpp"
#include "config/frontend_asset_table.hpp"
#include "platform/semver.hpp"

namespace {

// The policy must match this exact text character for character, so any change to the configured
// policy has to be made here as well.
TEST(ContentSecurityPolicy, IsExactlyTheConfiguredText) {
  EXPECT_EQ(kestrune::content_security_policy(),
            "default-src 'none'; "
            "script-src 'self'; "
            "worker-src 'self'; "
            "style-src 'self'; "
            "img-src 'self' data: blob: http://127.0.0.1:*; "
            "media-src 'self' data: blob: http://127.0.0.1:*; "
            "frame-src 'self' http://127.0.0.1:*; "
            "font-src 'self' data: blob:; "
            "connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:*; "
            "base-uri 'none'; "
            "form-action 'self'");
}

TEST(PermissionGrant, TheMainWindowsOwnPagesGetExactlyTheTenBuiltInCommands) {
  const auto grant = kestrune::permission_grant();
  ASSERT_TRUE(grant.ok()) << grant.error();

  const std::vector<std::string> granted = {
      "event:emit",          "event:emit_to",         "event:listen",
      "event:unlisten",      "window:close",          "window:is_maximized",
      "window:minimize",     "window:start_dragging", "window:start_resize_dragging",
      "window:toggle_maximize",
  };
  std::vector<std::string> listed = grant->commands();
  // The test sorts the returned list so that it does not depend on the order commands() returns.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, granted);

  for (const std::string& command : granted) {
    // Each command is allowed only for the label "main" with the last argument true, which the
    // comment below calls local.
    EXPECT_TRUE(grant->allows(command, "main", true)) << command;
    // Local only: the service's own page in the same window gets nothing.
    EXPECT_FALSE(grant->allows(command, "main", false)) << command;
    // These labels differ from "main" in case, in length, by a suffix, or are another name or
    // empty. All of them are refused, so the label must match exactly.
    for (const char* label : {"Main", "main2", "mai", "settings", ""}) {
      EXPECT_FALSE(grant->allows(command, label, true)) << command << " in " << label;
    }
  }
  // Commands outside the ten are refused even for the local main page.
  for (const char* command : {"window:set_title", "window:maximize", "window:show",
                              "window:set_always_on_top", "app:version", "event:emit_all",
                              "opener:open_url", "path:resolve", "webview:print", "desktop_bootstrap_state"}) {
    EXPECT_FALSE(grant->allows(command, "main", true)) << command;
  }
}

TEST(PackageIdentity, NamesTheProductAndParsesItsVersion) {
  const auto package = kestrune::package_info();
  ASSERT_TRUE(package.ok()) << package.error();
  EXPECT_EQ(package->name, "Kestrune");
  // The prerelease and build parts are empty, so to_string prints only the three numbers.
  EXPECT_EQ(package->version, (platform::SemVer{0, 2, 12, "", ""}));
  EXPECT_EQ(package->version.to_string(), "0.2.12");
  EXPECT_EQ(package->authors, "");
  EXPECT_EQ(package->description, "Kestrune native shell for its authenticated local Web workbench");
  EXPECT_EQ(package->package_name, "kestrune-desktop");
}

TEST(AppConfiguration, HoldsTheProgramsIdentityAndBundle) {
  const platform::AppConfig config = kestrune::app_configuration();
  EXPECT_EQ(config.product_name, "Kestrune");
  EXPECT_EQ(config.version, "0.2.12");
  EXPECT_EQ(config.content_security_policy, kestrune::content_security_policy());
  EXPECT_FALSE(config.freeze_prototype);
  EXPECT_FALSE(config.global_api_object);
  EXPECT_EQ(config.bundle_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/64x64.png", "icons/128x128.png",
                                      "icons/128x128@2x.png", "icons/icon.png"}));
  EXPECT_EQ(config.external_binaries,
            (std::vector<std::string>{"binaries/kestrune-web", "binaries/kestrune-bridge"}));
  EXPECT_EQ(config.frontend_dist, "resources/web");

  // Reverse-domain form: at least two dot-separated labels of letters,
  // digits and hyphens, none empty.
  const std::string& id = config.identifier;
  // Two or more dots are required. For example, a.b.c passes and a.b fails.
  EXPECT_GE(std::count(id.begin(), id.end(), '.'), 2) << id;
  // An empty label shows up as a leading dot, a trailing dot or a doubled dot, so these three
  // checks rule it out.
  EXPECT_FALSE(id.starts_with('.') || id.ends_with('.') || id.find("..") != std::string::npos) << id;
  // Upper-case letters fail here, and so do underscores.
  EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  })) << id;

  for (const std::string& icon : config.bundle_icons) {
    // Each listed icon must exist as a regular file under the source tree.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(KESTRUNE_SOURCE_DIR) / icon))
        << icon;
  }
}

TEST(DefaultWindowIcon, Is32By32RgbaDrawnOnATransparentCorner) {
  const platform::Icon icon = kestrune::default_window_icon();
  ASSERT_EQ(icon.width, 32u);
  ASSERT_EQ(icon.height, 32u);
  // 32 × 32 pixels × 4 channels = 4096 bytes.
  ASSERT_EQ(icon.rgba.size(), 4096u);

  auto pixel = [&](std::uint32_t x, std::uint32_t y) {
    // Row-major offset, 4 bytes per pixel. For example, (16, 16) starts at (16 × 32 + 16) × 4 =
    // 2112.
    return icon.rgba.subspan((std::size_t{y} * icon.width + x) * 4, 4);
  };
  // The tile's curved corners stay transparent; its middle is the opaque
  // violet core (blue and red above green, so the channels are in RGBA order).
  EXPECT_EQ(pixel(0, 0)[3], 0);
  EXPECT_EQ(pixel(31, 31)[3], 0);
  const auto centre = pixel(16, 16);
  EXPECT_EQ(centre[3], 255);
  // Index 2 is blue and index 1 is green in RGBA order, so blue must exceed green by more than 60.
  EXPECT_GT(centre[2], centre[1] + 60);
  EXPECT_GT(centre[0], centre[1]);

  std::set<std::uint32_t> colours;
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    // Packs the four channels into one 32-bit value so that distinct colours can be counted in a
    // set.
    colours.insert(std::uint32_t{icon.rgba[i]} << 24 | std::uint32_t{icon.rgba[i + 1]} << 16 |
                   std::uint32_t{icon.rgba[i + 2]} << 8 | icon.rgba[i + 3]);
  }
  EXPECT_GT(colours.size(), 16u);  // a drawing, not a blank or flat square
}

TEST(GeneratedContext, AssemblesConfigurationAssetsIdentityGrantAndIcon) {
  const platform::AppContext context = kestrune::generated_context(kestrune::frontend_asset_table());
  EXPECT_EQ(context.config.product_name, "Kestrune");
  EXPECT_EQ(context.package.version.to_string(), "0.2.12");
  ASSERT_NE(context.assets, nullptr);
  EXPECT_TRUE(context.assets->get("/index.html").has_value());
  ASSERT_TRUE(context.default_window_icon.has_value());
  // Comparing the data pointers checks that the context points at the same constant pixels rather
  // than holding a copy.
  EXPECT_EQ(context.default_window_icon->rgba.data(), kestrune::default_window_icon().rgba.data())
      << "the icon refers to the constant pixels in place";
  EXPECT_TRUE(context.grant.allows("window:toggle_maximize", "main", true));
  // The grant holds exactly as many commands as kGrantedCommands lists.
  EXPECT_EQ(context.grant.commands().size(), kestrune::kGrantedCommands.size());
}

}  // namespace
