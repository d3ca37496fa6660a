// The spine of the process: the program entry, the run-loop callback and the
// closures that other threads post to the GUI thread.
#pragma once

#include <atomic>
#include <memory>

#include "lifecycle/supervisor_command.hpp"
#include "platform/app.hpp"
#include "platform/window.hpp"

namespace kestrune {

class WindowClose;

// How and whether the hidden main window has been revealed.
struct RevealState {
  // The saved geometry was maximized: maximize when revealing. Written once by
  // the setup before any reveal can run.
  std::atomic<bool> maximize_on_reveal{false};
  // Set once, by the first reveal that runs to its end.
  std::atomic<bool> revealed{false};
};

// Never returns: the process ends inside the event loop with its exit code,
// or earlier with 1 (the application cannot be built) or 101 (fatal).
[[noreturn]] void desktop_main(std::vector<std::string> arguments);

void on_run_event(const std::shared_ptr<WindowClose>& window_close, platform::App& app,
                  const platform::RunEvent& event);

// The closures posted to the GUI thread; each runs once there.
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

}  // namespace kestrune
