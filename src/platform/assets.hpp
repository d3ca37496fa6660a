// Embedded web assets and how the application origin serves them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

class App;

class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  virtual void setup(App&) {}
  // The uncompressed bytes of the asset under exactly this key ("/index.html"),
  // or nothing when the key is absent or its value does not unpack.
  virtual std::optional<std::vector<std::uint8_t>> get(std::string_view key) const = 0;
  // Every (key, compressed value) pair in stored order.
  virtual void iterate(
      const std::function<void(std::string_view key, std::span<const std::uint8_t> value)>& visit)
      const = 0;
  // The CSP hash sources ("'sha256-...'") to add to script-src for an HTML key.
  virtual std::vector<std::string_view> script_hashes(std::string_view html_key) const = 0;
};

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::uint8_t> body;
  std::vector<std::pair<std::string, std::string>> headers;  // beyond Content-Type
  std::string key;  // the key that was served
};

// Answers a request of the application origin: path to key, the fallbacks to
// "/index.html", the content type, the policy header on HTML answers (with the
// script hashes added to script-src) and Access-Control-Allow-Origin.
// `path` is the request path as it arrived (percent-encoded, no query or fragment).
// Nothing when even "/index.html" is absent.
std::optional<AssetResponse> serve_asset(const AssetProvider& assets, std::string_view path,
                                         std::string_view content_security_policy,
                                         std::string_view app_origin);

// The content type of an asset: sniffed from its first bytes, else by extension.
std::string asset_content_type(std::string_view key, std::span<const std::uint8_t> bytes);

// The policy with the hash sources appended to its "script-src" directive.
std::string policy_with_script_hashes(std::string_view policy,
                                      const std::vector<std::string_view>& hashes);

}  // namespace platform
