/*
 * Implements the page's window-control commands. Each one first checks the caller with
 * require_desktop_page and passes that failure through unchanged, then calls one window operation
 * and prefixes any failure with the action's name. Toggle-maximize is the only one that answers
 * through a callback: it reads the current state, requests the opposite, and hands the answer to
 * the window's when_maximized wait, which reports the settled state and emits the window-state
 * event together.
 */
#include "ipc/window_commands.hpp"

#include <string_view>

#include "window_state/window_state_event.hpp"

namespace kestrune {

namespace {

// Joins the action, ": " and the window layer's text into one failure message.
platform::Error action_failed(std::string_view action, const std::string& error) {
  return platform::fail(std::string(action) + ": " + error);
}

platform::Result<void> check_caller(const CommandCaller& caller) {
  return require_desktop_page(*caller.window, caller.from_app_origin);
}

// A success passes through unchanged; only a failure gets the action prefix.
platform::Result<void> with_action(std::string_view action, platform::Result<void> done) {
  if (!done) return action_failed(action, done.error());
  return platform::success();
}

}  // namespace

platform::Result<void> kestrune_window_minimize(const CommandCaller& caller) {
  if (auto checked = check_caller(caller); !checked) return checked;
  return with_action("minimize window", caller.window->minimize());
}

void kestrune_window_toggle_maximize(const CommandCaller& caller,
                                     std::function<void(platform::Result<bool>)> answer) {
  if (auto checked = check_caller(caller); !checked) {
    // The check's error is rewrapped because `answer` takes a Result<bool>, not a Result<void>.
    answer(platform::fail(checked.error()));
    return;
  }
  const std::shared_ptr<platform::Window> window = caller.window;
  auto maximized = window->is_maximized();
  if (!maximized) {
    answer(action_failed("read window state", maximized.error()));
    return;
  }
  if (*maximized) {
    if (auto done = window->unmaximize(); !done) {
      answer(action_failed("restore window", done.error()));
      return;
    }
  } else {
    if (auto done = window->maximize(); !done) {
      answer(action_failed("maximize window", done.error()));
      return;
    }
  }
  // The window keeps the wait until it settles, so the wait holds the window
  // weakly: the two must not keep each other alive.
  window->when_maximized(
      !*maximized, kMaximizeSettleBound,
      [app = caller.app, weak = std::weak_ptr<platform::Window>(window), answer = std::move(answer)] {
        const auto alive = weak.lock();
        if (!alive) {
          answer(action_failed("read window state", "the window is gone"));
          return;
        }
        // The state is read again rather than assumed to be the target, because the wait also ends
        // at kMaximizeSettleBound when the request was not carried out.
        auto now = alive->is_maximized();
        if (!now) {
          answer(action_failed("read window state", now.error()));
          return;
        }
        // The page hears of the change at once, not after the debounce, and
        // hears the state the answer gives.
        emit_window_state(app, *alive, *now, alive->is_focused().value_or(false));
        answer(*now);
      });
}

platform::Result<void> kestrune_window_close(const CommandCaller& caller) {
  if (auto checked = check_caller(caller); !checked) return checked;
  return with_action("close window", caller.window->close());
}

platform::Result<void> kestrune_window_start_dragging(const CommandCaller& caller) {
  if (auto checked = check_caller(caller); !checked) return checked;
  return with_action("start window drag", caller.window->start_dragging());
}

platform::Result<bool> kestrune_window_is_maximized(const CommandCaller& caller) {
  if (auto checked = check_caller(caller); !checked) return platform::fail(checked.error());
  auto maximized = caller.window->is_maximized();
  if (!maximized) return action_failed("read window state", maximized.error());
  return *maximized;
}

}  // namespace kestrune
