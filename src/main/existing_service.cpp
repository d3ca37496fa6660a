#include "main/existing_service.hpp"

namespace kestrune {

ProbeOutcome probe_existing_backend(const LaunchOptions& options, const SidecarPaths& sidecars,
                                    CommandReceiver& receiver, LifecycleContext& context) {
  (void)options;
  (void)sidecars;
  (void)receiver;
  (void)context;
  return probe_outcome::None{};
}

}  // namespace kestrune
