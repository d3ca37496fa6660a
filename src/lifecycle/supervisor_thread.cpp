#include "lifecycle/supervisor_thread.hpp"

#include <iostream>
#include <utility>

namespace kestrune {

void supervisor_thread(LaunchOptions options, platform::Result<SidecarPaths> sidecars,
                       CommandReceiver receiver, std::shared_ptr<std::atomic<bool>> quit_started,
                       platform::App app, std::unique_ptr<SupervisorThreadLinks> links) {
  {
    // The program registers no timing of its own and runs at the real times;
    // a test that runs the whole program may register one to shorten them.
    const auto timing = app.state<SupervisorTiming>();
    Supervisor supervisor{options, sidecars, receiver, std::move(quit_started), *links,
                          timing ? *timing : SupervisorTiming{}, &std::cout};
    run_service_supervisor(supervisor);
  }
  links->supervisor_returned();
  CommandReceiver gone = std::move(receiver);
}

}  // namespace kestrune
