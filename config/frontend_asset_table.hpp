// The embedded front end as the application origin's asset provider.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "config/frontend_asset_data.hpp"
#include "platform/assets.hpp"

namespace kestrune {

// Refers to constant data in place; only the answer of get() is allocated.
// Read-only, so any thread may use it at the same time.
class FrontendAssetTable final : public platform::AssetProvider {
 public:
  FrontendAssetTable(AssetMap assets, std::span<const std::string_view> script_hashes,
                     std::span<const PageScriptHashes> page_hashes)
      : assets_(assets), script_hashes_(script_hashes), page_hashes_(page_hashes) {}

  // Unpacks the asset under exactly this key, afresh on every call. Nothing
  // when the key is absent or its value is not a complete Brotli stream.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override;
  void iterate(const std::function<void(std::string_view key,
                                        std::span<const std::uint8_t> value)>& visit)
      const override;
  // The whole script hash list, then the inline-script hashes of that page.
  std::vector<std::string_view> script_hashes(std::string_view html_key) const override;

  std::size_t size() const { return assets_.entries.size(); }

 private:
  const AssetEntry* find(std::string_view key) const;

  AssetMap assets_;
  std::span<const std::string_view> script_hashes_;
  std::span<const PageScriptHashes> page_hashes_;
};

// The table of the front end compiled into this program.
FrontendAssetTable frontend_asset_table();

// Unpacks one Brotli stream through 4,096-byte working buffers. Nothing when
// the stream is corrupt, truncated or followed by further bytes.
std::optional<std::vector<std::uint8_t>> unpack_brotli(std::span<const std::uint8_t> compressed);

}  // namespace kestrune
