// The tray icon's state: the handles of the icon and of the menu items the
// program changes later, the plain icon and the dot drawn on it, the status
// line, and the one-time marker of the first hide to the tray.
//
// Every operation first checks for the tray icon and does nothing without
// one (smoke mode, or a tray that could not be built).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "close_preference/close_preference.hpp"
#include "common/poison_mutex.hpp"
#include "platform/app.hpp"
#include "platform/tray.hpp"
#include "platform/window.hpp"

namespace kestrune {

// The dot drawn onto the icon.
enum class TrayBadge { Idle = 0, Running = 1, Attention = 2 };

// Name of the marker file in the private-state directory: present once the
// window was first hidden to the tray. Holds "1\n"; never read.
inline constexpr std::string_view kTrayHintFile = "desktop-tray-hint-shown";
inline constexpr std::string_view kTrayIdleStatus = "Kestrune · 空闲";

// The plain tray mark at a pixel size (16, 20, 24, 28 or 32); none when the
// size is not available.
using TrayImageProvider = std::function<std::optional<platform::RgbaImage>(std::uint32_t size)>;

// The handles of a built tray. The toggle, separator and quit items are not
// kept: their events are told apart by id.
struct TrayHandles {
  std::shared_ptr<platform::TrayIcon> tray;
  std::shared_ptr<platform::TrayMenuItem> status_item;
  std::shared_ptr<platform::TrayCheckItem> always_on_top_item;
  std::shared_ptr<platform::TrayCheckItem> close_ask_item;
  std::shared_ptr<platform::TrayCheckItem> close_tray_item;
  std::shared_ptr<platform::TrayCheckItem> close_quit_item;
};

class TrayState {
 public:
  // Without a tray icon: the hint counts as shown, so nothing is ever written.
  explicit TrayState(std::filesystem::path hint_path);
  // With the built tray (a null `handles.tray` means none). `hint_shown` is
  // whether the marker at `hint_path` exists now, following links.
  // `base_icon` is the plain icon the tray shows; `images` gives the mark at
  // the other sizes when the display scale changes.
  TrayState(TrayHandles handles, platform::RgbaImage base_icon, TrayImageProvider images,
            std::filesystem::path hint_path);
  TrayState(const TrayState&) = delete;
  TrayState& operator=(const TrayState&) = delete;

  bool has_tray_icon() const { return tray != nullptr; }
  // A desktop draws the icon right now. Only then may the window hide to the
  // tray: an icon no tray host shows would leave the user no way back.
  bool tray_icon_shown() const { return tray != nullptr && tray->shown(); }

  // Null when there is no tray icon; the item handles then mean nothing.
  const std::shared_ptr<platform::TrayIcon> tray;
  const std::shared_ptr<platform::TrayMenuItem> status_item;
  const std::shared_ptr<platform::TrayCheckItem> always_on_top_item;
  const std::shared_ptr<platform::TrayCheckItem> close_ask_item;
  const std::shared_ptr<platform::TrayCheckItem> close_tray_item;
  const std::shared_ptr<platform::TrayCheckItem> close_quit_item;

  // Guards the three fields below it. Platform calls for the dot and the
  // status line run under it.
  PoisonMutex mutex;
  platform::RgbaImage base_icon;  // the plain icon at the size in use
  std::optional<std::string> status_text{std::string(kTrayIdleStatus)};
  TrayBadge badge = TrayBadge::Idle;

  const std::filesystem::path hint_path;
  // Whether the window stays above others; shared with the menu handler.
  const std::shared_ptr<std::atomic<bool>> always_on_top;
  // The marker existed at start or was written since; only goes to true.
  std::atomic<bool> hint_shown;

  const TrayImageProvider images;
};

// A tray state without a tray icon (smoke mode).
std::shared_ptr<TrayState> new_tray_hint(const std::filesystem::path& private_state);

// Checks the close item of `behavior` and unchecks the two others. Failures
// are ignored.
void sync_close_behavior_checks(TrayState& state, CloseBehavior behavior);

// The mark's pixel size for a display scale: 16, 20, 24, 28 or 32.
std::uint32_t tray_icon_size_for_scale(double scale);

// Swaps the icon for the mark at the size of `scale`, with the current dot.
// Nothing on a poisoned lock, when the size is unchanged or not available, or
// when the tray refuses the image (the old icon stays).
void refresh_tray_icon_for_scale(TrayState& state, double scale);

// Hides the window; at the first hide ever, writes the marker file (failures
// ignored). Without a tray icon, nothing.
void hide_to_tray(TrayState& state, platform::Window& window);

// A copy of `base` with the badge's dot drawn in the bottom-right corner and a
// transparent ring around it; `Idle` returns the copy unchanged.
platform::RgbaImage render_tray_badge(const platform::RgbaImage& base, TrayBadge badge);

}  // namespace kestrune
