// The one handler of the main window's events: it routes each event, in a
// fixed order, to the window-state event for the page, the geometry file, the
// close protocol and the tray icon, and decides nothing itself.
#pragma once

#include <memory>
#include <optional>

#include "platform/app.hpp"
#include "platform/channel.hpp"
#include "platform/window.hpp"
#include "window_state/window_state_event.hpp"

namespace kestrune {

class DragDropState;
class TrayState;
class WindowClose;
class WindowStateStore;

// What the handler carries, fixed when it is installed.
struct WindowEventRouting {
  platform::App app;
  // Weak: the window holds the handler, and the handler must not keep the
  // window alive.
  std::weak_ptr<platform::Window> window;
  // None in smoke mode.
  std::optional<platform::Sender<WindowStateWake>> debouncer;
  std::shared_ptr<WindowClose> window_close;
  // Always present; without an icon in smoke mode.
  std::shared_ptr<TrayState> tray;
  // Null in smoke mode.
  std::shared_ptr<WindowStateStore> window_state_store;
  // Null in smoke mode: drag events then reach only the geometry.
  std::shared_ptr<DragDropState> drop_state = nullptr;
};

// Runs on the GUI thread, once per event of the main window. Every close
// request is vetoed here before the close protocol decides what follows.
void on_window_event(const WindowEventRouting& routing, const platform::WindowEvent& event);

}  // namespace kestrune
