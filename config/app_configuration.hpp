// What the program fixes about itself at build time: identity, content
// security policy, bundle resources, the permission grant of the web view's
// built-in commands, the default window icon and the embedded front end.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "config/frontend_asset_table.hpp"
#include "platform/app.hpp"
#include "platform/permission.hpp"
#include "platform/result.hpp"

namespace kestrune {

inline constexpr std::string_view kProductName = "Kestrune";
inline constexpr std::string_view kVersion = "0.2.12";
inline constexpr std::string_view kIdentifier = "app.kestrune.desktop";
inline constexpr std::string_view kPackageName = "kestrune-desktop";
inline constexpr std::string_view kPackageDescription =
    "Kestrune native shell for its authenticated local Web workbench";

// The only window the built-in commands are granted to.
inline constexpr std::string_view kMainWindowLabel = "main";

// The platform's built-in window and event commands the page may call, and no
// others; the program's own commands check their caller themselves.
inline constexpr std::array<std::string_view, 10> kGrantedCommands = {
    "event:emit",
    "event:emit_to",
    "event:listen",
    "event:unlisten",
    "window:close",
    "window:is_maximized",
    "window:minimize",
    "window:start_dragging",
    "window:start_resize_dragging",
    "window:toggle_maximize",
};

// The policy sent with the page: directives joined by "; ", sources by " ".
std::string content_security_policy();

platform::AppConfig app_configuration();

// Fails when the version text is not a semantic version.
platform::Result<platform::PackageInfo> package_info();

// Every granted command for the window "main", from the application's own
// origin only. Fails when the window pattern does not compile.
platform::Result<platform::PermissionGrant> permission_grant();

// 32 x 32 RGBA pixels that stay in the program's constant data.
platform::Icon default_window_icon();

// Builds the application context once at start-up. A version or pattern that
// does not parse is a programming error: the process ends with code 101.
platform::AppContext generated_context(FrontendAssetTable table);

}  // namespace kestrune
