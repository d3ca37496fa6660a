#include "lifecycle/supervisor_thread.hpp"

#include <iostream>
#include <utility>

#include "lifecycle/supervisor.hpp"
#include "main/existing_service.hpp"

namespace kestrune {
namespace {

// The supervisor's reports as lifecycle updates of the running program.
class ProgramLinks : public SupervisorLinks {
 public:
  ProgramLinks(LifecycleContext& context, const LaunchOptions& options,
               const platform::Result<SidecarPaths>& sidecars)
      : context_(context), options_(options), sidecars_(sidecars) {}

  void connected(const ServiceConnection& connection, ConnectionMode mode) override {
    apply_lifecycle_update(context_, lifecycle_update::Connected{connection, mode});
  }
  void notice(std::string message, std::string title) override {
    apply_lifecycle_update(context_,
                           lifecycle_update::Notice{.title = std::move(title), .message = std::move(message)});
  }
  void ended(std::string service_id, bool abnormal) override {
    apply_lifecycle_update(context_, lifecycle_update::Ended{std::move(service_id), abnormal});
  }
  void quit(int exit_code) override {
    apply_lifecycle_update(context_, lifecycle_update::Quit{exit_code});
  }
  ExistingServiceProbe probe_existing(CommandReceiver& receiver) override {
    // Only asked once the sidecar paths resolved.
    ProbeOutcome outcome = probe_existing_backend(options_, sidecars_.value(), receiver, context_);
    ExistingServiceProbe probe;
    if (auto* existing = std::get_if<probe_outcome::Existing>(&outcome)) {
      probe.kind = ExistingServiceProbe::Kind::existing;
      probe.connection = std::move(existing->connection);
      probe.mode = existing->mode;
    } else if (std::holds_alternative<probe_outcome::Abort>(outcome)) {
      probe.kind = ExistingServiceProbe::Kind::abort;
    } else if (auto* error = std::get_if<probe_outcome::Error>(&outcome)) {
      probe.kind = ExistingServiceProbe::Kind::error;
      probe.message = std::move(error->message);
    }
    return probe;
  }

 private:
  LifecycleContext& context_;
  const LaunchOptions& options_;
  const platform::Result<SidecarPaths>& sidecars_;
};

}  // namespace

void supervisor_thread(LaunchOptions options, platform::Result<SidecarPaths> sidecars,
                       CommandReceiver receiver, std::shared_ptr<std::atomic<bool>> quit_started,
                       std::shared_ptr<WindowClose> window_close, platform::App app,
                       std::unique_ptr<LifecycleContext> context) {
  {
    ProgramLinks links(*context, options, sidecars);
    // The program registers no timing of its own and runs at the real times;
    // a test that runs the whole program may register one to shorten them.
    const auto timing = app.state<SupervisorTiming>();
    Supervisor supervisor{options, sidecars, receiver, std::move(quit_started), links,
                          timing ? *timing : SupervisorTiming{}, &std::cout};
    run_service_supervisor(supervisor);
  }
  if (window_close->exiting()->load()) window_close->request_exit(app, 0);
  CommandReceiver gone = std::move(receiver);
}

}  // namespace kestrune
