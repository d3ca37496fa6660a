// The "kestrune_window_" commands: the page's own window controls.
//
// After the caller check (whose Chinese text they answer unchanged) they
// answer failures in English: the action, ": " and the window layer's text.
#pragma once

#include <chrono>
#include <functional>

#include "ipc/desktop_commands.hpp"
#include "platform/result.hpp"

namespace kestrune {

platform::Result<void> kestrune_window_minimize(const CommandCaller& caller);
// How long the toggle waits for the window manager to carry out its request.
inline constexpr std::chrono::milliseconds kMaximizeSettleBound{2000};

// Answers the maximized state that the change brings about. A window manager
// carries out the request some time later, so the answer waits (without
// blocking) until the window has that state, or for kMaximizeSettleBound and
// then answers the state the window has by then (the request was not carried
// out: there is no window manager, or it refused). The page is sent
// "desktop:window-state" with the same state at the same time. `answer` is
// called exactly once, on the GUI thread, possibly after this has returned.
void kestrune_window_toggle_maximize(const CommandCaller& caller,
                                     std::function<void(platform::Result<bool>)> answer);
// Raises the window's close request, which the close protocol handles as a
// close by the window manager.
platform::Result<void> kestrune_window_close(const CommandCaller& caller);
platform::Result<void> kestrune_window_start_dragging(const CommandCaller& caller);
platform::Result<bool> kestrune_window_is_maximized(const CommandCaller& caller);

}  // namespace kestrune
