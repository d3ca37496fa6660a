// The main window's state as the page sees it ("desktop:window-state").
#pragma once

#include <memory>

#include <chrono>

#include "config/app_configuration.hpp"
#include "platform/app.hpp"
#include "platform/channel.hpp"
#include "platform/window.hpp"

namespace kestrune {

// Sends {"maximized","focused"} to the page, only when the window is "main"
// and shows the application's own page; a failed emit is ignored.
void emit_window_state(const platform::App& app, platform::Window& window, bool maximized,
                       bool focused);

// Reads both values from the window (false where a query fails) and emits them.
void refresh_window_state(const platform::App& app, platform::Window& window);

// A wake-up: the window's size, position or scale may have changed.
struct WindowStateWake {};

// How long the window must stay quiet before its state is sent.
inline constexpr std::chrono::milliseconds kWindowStateDebounce{40};

// Starts the debouncer on a detached thread and returns the sending end of its
// wake-up channel; the thread ends once every sender is gone. Fatal ("failed
// to spawn thread") when the thread cannot start.
platform::Sender<WindowStateWake> start_window_state_debouncer(
    const platform::App& app, std::shared_ptr<platform::Window> main);

// The debouncer's body: after a wake-up, waits until no further one came for
// `quiet` (each wake-up moves the deadline) and then refreshes the window
// state once; returns when the channel is disconnected.
void window_state_event_debouncer(platform::Receiver<WindowStateWake> wakes,
                                  const platform::App& app,
                                  const std::shared_ptr<platform::Window>& main,
                                  std::chrono::milliseconds quiet = kWindowStateDebounce);

}  // namespace kestrune
