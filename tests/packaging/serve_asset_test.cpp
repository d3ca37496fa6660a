// Serving the application origin: request path to asset, the fallbacks to the
// page, content types and the headers of every answer.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/app_configuration.hpp"
#include "config/frontend_asset_table.hpp"
#include "packaging/asset_test_support.hpp"
#include "platform/app.hpp"
#include "platform/assets.hpp"

namespace {

using packaging_test::as_text;
using packaging_test::OwnedAssetTable;

// The policy given to serve_asset for hand-built tables. Script hashes from the table are added to
// its script-src.
constexpr std::string_view kPolicy = "default-src 'none'; script-src 'self'; style-src 'self'";

// Returns the header's value, or nullopt when it is absent. A repeated header name is reported as
// a failure, and the last value wins.
std::optional<std::string> header(const platform::AssetResponse& response, std::string_view name) {
  std::optional<std::string> value;
  for (const auto& [key, text] : response.headers) {
    if (key == name) {
      EXPECT_FALSE(value.has_value()) << "header " << name << " sent twice";
      value = text;
    }
  }
  return value;
}

TEST(ServeAsset, PathsReachTheirAssetOrFallBackToThePage) {
  // "/docs" is both a file and the prefix of "/docs/index.html", and two names hold a space or a
  // "%", so exact matches, fallbacks and decoding can be told apart.
  const OwnedAssetTable owned({.files = {
                                   {"/index.html", "<!doctype html><p>page"},
                                   {"/about.html", "<!doctype html><p>about"},
                                   {"/docs/index.html", "<!doctype html><p>docs"},
                                   {"/docs", "a file named like the folder's route"},
                                   {"/a b.txt", "spaced"},
                                   {"/100%.txt", "percent"},
                                   {"/app.js", "export {};"},
                               }});
  struct Case {
    std::string path;
    std::string served;
  };
  // Example: for "/app.js%2F" the trailing-slash step finds nothing to drop. Decoding then yields
  // "/app.js/", which matches no key, so the page is served.
  const std::vector<Case> cases = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/app.js", "/app.js"},
      {"/app.js/", "/app.js"},  // one trailing "/" is dropped
      {"/app.js//", "/index.html"},  // only one
      {"/about", "/about.html"},
      {"/about/", "/about.html"},
      {"/docs", "/docs"},  // the exact key comes before any fallback
      {"/docs/index.html", "/docs/index.html"},
      {"/settings/general", "/index.html"},  // routes are states of the page
      {"/assets", "/index.html"},
      {"/missing.png", "/index.html"},
      {"/a%20b.txt", "/a b.txt"},
      {"/%61pp.js", "/app.js"},
      {"/100%25.txt", "/100%.txt"},
      {"/100%.txt", "/100%.txt"},  // a "%" without two hex digits stays as it is
      {"/%zz", "/index.html"},
      {"/app.js%2F", "/index.html"},  // decoded after the trailing "/" is dropped
      {"/../index.html", "/index.html"},
  };
  for (const Case& c : cases) {
    const auto response = platform::serve_asset(owned.table(), c.path, kPolicy, "kestrune-app://localhost");
    ASSERT_TRUE(response.has_value()) << c.path;
    EXPECT_EQ(response->key, c.served) << "path \"" << c.path << "\"";
    EXPECT_EQ(response->status, 200) << c.path;
    // The body must equal what the table's get returns for the served key, so a fallback sends
    // that asset's bytes and not the requested path's.
    EXPECT_EQ(as_text(response->body), as_text(*owned.table().get(c.served))) << c.path;
  }
}

TEST(ServeAsset, WithoutAPageNothingIsAnswered) {
  // Without "/index.html", exact keys are still served. Anything that would fall back to the page,
  // "/" included, gets no answer.
  const OwnedAssetTable owned({.files = {{"/app.js", "export {};"}}});
  EXPECT_TRUE(platform::serve_asset(owned.table(), "/app.js", kPolicy, "o").has_value());
  EXPECT_FALSE(platform::serve_asset(owned.table(), "/missing", kPolicy, "o").has_value());
  EXPECT_FALSE(platform::serve_asset(owned.table(), "/", kPolicy, "o").has_value());
}

TEST(ServeAsset, AValueThatDoesNotUnpackIsServedLikeAMissingFile) {
  // "/broken.js" is stored raw, not Brotli-compressed, so unpacking fails and the request is
  // answered with the page.
  const OwnedAssetTable owned({.files = {{"/index.html", "<p>page"}},
                               .packed = {{"/broken.js", "not brotli"}}});
  const auto response = platform::serve_asset(owned.table(), "/broken.js", kPolicy, "o");
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->key, "/index.html");
}

TEST(AssetContentType, SvgByNameThenLeadingBytesThenExtension) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL bytes that a plain C string would cut off.
  const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
  struct Case {
    std::string key;
    std::string bytes;
    std::string type;
  };
  // The precedence is checked case by case. A ".svg" name wins even over PNG bytes. Recognised
  // leading bytes then win over the name, as with "/image.bin". Only then does the extension
  // decide, so "/text.ico" with text bytes is still an icon. "BM" text in a .txt is no bitmap.
  // Unknown names such as "/LICENSE" or a .bcmap get text/html.
  const std::vector<Case> cases = {
      {"/logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "image/svg+xml"},
      {"/odd.svg", png, "image/svg+xml"},  // the name decides for SVG
      {"/image.png", png, "image/png"},
      {"/image.bin", png, "image/png"},  // announced formats win over the name
      {"/photo.jpg", "\xff\xd8\xff\xe0\0\x10JFIF"s, "image/jpeg"},
      {"/anim.gif", "GIF89a\x01\0\x01\0"s, "image/gif"},
      {"/pic.webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"/favicon.ico", "\0\0\x01\0\x01\0\x10\x10"s, "image/vnd.microsoft.icon"},
      {"/pic.bmp", "BM\x36\0\0\0\0\0\0\0\x36\0\0\0"s, "image/bmp"},
      {"/KaTeX_Main.woff", "wOFF\0\x01\0\0"s, "font/woff"},
      {"/KaTeX_Main.woff2", "wOF2\0\x01\0\0"s, "font/woff2"},
      {"/KaTeX_Main.ttf", "\0\x01\0\0\0\x0f\0\x80"s, "font/ttf"},
      {"/FoxitSans.otf", "OTTO\0\x0a\0\x80"s, "font/otf"},
      {"/openjpeg.wasm", "\0asm\x01\0\0\0"s, "application/wasm"},
      {"/guide.pdf", "%PDF-1.7\n"s, "application/pdf"},
      {"/data.gz", "\x1f\x8b\x08\0"s, "application/gzip"},
      {"/bundle.zip", "PK\x03\x04\x14\0"s, "application/zip"},
      {"/app.js", "export const a = 1;\n", "text/javascript"},
      {"/worker.mjs", "self.onmessage = () => {};\n", "text/javascript"},
      {"/index.css", ":root { color: red; }\n", "text/css"},
      {"/index.html", "<!doctype html>\n", "text/html"},
      {"/LICENSE.txt", "MIT License\n", "text/plain"},
      {"/manifest.json", "{\"a\": 1}\n", "application/json"},
      {"/text.ico", "not an icon\n", "image/vnd.microsoft.icon"},
      {"/BMW.txt", "BMW and others\n", "text/plain"},  // "BM" text is no bitmap
      {"/cmaps/Add-H.bcmap", "\xe0\x01\x02 binary of its own"s, "text/html"},
      {"/LICENSE", "Apache License\n", "text/html"},  // any other name: the page's type
      {"/empty.js", "", "text/javascript"},
  };
  for (const Case& c : cases) {
    // A byte view over the case's string, which stays alive through the call.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.bytes.data()),
                                              c.bytes.size());
    EXPECT_EQ(platform::asset_content_type(c.key, bytes), c.type) << c.key;
  }
}

TEST(PolicyWithScriptHashes, HashesJoinScriptSrcAndNothingElseChanges) {
  using Hashes = std::vector<std::string_view>;
  struct Case {
    std::string policy;
    Hashes hashes;
    std::string expected;
  };
  // The cases check these rules. Hashes follow script-src's own sources. No hashes leaves the
  // policy unchanged. Separators are normalised and a trailing ";" is dropped. The directive name
  // matches in any case and keeps its spelling. With only default-src, a new script-src copying
  // its sources is appended. script-src-elem is not taken for script-src.
  const std::vector<Case> cases = {
      {"default-src 'none'; script-src 'self'; style-src 'self'",
       {"'sha256-A='", "'sha256-B='"},
       "default-src 'none'; script-src 'self' 'sha256-A=' 'sha256-B='; style-src 'self'"},
      {"default-src 'none'; script-src 'self'", {}, "default-src 'none'; script-src 'self'"},
      {"script-src 'self';style-src 'self' ;", {"'sha256-A='"},
       "script-src 'self' 'sha256-A='; style-src 'self'"},
      {"default-src 'none'; SCRIPT-SRC 'self'", {"'sha256-A='"},
       "default-src 'none'; SCRIPT-SRC 'self' 'sha256-A='"},
      // Without script-src, default-src governs scripts: its sources are kept.
      {"default-src 'self' data:; img-src *", {"'sha256-A='"},
       "default-src 'self' data:; img-src *; script-src 'self' data: 'sha256-A='"},
      {"script-src-elem 'self'; script-src 'none'", {"'sha256-A='"},
       "script-src-elem 'self'; script-src 'none' 'sha256-A='"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::policy_with_script_hashes(c.policy, c.hashes), c.expected) << c.policy;
  }
}

class ServingTheEmbeddedFrontEnd : public ::testing::Test {
 protected:
  std::optional<platform::AssetResponse> serve(std::string_view path) const {
    return platform::serve_asset(table, path, policy, platform::kAppOrigin);
  }
  // The table embedded at build time and the configured policy, so these tests check what actually
  // ships.
  const kestrune::FrontendAssetTable table = kestrune::frontend_asset_table();
  const std::string policy = kestrune::content_security_policy();
};

TEST_F(ServingTheEmbeddedFrontEnd, ThePageCarriesThePolicyWithEveryScriptHash) {
  std::string expected_policy = policy;
  std::string hashes;
  for (const std::string_view hash : table.script_hashes("/index.html")) {
    hashes += " " + std::string(hash);
  }
  const std::string self_source = "script-src 'self'";
  // The expected policy inserts each of the page's hashes, with a leading space, right after the
  // first "script-src 'self'" in the configured policy.
  expected_policy.insert(expected_policy.find(self_source) + self_source.size(), hashes);

  // The empty path, the root, the page itself, a folder name and a route all resolve to the page.
  for (const char* path : {"/", "", "/index.html", "/assets", "/settings/appearance"}) {
    const auto response = serve(path);
    ASSERT_TRUE(response.has_value()) << path;
    EXPECT_EQ(response->key, "/index.html") << path;
    EXPECT_EQ(response->content_type, "text/html") << path;
    EXPECT_EQ(header(*response, "Content-Security-Policy"), expected_policy) << path;
    EXPECT_EQ(header(*response, "Access-Control-Allow-Origin"), "kestrune-app://localhost")
        << path;
    // Exactly two headers: the policy and the allowed origin.
    EXPECT_EQ(response->headers.size(), 2u) << path;
  }
}

TEST_F(ServingTheEmbeddedFrontEnd, EveryOtherFileIsServedWithItsTypeAndNoPolicy) {
  const auto files = packaging_test::read_web_files(packaging_test::web_dir());
  for (const auto& [key, content] : files) {
    // HTML files are skipped because the page and its policy are checked in the test above.
    if (key.ends_with(".html")) {
      continue;
    }
    const auto response = serve(key);
    ASSERT_TRUE(response.has_value()) << key;
    EXPECT_EQ(response->key, key);
    EXPECT_EQ(as_text(response->body), content) << key;
    // Only .js, .css and .svg keys are given a type here. Any other key is expected to come back
    // with an empty content type.
    const std::string expected_type = key.ends_with(".js")    ? "text/javascript"
                                      : key.ends_with(".css") ? "text/css"
                                      : key.ends_with(".svg") ? "image/svg+xml"
                                                              : "";
    EXPECT_EQ(response->content_type, expected_type) << key;
    // Only documents carry the policy. Scripts, styles and images must not.
    EXPECT_FALSE(header(*response, "Content-Security-Policy").has_value()) << key;
    EXPECT_EQ(header(*response, "Access-Control-Allow-Origin"), "kestrune-app://localhost") << key;
  }
}

// A file that is served as a document for want of a better type gets the
// policy too: nothing on this origin runs scripts outside it.
TEST(ServeAsset, AnythingServedAsHtmlCarriesThePolicy) {
  // "/licenses/LICENSE" has no extension, so it is typed text/html. The table has one script hash
  // and no page hashes.
  const OwnedAssetTable owned({.files = {{"/index.html", "<p>page"},
                                         {"/licenses/LICENSE", "Copyright"}},
                               .script_hashes = {"'sha256-A='"}});
  const auto response = platform::serve_asset(owned.table(), "/licenses/LICENSE", kPolicy, "o");
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->content_type, "text/html");
  // The table's single script hash joins script-src even though no page hashes were given.
  EXPECT_EQ(header(*response, "Content-Security-Policy"),
            "default-src 'none'; script-src 'self' 'sha256-A='; style-src 'self'");
}

}  // namespace
