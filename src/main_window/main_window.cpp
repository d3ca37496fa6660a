/*
 * Reveals the hidden main window once and shows it again later, always on the GUI thread.
 * start_reveal_fallback runs a detached thread that polls every 50 ms for up to 1.8 s, then posts
 * the reveal unless the window was revealed or exiting began. reveal_main_window_once lets only
 * the first caller show the window. show_main_window posts a show that does nothing until that
 * first reveal has happened.
 */
#include "main_window/main_window.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "platform/thread.hpp"
#include "window_close/window_close.hpp"
#include "window_state/window_state_event.hpp"

namespace kestrune {

namespace {

constexpr auto kRevealFallbackDelay = std::chrono::milliseconds(1800);
constexpr auto kRevealFallbackPoll = std::chrono::milliseconds(50);

}  // namespace

void show_main_window_on_main_thread(const platform::App& app,
                                     const std::shared_ptr<platform::Window>& window) {
  // Both the WindowClose and the RevealState checks apply only when the app has that state
  // registered; without it the window is shown.
  if (auto window_close = app.state<WindowClose>(); window_close && window_close->exiting()->load())
    return;
  // The tray cannot show the window before its first reveal.
  if (auto reveal = app.state<RevealState>(); reveal && !reveal->revealed.load()) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
  refresh_window_state(app, *window);
}

void reveal_on_main_thread(const std::shared_ptr<platform::Window>& window,
                           const std::shared_ptr<RevealState>& reveal_state,
                           const std::shared_ptr<std::atomic<bool>>& exiting,
                           const platform::App& app) {
  reveal_main_window_once(window, *reveal_state, *exiting, app);
}

void reveal_main_window_once(const std::shared_ptr<platform::Window>& window,
                             RevealState& reveal_state, const std::atomic<bool>& exiting,
                             const platform::App& app) {
  // Read before the exchange: a reveal skipped while exiting leaves the window
  // unrevealed, which also keeps the tray from showing it.
  if (exiting.load()) return;
  // exchange sets the flag and returns its old value, so when the ready report and the fallback
  // both arrive, only the first one shows the window.
  if (reveal_state.revealed.exchange(true)) return;
  if (reveal_state.maximize_on_reveal.load()) (void)window->maximize();
  (void)window->show();
  (void)window->set_focus();
  refresh_window_state(app, *window);
}

void start_reveal_fallback(const platform::App& app, std::shared_ptr<platform::Window> window,
                           std::shared_ptr<RevealState> reveal_state,
                           std::shared_ptr<std::atomic<bool>> exiting) {
  // The thread checks the same flags again, and so does the posted reveal; this early return only
  // saves starting a thread that has nothing to do.
  if (reveal_state->revealed.load() || exiting->load()) return;
  auto started = platform::spawn_detached([app, window, reveal_state, exiting] {
    const auto deadline = std::chrono::steady_clock::now() + kRevealFallbackDelay;
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (reveal_state->revealed.load() || exiting->load()) return;
      if (now >= deadline) {
        (void)app.post([app, window, reveal_state, exiting] {
          reveal_on_main_thread(window, reveal_state, exiting, app);
        });
        return;
      }
      // Sleeps at most the poll interval, and less near the deadline: with 30 ms left it sleeps 30
      // ms, not 50.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          kRevealFallbackPoll, deadline - now));
    }
  });
  if (!started.ok()) platform::fatal("failed to spawn thread");
}

void show_main_window(const platform::App& app, std::shared_ptr<platform::Window> window) {
  if (!window) return;
  (void)app.post([app, window = std::move(window)] { show_main_window_on_main_thread(app, window); });
}

}  // namespace kestrune
