// The application origin: a request URL as the web engine hands it over,
// through the host check and the asset lookup with its fallbacks, over a small
// asset set; and a policy text with script hashes added, as the HTML answers
// carry it.
//
// Input: "<request url>\n<content security policy>".
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/app.hpp"
#include "platform/assets.hpp"
#include "platform/url.hpp"

namespace {

// Eight small files kept uncompressed in a std::map, with fixed script hashes, so the origin code
// runs over a known asset set.
class Assets final : public platform::AssetProvider {
 public:
  Assets() {
    add("/index.html", "<!doctype html><title>Kestrune</title>");
    add("/assets/app.js", "console.log(1)");
    add("/assets/app.css", "body{}");
    add("/favicon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    // The explicit length of 16 keeps the embedded NUL bytes, which would otherwise end the string
    // early.
    add("/brand/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    add("/docs/index.html", "<p>docs</p>");
    add("/settings.html", "<p>settings</p>");
    add("/data.json", "{}");
  }
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override {
    const auto found = files_.find(std::string(key));
    if (found == files_.end()) return std::nullopt;
    // Returns a copy of the stored bytes.
    return found->second;
  }
  void iterate(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& visit)
      const override {
    // Visits in std::map order, sorted by key.
    for (const auto& [key, value] : files_) visit(key, value);
  }
  std::vector<std::string_view> script_hashes(std::string_view) const override {
    // The same two hashes for any page.
    return {"'sha256-AAAA'", "'sha256-BBBB'"};
  }

 private:
  void add(const std::string& key, std::string_view bytes) {
    files_[key] = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }
  std::map<std::string, std::vector<std::uint8_t>> files_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once for the whole run.
  static const Assets assets;
  std::string_view rest = fuzz::as_text(data, size);
  const std::string_view request = fuzz::take_field(rest);
  // Everything after the first line break is the policy, further line breaks included.
  const std::string policy(rest);

  // As the scheme handler does: only the application's own host is served.
  const auto url = platform::parse_url(request);
  if (url && url->host == platform::kAppHost) {
    const auto answer = platform::serve_asset(assets, url->path, policy, platform::kAppOrigin);
    // With /index.html present, the fallbacks must leave every path on the application host with
    // some answer.
    fuzz::require(answer.has_value(), "no answer although the page exists");
    fuzz::require(assets.get(answer->key).has_value(), "an answer under a key that names no asset");
    // The body must be exactly the bytes of the asset the answer names, so a fallback cannot pair
    // one key with another file.
    fuzz::require(answer->body == *assets.get(answer->key), "an answer with another asset's bytes");
    bool has_policy = false;
    for (const auto& [name, value] : answer->headers) {
      // Only the policy header may carry the line breaks the input puts into the policy text.
      fuzz::require(value.find('\n') == std::string::npos || name == "Content-Security-Policy",
                    "a header value with a line break");
      if (name == "Content-Security-Policy") has_policy = true;
    }
    // The policy header must appear on HTML answers and on nothing else.
    fuzz::require(has_policy == (answer->content_type == "text/html"),
                  "a document without its policy, or a policy on something else");
  }

  const std::vector<std::string_view> hashes = {"'sha256-AAAA'"};
  // Adding a hash must keep it in the text and must not leave an empty directive behind.
  const std::string with_hashes = platform::policy_with_script_hashes(policy, hashes);
  fuzz::require(with_hashes.find("'sha256-AAAA'") != std::string::npos,
                "a policy without its hash");
  fuzz::require(with_hashes.find(";;") == std::string::npos, "a policy with an empty directive");
  (void)platform::asset_content_type(
      policy, std::span(reinterpret_cast<const std::uint8_t*>(policy.data()), policy.size()));
  return 0;
}
