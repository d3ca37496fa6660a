#include "window_state/window_state_event.hpp"

#include "main/webview_policy.hpp"

namespace kestrune {

void emit_window_state(const platform::App& app, platform::Window& window, bool maximized,
                       bool focused) {
  if (window.label() != kMainWindowLabel) return;
  auto url = window.url();
  if (!url.ok() || !is_app_url(url.value())) return;
  platform::Json payload;
  payload["maximized"] = maximized;
  payload["focused"] = focused;
  (void)app.emit("desktop:window-state", payload);
}

void refresh_window_state(const platform::App& app, platform::Window& window) {
  if (window.label() != kMainWindowLabel) return;
  const bool maximized = window.is_maximized().value_or(false);
  const bool focused = window.is_focused().value_or(false);
  emit_window_state(app, window, maximized, focused);
}

}  // namespace kestrune
