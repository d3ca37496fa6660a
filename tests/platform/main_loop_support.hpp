// Running the default main context from a test or a bench program until
// something has happened, always with a deadline of the caller's, so that a
// page or a peer that never answers fails the run instead of hanging it.
// GLib only: usable without a display and without GoogleTest.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

namespace platform::test {

// Runs the default main context until `done` holds; false when the limit
// passed first.
inline bool spin_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Wakes the loop now and then, so the deadline is seen even when idle.
  const guint tick =
      g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ok = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

// Runs the default main context for a while, whatever happens: for checks
// that something does not happen, and for letting queued work run.
inline void spin_for(std::chrono::milliseconds span) {
  (void)spin_until([] { return false; }, span);
}

}  // namespace platform::test
