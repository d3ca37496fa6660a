// Helpers for the packaging tests: the front end's files read straight from
// resources/web, SHA-256 hash sources computed independently of the build's
// generator, and small asset tables made from chosen contents.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/frontend_asset_table.hpp"

namespace packaging_test {

// Every file under the directory: key ("/" + relative path) -> bytes.
std::map<std::string, std::string> read_web_files(const std::string& root);

// The source tree's front end.
std::string web_dir();

std::string file_text(const std::string& path);

// "'sha256-<Base64>'" of the bytes.
std::string sha256_source(std::string_view bytes);
// Lower-case hex SHA-256.
std::string sha256_hex(std::string_view bytes);

std::string brotli(std::string_view bytes);

std::string as_text(const std::vector<std::uint8_t>& bytes);

// An asset table over contents chosen by a test, laid out as the generator
// lays out the real one. `packed` values are stored as given (for damaged
// streams); `files` are compressed first.
class OwnedAssetTable {
 public:
  struct Options {
    std::map<std::string, std::string> files = {};
    std::map<std::string, std::string> packed = {};
    std::vector<std::string> script_hashes = {};
    std::map<std::string, std::vector<std::string>> page_hashes = {};
  };
  explicit OwnedAssetTable(Options options);
  OwnedAssetTable(const OwnedAssetTable&) = delete;
  OwnedAssetTable& operator=(const OwnedAssetTable&) = delete;

  const kestrune::FrontendAssetTable& table() const { return table_; }
  // True when at least one key does not sit in its home slot.
  bool has_collisions() const { return collisions_; }
  std::size_t slot_count() const { return slots_.size(); }

 private:
  static kestrune::FrontendAssetTable build(OwnedAssetTable& self, Options options);

  std::vector<std::string> keys_;
  std::vector<std::vector<std::uint8_t>> values_;
  std::vector<kestrune::AssetEntry> entries_;
  std::vector<std::uint32_t> slots_;
  std::vector<std::string> script_hashes_;
  std::vector<std::string_view> script_hash_views_;
  std::vector<std::string> page_keys_;
  std::vector<std::vector<std::string>> page_hash_texts_;
  std::vector<std::vector<std::string_view>> page_hash_views_;
  std::vector<kestrune::PageScriptHashes> pages_;
  bool collisions_ = false;
  kestrune::FrontendAssetTable table_;
};

}  // namespace packaging_test
