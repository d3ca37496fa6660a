// The default window icon's pixels, decoded from icons/32x32.png at build time
// (tools/icon_rgba_generator.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrune::generated {

inline constexpr std::uint32_t kWindowIconSize = 32;
inline constexpr std::size_t kWindowIconBytes = std::size_t{kWindowIconSize} * kWindowIconSize * 4;

// Red, green, blue, alpha, 8 bits each, rows from the top.
extern const std::uint8_t kWindowIconRgba[kWindowIconBytes];

}  // namespace kestrune::generated
