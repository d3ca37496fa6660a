// The embedded front end: what the table holds, how it unpacks, and the
// script hashes that the page's policy admits.

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/frontend_asset_table.hpp"
#include "packaging/asset_test_support.hpp"

namespace {

using packaging_test::as_text;
using packaging_test::OwnedAssetTable;

// Only the .js and .mjs suffixes count as scripts. Files such as .css or .html do not.
bool is_script(const std::string& key) {
  return key.ends_with(".js") || key.ends_with(".mjs");
}

// Compares the compiled-in table with the files in the web directory. The files are read into a
// std::map, so they are ordered by key.
class EmbeddedFrontEnd : public ::testing::Test {
 protected:
  const kestrune::FrontendAssetTable table = kestrune::frontend_asset_table();
  const std::map<std::string, std::string> files =
      packaging_test::read_web_files(packaging_test::web_dir());
};

TEST_F(EmbeddedFrontEnd, EveryFileOfTheFrontEndIsStoredOnceInKeyOrderAndUnpacksToItsBytes) {
  ASSERT_FALSE(files.empty());
  std::vector<std::string> keys;
  // iterate visits the entries in table order. Each entry must be non-empty.
  table.iterate([&](std::string_view key, std::span<const std::uint8_t> value) {
    keys.emplace_back(key);
    EXPECT_FALSE(value.empty()) << key;
  });
  std::vector<std::string> expected;
  for (const auto& [key, content] : files) {
    expected.push_back(key);
  }
  EXPECT_EQ(keys, expected);  // the directory walk is sorted, and so is the table
  EXPECT_EQ(table.size(), files.size());

  for (const auto& [key, content] : files) {
    // get unpacks the stored value, and its bytes must equal the file on disk.
    const auto unpacked = table.get(key);
    ASSERT_TRUE(unpacked.has_value()) << key;
    EXPECT_EQ(as_text(*unpacked), content) << key;
  }
}

TEST_F(EmbeddedFrontEnd, KeysMatchExactly) {
  struct Case {
    std::string key;
    bool present;
  };
  // Keys are matched byte for byte. There is no adding of a leading slash, case folding, trimming
  // of a slash or directory lookup.
  const std::vector<Case> cases = {
      {"/index.html", true},
      {"/boot-theme.js", true},
      {"/brand/kestrune-mark.svg", true},
      {"/brand/kestrune-mark-dark.svg", true},
      {"/favicon.svg", true},
      {"index.html", false},  // the protocol adds the "/", the table does not
      {"/INDEX.HTML", false},
      {"/index.html/", false},
      {"//index.html", false},
      {"/assets", false},
      {"/assets/", false},
      {"/", false},
      {"", false},
      {"/missing.js", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(table.get(c.key).has_value(), c.present) << "key \"" << c.key << "\"";
  }
}

TEST_F(EmbeddedFrontEnd, ScriptHashesAreTheSortedHashesOfEveryScriptFile) {
  std::vector<std::string> expected;
  for (const auto& [key, content] : files) {
    if (is_script(key)) {
      // Hashes each script file's contents. The list is then sorted, because script_hashes is
      // expected in sorted order.
      expected.push_back(packaging_test::sha256_source(content));
    }
  }
  std::sort(expected.begin(), expected.end());
  ASSERT_FALSE(expected.empty());

  const std::vector<std::string_view> hashes = table.script_hashes("/index.html");
  EXPECT_EQ(std::vector<std::string>(hashes.begin(), hashes.end()), expected);

  for (const std::string_view hash : hashes) {
    // 53 characters: "'sha256-" (8), 44 base64 characters for 32 bytes ending in '=', and the
    // closing quote (1).
    EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("='") && hash.size() == 53) << hash;
  }
  const std::set<std::string_view> listed(hashes.begin(), hashes.end());
  EXPECT_TRUE(listed.contains(packaging_test::sha256_source(files.at("/boot-theme.js"))));
  for (const auto& [key, content] : files) {
    if (key.ends_with(".css") || key.ends_with(".html")) {
      // Style and page contents must not appear among the admitted hashes.
      EXPECT_FALSE(listed.contains(packaging_test::sha256_source(content))) << key;
    }
  }
  // The page has no inline script, so no other key adds or loses anything.
  EXPECT_EQ(table.script_hashes("/nowhere.html"), hashes);
}

TEST(AssetTableScriptHashes, ThePageListFollowsTheWholeListForItsOwnKeyOnly) {
  const OwnedAssetTable owned({.files = {{"/index.html", "<p>"}, {"/a.html", "<p>"}},
                               .script_hashes = {"'sha256-A='", "'sha256-B='"},
                               .page_hashes = {{"/a.html", {"'sha256-inline='"}},
                                               {"/index.html", {}}}});
  using Hashes = std::vector<std::string_view>;
  // A page's own hashes are appended after the whole list. A page with an empty extra list, or
  // with a key that has no entry, gets the whole list unchanged.
  EXPECT_EQ(owned.table().script_hashes("/a.html"),
            (Hashes{"'sha256-A='", "'sha256-B='", "'sha256-inline='"}));
  EXPECT_EQ(owned.table().script_hashes("/index.html"), (Hashes{"'sha256-A='", "'sha256-B='"}));
  EXPECT_EQ(owned.table().script_hashes("/b.html"), (Hashes{"'sha256-A='", "'sha256-B='"}));
}

// A fixed seed makes the bytes the same on every run, so failures can be reproduced.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string out(size, '\0');
  for (char& c : out) {
    c = static_cast<char>(byte(generator));
  }
  return out;
}

// The line numbers cycle through 97 values, so the text compresses well. resize may cut inside a
// three-byte character, which the round trip handles as plain bytes.
std::string repetitive_text(std::size_t size) {
  std::string out;
  for (std::size_t i = 0; out.size() < size; ++i) {
    out += "line " + std::to_string(i % 97) + ": 正在打开工作台\n";
  }
  out.resize(size);
  return out;
}

TEST(AssetTableUnpacking, ValuesOfEverySizeRoundTrip) {
  struct Case {
    const char* name;
    std::string content;
  };
  // Random bytes do not compress, so both the packed and the unpacked side
  // span many 4,096-byte working buffers; the text grows far past its packed size.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"one byte", "x"},
      {"exactly one buffer", random_bytes(4096, 1)},
      {"large incompressible", random_bytes(200'000, 2)},
      {"large repetitive", repetitive_text(1'000'000)},
  };
  std::map<std::string, std::string> files;
  for (const Case& c : cases) {
    files[std::string("/") + c.name] = c.content;
  }
  const OwnedAssetTable owned({.files = files});
  // This confirms that the packed form of the 200,000 random bytes is larger than one 4096-byte
  // buffer, so the packed input really spans several buffers.
  ASSERT_GT(packaging_test::brotli(cases[3].content).size(), 4096u);
  for (const Case& c : cases) {
    const auto unpacked = owned.table().get(std::string("/") + c.name);
    ASSERT_TRUE(unpacked.has_value()) << c.name;
    EXPECT_EQ(unpacked->size(), c.content.size()) << c.name;
    EXPECT_TRUE(as_text(*unpacked) == c.content) << c.name;
    // Nothing is cached: a second get unpacks the same bytes again.
    EXPECT_EQ(owned.table().get(std::string("/") + c.name), unpacked) << c.name;
  }
}

TEST(AssetTableUnpacking, AValueThatDoesNotUnpackIsAbsent) {
  const std::string good = packaging_test::brotli(random_bytes(20'000, 3));
  // Values go in already packed. This lets the test store empty, invalid, cut-short and over-long
  // streams, and each of these must read as absent.
  const OwnedAssetTable owned({.packed = {
                                   {"/good", good},
                                   {"/empty", ""},
                                   {"/garbage", "not a brotli stream at all"},
                                   {"/truncated", good.substr(0, good.size() - 10)},
                                   {"/trailing", good + "extra"},
                               }});
  EXPECT_TRUE(owned.table().get("/good").has_value());
  for (const char* key : {"/empty", "/garbage", "/truncated", "/trailing"}) {
    EXPECT_FALSE(owned.table().get(key).has_value()) << key;
  }
}

TEST(AssetTableIndex, EveryKeyIsFoundPastCollisionsAndNoOtherKeyAnswersForIt) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 300; ++i) {
    files["/pdfjs/cmaps/" + std::to_string(i) + ".bcmap"] = "content " + std::to_string(i);
  }
  const OwnedAssetTable owned({.files = files});
  // With 300 keys at least one index collision happens, so the lookups below have to step past the
  // keys that collide with them.
  ASSERT_TRUE(owned.has_collisions());
  for (const auto& [key, content] : files) {
    const auto unpacked = owned.table().get(key);
    ASSERT_TRUE(unpacked.has_value()) << key;
    EXPECT_EQ(as_text(*unpacked), content) << key;
  }
  // 600 keys that were never stored must all miss, even though they share the same prefix and
  // suffix.
  for (int i = 300; i < 900; ++i) {
    const std::string key = "/pdfjs/cmaps/" + std::to_string(i) + ".bcmap";
    EXPECT_FALSE(owned.table().get(key).has_value()) << key;
  }
}

TEST(AssetTableIndex, AnEmptyTableFindsNothing) {
  // Default options give a table with no files.
  const OwnedAssetTable owned(OwnedAssetTable::Options{});
  EXPECT_FALSE(owned.table().get("/index.html").has_value());
  int visited = 0;
  owned.table().iterate([&](std::string_view, std::span<const std::uint8_t>) { ++visited; });
  EXPECT_EQ(visited, 0);
}

}  // namespace
