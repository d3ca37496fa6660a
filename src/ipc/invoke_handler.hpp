// The command dispatcher: the page's IPC commands by name.
#pragma once

#include <memory>
#include <mutex>

#include "platform/app.hpp"
#include "platform/ipc.hpp"

namespace kestrune {

// The application a dispatcher serves. The dispatcher is registered with the
// builder before the application exists, so the application is bound to it
// afterwards (the setup hook is the place). Until then the commands that need
// the shell's state are refused as not registered, and the window commands
// send no events.
class InvokeAppBinding {
 public:
  void bind(const platform::App& app);
  // An unbuilt handle until bound.
  platform::App app() const;

 private:
  mutable std::mutex mutex_;
  platform::App app_;  // guarded by mutex_
};

// The one dispatcher registered with the application. It knows 18 commands
// by their exact names; any other name is left unanswered and reported as not
// handled, so the IPC layer rejects it as a command that does not exist.
// Every known command is answered exactly once: the synchronous ones on the
// calling (GUI) thread, the two pickers from a worker of a small task runtime.
platform::InvokeHandler make_invoke_handler(std::shared_ptr<InvokeAppBinding> binding);
// A dispatcher with a binding of its own, never bound.
platform::InvokeHandler make_invoke_handler();

}  // namespace kestrune
