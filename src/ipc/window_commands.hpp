// The "kestrune_window_" commands: the page's own window controls.
//
// After the caller check (whose Chinese text they answer unchanged) they
// answer failures in English: the action, ": " and the window layer's text.
#pragma once

#include "ipc/desktop_commands.hpp"
#include "platform/result.hpp"

namespace kestrune {

platform::Result<void> kestrune_window_minimize(const CommandCaller& caller);
// The maximized state after the change; the page is told it at once.
platform::Result<bool> kestrune_window_toggle_maximize(const CommandCaller& caller);
// Raises the window's close request, which the close protocol handles as a
// close by the window manager.
platform::Result<void> kestrune_window_close(const CommandCaller& caller);
platform::Result<void> kestrune_window_start_dragging(const CommandCaller& caller);
platform::Result<bool> kestrune_window_is_maximized(const CommandCaller& caller);

}  // namespace kestrune
