// Whether the desktop session's screen is locked.
//
// Desktops tell it through a screen-saver service on the session bus:
// "org.gnome.ScreenSaver" (GNOME Shell) and "org.freedesktop.ScreenSaver"
// (most others), each with GetActive and the ActiveChanged signal. Both are
// followed, whichever is there, also when one comes or goes later. Nothing is
// polled and no service is ever started to ask: a service that is not there,
// does not answer in time or answers something else counts as "not locked".
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/result.hpp"

namespace platform {

class App;

// How long a screen-saver service may take to answer GetActive; until it
// answers it counts as not locked.
inline constexpr std::chrono::milliseconds kScreenSaverAnswerLimit{2000};

class ScreenLock {
 public:
  virtual ~ScreenLock() = default;
  // A screen-saver service reports the screen locked right now.
  virtual bool locked() const = 0;
};

// Starts following the screen lock on a bus connection of its own (GUI
// thread). `on_changed` runs on the GUI thread with each new value, only when
// it differs from the one last given (the first value given is true: the
// lock starts as not locked). Dropping the handle ends it. Fails without a
// session bus, or outside the GUI thread.
Result<std::shared_ptr<ScreenLock>> watch_screen_lock(const App& app,
                                                      std::function<void(bool locked)> on_changed);

}  // namespace platform
