// Draws the tray mark at the sizes the tray uses and writes its RGBA pixels as
// constant arrays, so the program carries them in place and reads nothing from
// disk at run time.
//
//   kestrune-tray-mark <output.cpp>
//
// The mark is geometry, not a picture: a violet-blue hexagonal gem inside a
// grey hexagonal frame of six separate strokes, on a transparent background.
// Shapes are laid out on a 32-unit square and sampled 16 x 16 times a pixel,
// so every size is drawn from the same outline and small sizes stay soft
// rather than jagged.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "icons/tray_mark.hpp"
#include "tools/tool_output.hpp"

namespace {

struct Point {
  double x = 0;
  double y = 0;
};

struct Colour {
  double r = 0;
  double g = 0;
  double b = 0;
};

constexpr double kPi = 3.14159265358979323846;
constexpr double kUnits = 32.0;
constexpr Point kCentre{16.0, 16.0};

// Pointy-top hexagon corners, clockwise from the top.
std::array<Point, 6> hexagon(double radius) {
  std::array<Point, 6> corners{};
  for (int i = 0; i < 6; ++i) {
    const double angle = (-90.0 + 60.0 * i) * kPi / 180.0;
    corners[static_cast<std::size_t>(i)] = {kCentre.x + radius * std::cos(angle),
                                            kCentre.y + radius * std::sin(angle)};
  }
  return corners;
}

// Inside the convex polygon whose corners run clockwise (y down).
bool inside_convex(const Point* corners, std::size_t count, Point p) {
  for (std::size_t i = 0; i < count; ++i) {
    const Point a = corners[i];
    const Point b = corners[(i + 1) % count];
    const double cross = (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
    if (cross < 0) return false;
  }
  return true;
}

// Within half the width of the segment a-b, with flat ends.
bool on_stroke(Point a, Point b, double width, Point p) {
  const double dx = b.x - a.x;
  const double dy = b.y - a.y;
  const double length = std::sqrt(dx * dx + dy * dy);
  const double along = ((p.x - a.x) * dx + (p.y - a.y) * dy) / length;
  if (along < 0 || along > length) return false;
  const double across = std::abs((p.x - a.x) * dy - (p.y - a.y) * dx) / length;
  return across <= width / 2;
}

const Colour kFrame{134, 140, 152};   // neutral grey, readable on light and dark panels
const Colour kGem{92, 84, 232};       // violet-blue body
const Colour kGemLight{146, 138, 250};  // the upper facets catch the light
const Colour kGemDeep{64, 52, 188};     // the lower facets are in shade

// The colour of the mark at a point, or none for the background.
bool sample(Point p, Colour& colour) {
  // Frame: six strokes along a hexagon, each stopping short of the corners so
  // the frame reads as separate bars around the gem.
  static const std::array<Point, 6> frame = hexagon(14.2);
  constexpr double kStroke = 2.3;
  constexpr double kGap = 0.16;  // share of each side left open at both ends
  for (std::size_t i = 0; i < 6; ++i) {
    const Point a = frame[i];
    const Point b = frame[(i + 1) % 6];
    const Point from{a.x + (b.x - a.x) * kGap, a.y + (b.y - a.y) * kGap};
    const Point to{b.x + (a.x - b.x) * kGap, b.y + (a.y - b.y) * kGap};
    if (on_stroke(from, to, kStroke, p)) {
      colour = kFrame;
      return true;
    }
  }
  // Gem: a hexagon cut into six facets from its centre.
  static const std::array<Point, 6> gem = hexagon(8.6);
  if (!inside_convex(gem.data(), gem.size(), p)) return false;
  for (std::size_t i = 0; i < 6; ++i) {
    const Point facet[3] = {kCentre, gem[i], gem[(i + 1) % 6]};
    if (inside_convex(facet, 3, p)) {
      // Facets 5 and 0 face up-left and up-right; 2 and 3 face down.
      colour = (i == 5 || i == 0) ? kGemLight : (i == 2 || i == 3) ? kGemDeep : kGem;
      return true;
    }
  }
  colour = kGem;
  return true;
}

std::uint8_t to_byte(double value) {
  return static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0, 255.0));
}

// Straight RGBA: the colour is the average of the covered samples, the alpha
// their share of the pixel.
std::vector<std::uint8_t> draw(std::uint32_t size) {
  constexpr int kSamples = 16;
  std::vector<std::uint8_t> rgba(std::size_t{size} * size * 4, 0);
  const double unit = kUnits / size;
  for (std::uint32_t y = 0; y < size; ++y) {
    for (std::uint32_t x = 0; x < size; ++x) {
      Colour sum;
      int covered = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const Point p{(x + (sx + 0.5) / kSamples) * unit, (y + (sy + 0.5) / kSamples) * unit};
          Colour c;
          if (!sample(p, c)) continue;
          sum.r += c.r;
          sum.g += c.g;
          sum.b += c.b;
          ++covered;
        }
      }
      if (covered == 0) continue;
      std::uint8_t* pixel = rgba.data() + (std::size_t{y} * size + x) * 4;
      pixel[0] = to_byte(sum.r / covered);
      pixel[1] = to_byte(sum.g / covered);
      pixel[2] = to_byte(sum.b / covered);
      pixel[3] = to_byte(255.0 * covered / (kSamples * kSamples));
    }
  }
  return rgba;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kestrune-tray-mark <output.cpp>\n";
    return 2;
  }
  std::ostringstream out;
  out << "// Generated by kestrune-tray-mark (icons/tray_mark_generator.cpp). Do not edit.\n"
         "#include \"icons/tray_mark.hpp\"\n\n"
         "namespace kestrune::generated {\n\nnamespace {\n";
  for (const std::uint32_t size : kestrune::generated::kTrayMarkSizes) {
    const auto rgba = draw(size);
    out << "\nconst std::uint8_t kTrayMark" << size << "[" << rgba.size() << "] = {";
    for (std::size_t i = 0; i < rgba.size(); ++i) {
      out << (i % 16 == 0 ? "\n    " : " ") << static_cast<unsigned>(rgba[i]) << ',';
    }
    out << "\n};\n";
  }
  out << "\n}  // namespace\n\n"
         "std::span<const std::uint8_t> tray_mark_rgba(std::uint32_t size) {\n"
         "  switch (size) {\n";
  for (const std::uint32_t size : kestrune::generated::kTrayMarkSizes) {
    out << "    case " << size << ":\n      return kTrayMark" << size << ";\n";
  }
  out << "    default:\n      return {};\n  }\n}\n\n}  // namespace kestrune::generated\n";

  const auto written = kestrune::tools::write_atomically(argv[1], out.str());
  if (!written.ok()) {
    std::cerr << "kestrune-tray-mark: " << written.error() << '\n';
    return 1;
  }
  return 0;
}
