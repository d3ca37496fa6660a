// The main window's state as the page sees it ("desktop:window-state").
#pragma once

#include <memory>

#include "config/app_configuration.hpp"
#include "platform/app.hpp"
#include "platform/window.hpp"

namespace kestrune {

// Sends {"maximized","focused"} to the page, only when the window is "main"
// and shows the application's own page; a failed emit is ignored.
void emit_window_state(const platform::App& app, platform::Window& window, bool maximized,
                       bool focused);

// Reads both values from the window (false where a query fails) and emits them.
void refresh_window_state(const platform::App& app, platform::Window& window);

}  // namespace kestrune
