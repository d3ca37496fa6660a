// The supervisor thread's body, as the setup starts it.
#pragma once

#include <atomic>
#include <memory>

#include "launch_options/launch_options.hpp"
#include "lifecycle/supervisor.hpp"
#include "lifecycle/supervisor_command.hpp"
#include "platform/app.hpp"
#include "platform/result.hpp"

namespace kestrune {

// The program's side of the supervisor thread, handed over by the setup: the
// links the supervisor reports through (and probes for an existing service
// through), and what the program does once the supervisor has returned.
class SupervisorThreadLinks : public SupervisorLinks {
 public:
  // The supervisor has returned; the thread still holds the receiver.
  virtual void supervisor_returned() = 0;
};

// Runs the supervisor with `links` at the timing the application registered
// (the real times when none is), then calls links->supervisor_returned();
// then the receiver is dropped, so later senders find the supervisor gone.
// `links` must not be null.
void supervisor_thread(LaunchOptions options, platform::Result<SidecarPaths> sidecars,
                       CommandReceiver receiver, std::shared_ptr<std::atomic<bool>> quit_started,
                       platform::App app, std::unique_ptr<SupervisorThreadLinks> links);

}  // namespace kestrune
