/*
 * Serves the embedded front end from the generated constants. find locates an entry by exact key
 * through the open-addressing slot table, get passes that entry's bytes to unpack_brotli, iterate
 * hands every entry's still-compressed bytes to a visitor, and script_hashes joins the shared
 * script hash list with one page's inline hashes. The table holds only spans over the generated
 * data, so nothing is copied until get builds its answer. frontend_asset_table binds those
 * constants into one table.
 */
#include "config/frontend_asset_table.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <brotli/decode.h>

namespace kestrune {

namespace {

// Size of the output buffer and also of each input slice handed to the decoder.
constexpr std::size_t kWorkingBufferSize = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

std::optional<std::vector<std::uint8_t>> unpack_brotli(std::span<const std::uint8_t> compressed) {
  // Owning the decoder in a unique_ptr destroys it on every one of the function's return paths.
  const std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  // The compressed size is only a first guess; the output is usually larger and the vector grows
  // as needed.
  out.reserve(compressed.size());
  std::array<std::uint8_t, kWorkingBufferSize> output_buffer{};

  std::size_t consumed = 0;
  std::span<const std::uint8_t> chunk;
  const std::uint8_t* next_in = nullptr;
  std::size_t available_in = 0;
  for (;;) {
    // A new slice is taken only once the decoder has used up the previous one; 10,000 input bytes
    // go in as slices of 4,096, 4,096 and 1,808.
    if (available_in == 0 && consumed < compressed.size()) {
      chunk = compressed.subspan(consumed, std::min(kWorkingBufferSize, compressed.size() - consumed));
      consumed += chunk.size();
      next_in = chunk.data();
      available_in = chunk.size();
    }
    std::uint8_t* next_out = output_buffer.data();
    std::size_t available_out = output_buffer.size();
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Bytes from every round are appended before the result is checked, so output produced in a
    // NEEDS_MORE_OUTPUT round is kept.
    const auto produced = static_cast<std::ptrdiff_t>(output_buffer.size() - available_out);
    out.insert(out.end(), output_buffer.begin(), output_buffer.begin() + produced);

    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the value is not what was packed.
        if (available_in != 0 || consumed != compressed.size()) {
          return std::nullopt;
        }
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (consumed == compressed.size()) {
          return std::nullopt;  // truncated
        }
        break;
      // Input may remain; the next round starts again with the whole output buffer free.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

const AssetEntry* FrontendAssetTable::find(std::string_view key) const {
  const auto slots = assets_.slots;
  // The generator always leaves an empty slot in a power-of-two table; any
  // other shape is treated as holding nothing rather than probed forever.
  if (slots.empty() || (slots.size() & (slots.size() - 1)) != 0) {
    return nullptr;
  }
  const std::size_t mask = slots.size() - 1;
  // The mask equals taking the hash modulo the size: with 8 slots the mask is 7, so a hash ending
  // in binary 1101 starts at slot 5.
  std::size_t position = static_cast<std::size_t>(asset_key_hash(key)) & mask;
  // Bounding the probes by the slot count ends the search even if no slot is empty.
  for (std::size_t probes = 0; probes < slots.size(); ++probes) {
    const std::uint32_t slot = slots[position];
    // A slot pointing past the entries is treated as absent rather than used as an index.
    if (slot == 0 || slot > assets_.entries.size()) {
      return nullptr;
    }
    const AssetEntry& entry = assets_.entries[slot - 1];
    if (entry.key == key) {
      return &entry;
    }
    // Wraps from the last slot to the first: with 8 slots, position 7 is followed by 0.
    position = (position + 1) & mask;
  }
  return nullptr;
}

std::optional<std::vector<std::uint8_t>> FrontendAssetTable::get(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (entry == nullptr) {
    return std::nullopt;
  }
  return unpack_brotli(entry->compressed);
}

void FrontendAssetTable::iterate(
    const std::function<void(std::string_view key, std::span<const std::uint8_t> value)>& visit)
    const {
  for (const AssetEntry& entry : assets_.entries) {
    // The visitor receives the Brotli bytes as stored, not the unpacked contents.
    visit(entry.key, entry.compressed);
  }
}

std::vector<std::string_view> FrontendAssetTable::script_hashes(std::string_view html_key) const {
  // The shared list always comes first; a key matching no page yields just that list, and only the
  // first matching page is appended.
  std::vector<std::string_view> hashes(script_hashes_.begin(), script_hashes_.end());
  for (const PageScriptHashes& page : page_hashes_) {
    if (page.page == html_key) {
      hashes.insert(hashes.end(), page.hashes.begin(), page.hashes.end());
      break;
    }
  }
  return hashes;
}

FrontendAssetTable frontend_asset_table() {
  return FrontendAssetTable(generated::kFrontendAssetMap, generated::kFrontendScriptHashes,
                            generated::kFrontendPageHashes);
}

}  // namespace kestrune
