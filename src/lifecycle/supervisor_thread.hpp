// The supervisor thread's body, as the setup starts it.
#pragma once

#include <atomic>
#include <memory>

#include "launch_options/launch_options.hpp"
#include "lifecycle/supervisor_command.hpp"
#include "main/lifecycle_update.hpp"
#include "platform/app.hpp"
#include "platform/result.hpp"
#include "window_close/window_close.hpp"

namespace kestrune {

// Runs the supervisor with the program's links: every report becomes a
// lifecycle update applied through `context`, and the existing-service probe
// asks the page through it. When the supervisor returns while the program is
// exiting, the exit is requested with 0; then the receiver is dropped, so
// later senders find the supervisor gone. The context comes behind a pointer
// because its cells are not movable; it must not be null.
void supervisor_thread(LaunchOptions options, platform::Result<SidecarPaths> sidecars,
                       CommandReceiver receiver, std::shared_ptr<std::atomic<bool>> quit_started,
                       std::shared_ptr<WindowClose> window_close, platform::App app,
                       std::unique_ptr<LifecycleContext> context);

}  // namespace kestrune
