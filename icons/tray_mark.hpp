// The tray mark's pixels, drawn at build time by icons/tray_mark_generator.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace kestrune::generated {

// The pixel sizes the mark is drawn at, square.
inline constexpr std::array<std::uint32_t, 5> kTrayMarkSizes = {16, 20, 24, 28, 32};

// Straight RGBA, 8 bits a channel, rows from the top: size x size x 4 bytes.
// Empty for a size the mark is not drawn at.
std::span<const std::uint8_t> tray_mark_rgba(std::uint32_t size);

}  // namespace kestrune::generated
