// Building the tray icon with its eight-line menu, and what its menu lines and
// clicks on the icon do.
//
// The menu shows or hides the main window, keeps it above others, chooses what
// closing the window does, and quits. Both handlers run on the GUI thread.
// The icon's state that the rest of the shell changes (the dot, the status
// line, the close checks, the hide to the tray) is the tray module's
// (tray/tray_state.hpp), below the close protocol; the menu acts through the
// close coordinator and the page's events, above them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "close_preference/close_preference.hpp"
#include "platform/app.hpp"
#include "platform/screen_lock.hpp"
#include "platform/tray.hpp"
#include "tray/tray_state.hpp"
#include "window_close/window_close.hpp"

namespace kestrune {

// The ids of the menu lines, in menu order (the separator has none).
inline constexpr std::string_view kTrayIconId = "kestrune-tray";
inline constexpr std::string_view kTrayStatusId = "tray-status";
inline constexpr std::string_view kTrayToggleWindowId = "tray-toggle-window";
inline constexpr std::string_view kTrayAlwaysOnTopId = "tray-always-on-top";
inline constexpr std::string_view kTrayCloseAskId = "tray-close-ask";
inline constexpr std::string_view kTrayCloseToTrayId = "tray-close-to-tray";
inline constexpr std::string_view kTrayCloseQuitId = "tray-close-quit";
inline constexpr std::string_view kTrayQuitId = "tray-quit";

// The compiled-in mark at a pixel size (16, 20, 24, 28 or 32); none for any
// other size.
std::optional<platform::RgbaImage> tray_mark_image(std::uint32_t size);

// How long no desktop may show the icon before a window hidden to the tray
// comes back on its own.
inline constexpr std::chrono::milliseconds kTrayReturnGrace{10000};

// Brings a window hidden to the tray back once no desktop has shown the icon
// for the grace period: a panel that goes away for good must not leave the
// user without a way back, while one that is only briefly away (a panel that
// restarts, another panel taking over the watcher, a screen lock that takes
// the desktop's tray down with it) must not unhide what the user hid. While
// the screen is locked the period does not run out; at the unlock it starts
// afresh. GUI thread only.
class TrayReturn : public std::enable_shared_from_this<TrayReturn> {
 public:
  TrayReturn(platform::App app, std::shared_ptr<WindowClose> window_close,
             std::chrono::milliseconds grace);
  TrayReturn(const TrayReturn&) = delete;
  TrayReturn& operator=(const TrayReturn&) = delete;

  // The desktop started or stopped showing the icon (it starts as not shown).
  void icon_shown_changed(bool shown);
  // The screen was locked or unlocked (it starts as not locked).
  void screen_lock_changed(bool locked);

 private:
  void start_period();
  void end_period();
  void period_ran_out();

  const platform::App app_;
  const std::shared_ptr<WindowClose> window_close_;
  const std::chrono::milliseconds grace_;
  bool shown_ = false;
  bool locked_ = false;
  // The period running now, if any. Ending it takes its timer off the loop:
  // a peer that toggles the lock or the watcher's owner as fast as it can
  // must not leave a timer behind for every period it ends.
  platform::GuiTimer timer_;
};

// What the menu handler holds. The item handles are weak: the tray state owns
// them, and the icon owns this handler.
struct TrayMenuHandler {
  std::shared_ptr<WindowClose> window_close;
  std::shared_ptr<std::atomic<bool>> always_on_top;
  std::weak_ptr<platform::TrayCheckItem> always_on_top_item;
  std::shared_ptr<ClosePreferenceStore> close_store;
  std::weak_ptr<platform::TrayCheckItem> close_ask_item;
  std::weak_ptr<platform::TrayCheckItem> close_tray_item;
  std::weak_ptr<platform::TrayCheckItem> close_quit_item;
  // What brings a window hidden to the tray back, and the screen lock it
  // follows (none where the lock cannot be followed: never locked then).
  std::shared_ptr<TrayReturn> tray_return;
  std::shared_ptr<platform::ScreenLock> screen_lock;
};

// Makes the tray icon from its description; the program uses
// platform::create_tray, tests a fake.
using TrayFactory = std::function<platform::Result<platform::Tray>(platform::TraySpec)>;

// Builds the visible tray icon with the mark at the size for `scale` (the
// primary monitor's), the menu with the close checks from `close_store` (read
// through a poisoned lock too), and its handlers. The icon is made whenever
// there is a session bus; a desktop shows it now or once its tray starts
// (TrayState::tray_icon_shown). When it cannot be made, or any line of the
// menu is missing, the result has no tray icon; nothing is printed. A window
// hidden to the tray comes back once the icon has not been shown for
// `return_grace` outside a locked screen (TrayReturn).
std::shared_ptr<TrayState> build_tray(const platform::App& app,
                                      const std::filesystem::path& private_state,
                                      std::shared_ptr<WindowClose> window_close,
                                      std::shared_ptr<ClosePreferenceStore> close_store,
                                      double scale, const TrayFactory& create = nullptr,
                                      std::chrono::milliseconds return_grace = kTrayReturnGrace);

// A menu line was chosen. Ignored while the program is exiting, and for an
// unknown id.
void on_tray_menu_event(const TrayMenuHandler& handler, const platform::App& app,
                        std::string_view item_id);

// A left click (at release) or a left double click on the icon shows the main
// window; every other event is ignored.
void on_tray_icon_event(const platform::App& app, const platform::TrayIconEvent& event);

}  // namespace kestrune
