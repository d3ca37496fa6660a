/*
 * Test helpers that read the front end from the source tree, turn SHA-256 digests into policy hash
 * sources or hex, compress with Brotli, and build a small asset table from contents a test
 * chooses. OwnedAssetTable's constructor runs build, which stores each value compressed, places
 * the keys in an open-addressed slot array and returns a table made of views into vectors the
 * object owns. The object must therefore outlive every use of table(), which is why it cannot be
 * copied.
 */
#include "packaging/asset_test_support.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <brotli/encode.h>
#include <glib.h>

namespace fs = std::filesystem;

namespace packaging_test {

std::string web_dir() { return std::string(KESTRUNE_SOURCE_DIR) + "/resources/web"; }

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot open " + path);
  }
  // Binary mode returns the bytes unchanged, NULs and line endings included. The extra parentheses
  // around the first iterator stop the line being read as a function declaration. A file that
  // cannot be opened throws, so callers need no separate existence check.
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::map<std::string, std::string> read_web_files(const std::string& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      // Only regular files get a key, and the map keeps keys sorted. For example,
      // root/assets/x.css becomes "/assets/x.css", always with "/" separators.
      files["/" + entry.path().lexically_relative(root).generic_string()] =
          file_text(entry.path().string());
    }
  }
  return files;
}

namespace {

std::vector<guint8> sha256(std::string_view bytes) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(bytes.data()),
                    static_cast<gssize>(bytes.size()));
  std::vector<guint8> digest(32);
  // length goes in as the buffer size (32 bytes for SHA-256) and comes back as the count written,
  // and the vector is trimmed to that count.
  gsize length = digest.size();
  g_checksum_get_digest(checksum, digest.data(), &length);
  g_checksum_free(checksum);
  digest.resize(length);
  return digest;
}

}  // namespace

std::string sha256_source(std::string_view bytes) {
  const std::vector<guint8> digest = sha256(bytes);
  gchar* base64 = g_base64_encode(digest.data(), digest.size());
  std::string source = "'sha256-" + std::string(base64) + "'";
  g_free(base64);
  return source;
}

std::string sha256_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const guint8 byte : sha256(bytes)) {
    // Example: byte 171 gives kHex[10] and then kHex[11], which is "ab".
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
  }
  return hex;
}

std::string brotli(std::string_view bytes) {
  // size starts as the worst-case output length, and BrotliEncoderCompress overwrites it with the
  // real length, which out is then shrunk to.
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// table_ is the last member declared, so every vector that build fills is already constructed when
// this initializer runs.
OwnedAssetTable::OwnedAssetTable(Options options) : table_(build(*this, std::move(options))) {}

kestrune::FrontendAssetTable OwnedAssetTable::build(OwnedAssetTable& self, Options options) {
  std::map<std::string, std::string> stored;
  for (const auto& [key, content] : options.files) {
    stored[key] = brotli(content);
  }
  // Packed values are applied after the files, so a key given in both keeps its packed bytes.
  for (const auto& [key, packed] : options.packed) {
    stored[key] = packed;
  }
  // All keys and values are stored before any entry is made. Entries view keys_ and values_, and a
  // later push_back could reallocate those vectors under the views.
  for (const auto& [key, value] : stored) {
    self.keys_.push_back(key);
    self.values_.emplace_back(value.begin(), value.end());
  }
  for (std::size_t i = 0; i < self.keys_.size(); ++i) {
    self.entries_.push_back(kestrune::AssetEntry{self.keys_[i], self.values_[i]});
  }

  // The slot count is the smallest power of two at least twice the key count, and never below 1: 7
  // keys give 16 slots, and no keys give 1. Masking with size - 1 then acts as the modulo.
  std::size_t size = 1;
  while (size < self.keys_.size() * 2) {
    size *= 2;
  }
  self.slots_.assign(size, 0);
  // A slot holds index + 1, so 0 marks an empty slot. Probing moves one slot on and wraps through
  // the mask. At most half the slots are ever filled, so a free slot is always found.
  for (std::size_t i = 0; i < self.keys_.size(); ++i) {
    std::size_t position = kestrune::asset_key_hash(self.keys_[i]) & (size - 1);
    while (self.slots_[position] != 0) {
      self.collisions_ = true;
      position = (position + 1) & (size - 1);
    }
    self.slots_[position] = static_cast<std::uint32_t>(i + 1);
  }

  self.script_hashes_ = std::move(options.script_hashes);
  for (const std::string& hash : self.script_hashes_) {
    self.script_hash_views_.push_back(hash);
  }
  for (auto& [page, hashes] : options.page_hashes) {
    self.page_keys_.push_back(page);
    self.page_hash_texts_.push_back(std::move(hashes));
  }
  // The views are built only after page_hash_texts_ is complete, for the same reallocation reason
  // as entries_.
  for (std::size_t i = 0; i < self.page_keys_.size(); ++i) {
    self.page_hash_views_.emplace_back(self.page_hash_texts_[i].begin(),
                                       self.page_hash_texts_[i].end());
  }
  for (std::size_t i = 0; i < self.page_keys_.size(); ++i) {
    self.pages_.push_back(kestrune::PageScriptHashes{self.page_keys_[i], self.page_hash_views_[i]});
  }
  return kestrune::FrontendAssetTable(kestrune::AssetMap{self.entries_, self.slots_},
                                      self.script_hash_views_, self.pages_);
}

}  // namespace packaging_test
