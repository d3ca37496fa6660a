// The constant data of the embedded front end, in the form the build generates
// it (tools/asset_table_generator.cpp) and the asset table reads it in place.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kestrune {

// One file of the front end: its key ("/" and the path relative to the front
// end's directory, "/" separated) and its bytes as one Brotli stream.
struct AssetEntry {
  std::string_view key;
  std::span<const std::uint8_t> compressed;
};

// The files and their exact-match index. The index is an open-addressing table
// whose size is a power of two with at least one empty slot; a slot holds the
// position of an entry plus one (0: empty). A key starts at
// asset_key_hash(key) modulo the size and probes the following slots in turn.
struct AssetMap {
  std::span<const AssetEntry> entries;
  std::span<const std::uint32_t> slots;
};

// The hashes of the inline scripts of one HTML file.
struct PageScriptHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

// FNV-1a, 64 bits: the same function places keys at build time and finds them
// at run time, so it must never change on one side alone.
constexpr std::uint64_t asset_key_hash(std::string_view key) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : key) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

namespace generated {
// Every file of resources/web, sorted by key.
extern const AssetMap kFrontendAssetMap;
// "'sha256-<Base64>'" of every ".js" and ".mjs" file, in ascending byte order.
extern const std::span<const std::string_view> kFrontendScriptHashes;
// One entry per ".html" file.
extern const std::span<const PageScriptHashes> kFrontendPageHashes;
}  // namespace generated

}  // namespace kestrune
