// The hidden main window coming to the screen: its one reveal (whichever
// comes first of the page's ready report, a lifecycle update and the reveal
// fallback), and the show that brings it back to the front later (the tray's,
// and the close protocol's before it asks the page).
#pragma once

#include <atomic>
#include <memory>

#include "platform/app.hpp"
#include "platform/window.hpp"

namespace kestrune {

// How and whether the hidden main window has been revealed.
struct RevealState {
  // The saved geometry was maximized: maximize when revealing. Written once by
  // the setup before any reveal can run.
  std::atomic<bool> maximize_on_reveal{false};
  // Set once, by the first reveal that runs to its end.
  std::atomic<bool> revealed{false};
};

// The show and reveal closures, posted to the GUI thread; each runs once
// there. The show closure unminimizes, shows and focuses the window and tells
// the page its state; it does nothing while the program is exiting (the
// managed WindowClose says so) or before the first reveal. The reveal closure
// runs reveal_main_window_once.
void show_main_window_on_main_thread(const platform::App& app,
                                     const std::shared_ptr<platform::Window>& window);
void reveal_on_main_thread(const std::shared_ptr<platform::Window>& window,
                           const std::shared_ptr<RevealState>& reveal_state,
                           const std::shared_ptr<std::atomic<bool>>& exiting,
                           const platform::App& app);

// Shows the main window once: maximized when the saved geometry was, then
// focused, then tells the page the window state. Later calls do nothing, and
// nothing happens once the program is exiting.
void reveal_main_window_once(const std::shared_ptr<platform::Window>& window,
                             RevealState& reveal_state, const std::atomic<bool>& exiting,
                             const platform::App& app);

// Reveals the main window 1.8 s after setup unless something revealed it first
// or the program began to exit. Fatal ("failed to spawn thread") when its
// thread cannot start.
void start_reveal_fallback(const platform::App& app, std::shared_ptr<platform::Window> window,
                           std::shared_ptr<RevealState> reveal_state,
                           std::shared_ptr<std::atomic<bool>> exiting);

// Posts the show closure for the window to the GUI thread; a failed post is
// ignored.
void show_main_window(const platform::App& app, std::shared_ptr<platform::Window> window);

}  // namespace kestrune
