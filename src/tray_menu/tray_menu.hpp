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
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "close_preference/close_preference.hpp"
#include "platform/app.hpp"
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
};

// Makes the tray icon from its description; the program uses
// platform::create_tray, tests a fake.
using TrayFactory = std::function<platform::Result<platform::Tray>(platform::TraySpec)>;

// Builds the visible tray icon with the mark at the size for `scale` (the
// primary monitor's), the menu with the close checks from `close_store` (read
// through a poisoned lock too), and its handlers. The icon is made whenever
// there is a session bus; a desktop shows it now or once its tray starts
// (TrayState::tray_icon_shown). When it cannot be made, or any line of the
// menu is missing, the result has no tray icon; nothing is printed.
std::shared_ptr<TrayState> build_tray(const platform::App& app,
                                      const std::filesystem::path& private_state,
                                      std::shared_ptr<WindowClose> window_close,
                                      std::shared_ptr<ClosePreferenceStore> close_store,
                                      double scale, const TrayFactory& create = nullptr);

// A menu line was chosen. Ignored while the program is exiting, and for an
// unknown id.
void on_tray_menu_event(const TrayMenuHandler& handler, const platform::App& app,
                        std::string_view item_id);

// A left click (at release) or a left double click on the icon shows the main
// window; every other event is ignored.
void on_tray_icon_event(const platform::App& app, const platform::TrayIconEvent& event);

// The desktop started or stopped showing the icon. When it stops while the
// main window is hidden to the tray, the window is shown: nothing else could
// bring it back. Nothing while the program is exiting.
void on_tray_shown_changed(const platform::App& app, const WindowClose& window_close, bool shown);

}  // namespace kestrune
