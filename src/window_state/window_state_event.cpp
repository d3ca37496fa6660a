/*
 * Tells the page whether the main window is maximized and focused through the
 * "desktop:window-state" event, and merges bursts of geometry wake-ups into one update.
 * start_window_state_debouncer creates the wake-up channel and runs window_state_event_debouncer
 * on a detached thread. Each quiet period ends in refresh_window_state, which queries the window
 * and passes both values to emit_window_state, where the label and page checks decide whether
 * anything is sent.
 */
#include "window_state/window_state_event.hpp"

#include "platform/thread.hpp"
#include "webview_policy/url_rules.hpp"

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

platform::Sender<WindowStateWake> start_window_state_debouncer(
    const platform::App& app, std::shared_ptr<platform::Window> main) {
  auto [sender, receiver] = platform::channel<WindowStateWake>();
  auto wakes = std::make_shared<platform::Receiver<WindowStateWake>>(std::move(receiver));
  auto started = platform::spawn_detached([wakes, app, main = std::move(main)] {
    window_state_event_debouncer(std::move(*wakes), app, main);
  });
  if (!started.ok()) platform::fatal("failed to spawn thread");
  return std::move(sender);
}

void window_state_event_debouncer(platform::Receiver<WindowStateWake> wakes,
                                  const platform::App& app,
                                  const std::shared_ptr<platform::Window>& main,
                                  std::chrono::milliseconds quiet) {
  for (;;) {
    if (!wakes.recv()) return;
    // The deadline restarts from the moment each wake-up is received. With quiet at 40 ms and
    // wake-ups at 0, 10 and 30 ms, it moves to 40, 50 and 70 ms, and one refresh follows at 70.
    auto deadline = std::chrono::steady_clock::now() + quiet;
    for (;;) {
      WindowStateWake wake;
      const auto status = wakes.recv_until(deadline, wake);
      if (status == platform::RecvStatus::Disconnected) return;
      if (status == platform::RecvStatus::Timeout) break;
      deadline = std::chrono::steady_clock::now() + quiet;
    }
    refresh_window_state(app, *main);
  }
}

}  // namespace kestrune
