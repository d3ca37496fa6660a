// The supervisor thread's links in the running program.
#pragma once

#include <memory>

#include "launch_options/launch_options.hpp"
#include "lifecycle/supervisor_thread.hpp"
#include "main/lifecycle_update.hpp"
#include "platform/result.hpp"

namespace kestrune {

// Every report of the supervisor becomes a lifecycle update applied through
// `context`, and the existing-service probe asks the page through it (with
// `options` and, once they resolved, `sidecars`). Once the supervisor has
// returned while the program is exiting, the exit is requested with 0. The
// context comes behind a pointer because its cells are not movable; it must
// not be null.
std::unique_ptr<SupervisorThreadLinks> new_program_links(std::unique_ptr<LifecycleContext> context,
                                                         LaunchOptions options,
                                                         platform::Result<SidecarPaths> sidecars);

}  // namespace kestrune
