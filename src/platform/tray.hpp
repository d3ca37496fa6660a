// What the program needs of a tray icon and its menu.
//
// Plain interfaces: the desktop's indicator implementation lives behind them,
// and tests use fakes. Every operation may fail; the message is the tray
// layer's own text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace platform {

// Straight (not premultiplied) RGBA, 8 bits a channel, rows from the top;
// `rgba` holds exactly width x height x 4 bytes.
struct RgbaImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual Result<void> set_image(const RgbaImage& image) = 0;
  virtual Result<void> set_tooltip(const std::string& text) = 0;
  virtual Result<void> set_visible(bool visible) = 0;
};

class TrayMenuItem {
 public:
  virtual ~TrayMenuItem() = default;
  virtual Result<void> set_text(const std::string& text) = 0;
};

class TrayCheckItem {
 public:
  virtual ~TrayCheckItem() = default;
  virtual Result<void> set_text(const std::string& text) = 0;
  virtual Result<void> set_checked(bool checked) = 0;
  virtual Result<bool> is_checked() const = 0;
};

}  // namespace platform
