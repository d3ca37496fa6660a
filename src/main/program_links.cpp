/*
 * Adapts the supervisor thread's callbacks to the running program. Connection, notice, end and
 * quit reports each become one lifecycle update applied through the owned context. The
 * existing-service probe runs `probe_existing_backend` and translates its outcome into the
 * supervisor's probe record. A return of the supervisor while exiting requests exit with 0.
 */
#include "main/program_links.hpp"

#include <utility>

#include "main/existing_service.hpp"
#include "window_close/window_close.hpp"

namespace kestrune {
namespace {

// The supervisor's reports as lifecycle updates of the running program.
class ProgramLinks : public SupervisorThreadLinks {
 public:
  // Takes ownership of the context; the launch options and sidecar result are kept unchanged for
  // the probe.
  ProgramLinks(std::unique_ptr<LifecycleContext> context, LaunchOptions options,
               platform::Result<SidecarPaths> sidecars)
      : context_(std::move(context)), options_(std::move(options)), sidecars_(std::move(sidecars)) {}

  void connected(const ServiceConnection& connection, ConnectionMode mode) override {
    apply_lifecycle_update(*context_, lifecycle_update::Connected{connection, mode});
  }
  void notice(std::string message, std::string title) override {
    apply_lifecycle_update(*context_,
                           lifecycle_update::Notice{.title = std::move(title), .message = std::move(message)});
  }
  void ended(std::string service_id, bool abnormal) override {
    apply_lifecycle_update(*context_, lifecycle_update::Ended{std::move(service_id), abnormal});
  }
  void quit(int exit_code) override {
    apply_lifecycle_update(*context_, lifecycle_update::Quit{exit_code});
  }
  ExistingServiceProbe probe_existing(CommandReceiver& receiver) override {
    // Only asked once the sidecar paths resolved.
    ProbeOutcome outcome = probe_existing_backend(options_, sidecars_.value(), receiver, *context_);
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
    // A `None` outcome matches no branch and leaves the probe as it was default-constructed.
    return probe;
  }
  // When the supervisor returns while the program is exiting, the exit is
  // requested with 0.
  void supervisor_returned() override {
    WindowClose& window_close = *context_->window_close;
    // When not exiting, nothing is requested here.
    if (window_close.exiting()->load()) window_close.request_exit(context_->app, 0);
  }

 private:
  // Held behind a pointer because the cells inside are not movable.
  std::unique_ptr<LifecycleContext> context_;
  const LaunchOptions options_;
  const platform::Result<SidecarPaths> sidecars_;
};

}  // namespace

std::unique_ptr<SupervisorThreadLinks> new_program_links(std::unique_ptr<LifecycleContext> context,
                                                         LaunchOptions options,
                                                         platform::Result<SidecarPaths> sidecars) {
  return std::make_unique<ProgramLinks>(std::move(context), std::move(options),
                                        std::move(sidecars));
}

}  // namespace kestrune
