// What the program needs of a tray icon and its menu.
//
// Plain interfaces: the desktop's indicator implementation lives behind them,
// and tests use fakes. Every operation may fail; the message is the tray
// layer's own text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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
  // Whether a desktop shows the icon right now: visible, registered with the
  // desktop's tray and still listed there, a tray host there to draw it, on a
  // connection the bus still holds. An icon nobody can see must not stand in
  // for the window: callers ask this before hiding the window to the tray.
  virtual bool shown() const = 0;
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

// One line of a tray menu, in menu order.
struct TrayMenuEntry {
  enum class Kind { Item, Check, Separator };
  Kind kind = Kind::Item;
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
  bool checked = false;  // check items only
};

// What happened on the icon itself (not its menu).
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Press, Enter, Move, Leave };
  enum class Button { None, Left, Middle, Right };
  Kind kind = Kind::Click;  // Click: the button was released over the icon
  Button button = Button::None;
};

struct TraySpec {
  std::string id;
  RgbaImage image;
  std::string tooltip;
  std::vector<TrayMenuEntry> menu;
  bool menu_on_left_click = false;
  // All three run on the GUI thread.
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
  // TrayIcon::shown() changed: a tray host came, went, or the icon was hidden.
  // Called with the new value, later than the change itself, and only when
  // it differs from the value last given (the icon starts as not shown).
  std::function<void(bool shown)> on_shown_changed;
};

// The built icon and the handles of its menu lines, by id (separators have
// none). Dropping every handle removes the icon.
struct Tray {
  std::shared_ptr<TrayIcon> icon;
  std::map<std::string, std::shared_ptr<TrayMenuItem>> items;
  std::map<std::string, std::shared_ptr<TrayCheckItem>> check_items;
};

class App;
// Builds a visible tray icon with its menu and puts it on the session bus
// (GUI thread). It is shown once a desktop's tray takes it: at once when one
// is there, or whenever one starts later. Fails without a session bus, or
// when the icon cannot be put on it.
Result<Tray> create_tray(const App& app, TraySpec spec);

}  // namespace platform
