/*
 * Builds what the program fixes about itself at build time and gathers it into one application
 * context. A fixed directive table is joined into the content security policy string, which goes
 * into the application configuration. The package description, from the parsed version, and the
 * permission grant, from the command list, can each fail. generated_context calls these pieces
 * once and ends the process through platform::fatal when either of those two fails.
 */
#include "config/app_configuration.hpp"

#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "config/window_icon_data.hpp"
#include "platform/semver.hpp"
#include "platform/thread.hpp"

namespace kestrune {

namespace {

// Images, media and frames may come from the local service on any loopback port.
constexpr std::string_view kLoopbackSource = "http://127.0.0.1:*";

// One policy directive: its name and its sources, in the order they are written out.
struct Directive {
  std::string_view name;
  std::vector<std::string_view> sources;
};

// The order of this list is the order of the directives in the policy text.
std::vector<Directive> policy_directives() {
  const std::string_view ipc_http = "http://ipc.localhost";
  return {
      {"default-src", {"'none'"}},
      {"script-src", {"'self'"}},
      {"worker-src", {"'self'"}},
      {"style-src", {"'self'"}},
      {"img-src", {"'self'", "data:", "blob:", kLoopbackSource}},
      {"media-src", {"'self'", "data:", "blob:", kLoopbackSource}},
      {"frame-src", {"'self'", kLoopbackSource}},
      {"font-src", {"'self'", "data:", "blob:"}},
      {"connect-src", {"'self'", "ipc:", ipc_http, kLoopbackSource}},
      {"base-uri", {"'none'"}},
      {"form-action", {"'self'"}},
  };
}

}  // namespace

// Adds "; " only before the second and later directives, and a space before each source. The first
// two entries give "default-src 'none'; script-src 'self'".
std::string content_security_policy() {
  std::string policy;
  for (const Directive& directive : policy_directives()) {
    if (!policy.empty()) {
      policy += "; ";
    }
    policy += directive.name;
    for (const std::string_view source : directive.sources) {
      policy += ' ';
      policy += source;
    }
  }
  return policy;
}

platform::AppConfig app_configuration() {
  platform::AppConfig config;
  config.product_name = kProductName;
  config.version = kVersion;
  config.identifier = kIdentifier;
  config.content_security_policy = content_security_policy();
  config.freeze_prototype = false;
  config.global_api_object = false;
  config.bundle_icons = {"icons/32x32.png", "icons/64x64.png", "icons/128x128.png",
                         "icons/128x128@2x.png", "icons/icon.png"};
  config.external_binaries = {"binaries/kestrune-web", "binaries/kestrune-bridge"};
  config.frontend_dist = "resources/web";
  return config;
}

// An invalid version text fails here, before any package field is set.
platform::Result<platform::PackageInfo> package_info() {
  auto version = platform::parse_semver(kVersion);
  if (!version) {
    return platform::fail("invalid package version \"" + std::string(kVersion) +
                          "\": " + version.error());
  }
  platform::PackageInfo package;
  package.name = kProductName;
  package.version = std::move(version).value();
  package.authors = "";
  package.description = kPackageDescription;
  package.package_name = kPackageName;
  return package;
}

platform::Result<platform::PermissionGrant> permission_grant() {
  platform::PermissionGrant grant;
  // Each command gets exactly one grant: the window "main", reachable only from the local context.
  for (const std::string_view command : kGrantedCommands) {
    // The pattern is compiled again for every command. If it fails, the first command already
    // returns the failure, so no partial grant comes back.
    auto pattern = platform::WindowPattern::compile(kMainWindowLabel);
    if (!pattern) {
      return platform::fail("invalid window pattern \"" + std::string(kMainWindowLabel) +
                            "\": " + pattern.error());
    }
    std::vector<platform::CommandGrant> grants;
    grants.push_back(
        platform::CommandGrant{std::move(pattern).value(), platform::ExecutionContext::Local});
    grant.grant(std::string(command), std::move(grants));
  }
  return grant;
}

platform::Icon default_window_icon() {
  // Square icon: the same generated size serves as both width and height, over the embedded RGBA
  // bytes.
  return platform::Icon{std::span<const std::uint8_t>(generated::kWindowIconRgba),
                        generated::kWindowIconSize, generated::kWindowIconSize};
}

platform::AppContext generated_context(FrontendAssetTable table) {
  platform::AppContext context;
  context.config = app_configuration();
  // The asset table is moved into shared, read-only ownership.
  context.assets = std::make_shared<const FrontendAssetTable>(std::move(table));

  auto package = package_info();
  if (!package) {
    platform::fatal(package.error());
  }
  context.package = std::move(package).value();

  auto grant = permission_grant();
  if (!grant) {
    platform::fatal(grant.error());
  }
  context.grant = std::move(grant).value();

  context.default_window_icon = default_window_icon();
  return context;
}

}  // namespace kestrune
