#include "main/existing_service.hpp"

#include <chrono>
#include <type_traits>
#include <utility>

#include "connection/anchor.hpp"
#include "connection/identifiers.hpp"
#include "connection/service_client.hpp"

namespace kestrune {

namespace {

constexpr std::chrono::milliseconds kBuildCheckLimit{4000};

// Takes every waiting command without blocking. False when a quit was among
// them or the channel is gone; every other command is of no use here.
bool drain(CommandReceiver& receiver) {
  for (;;) {
    SupervisorCommand command;
    switch (receiver.recv_until(std::chrono::steady_clock::now(), command)) {
      case platform::RecvStatus::Timeout:
        return true;
      case platform::RecvStatus::Disconnected:
        return false;
      case platform::RecvStatus::Message:
        if (std::holds_alternative<supervisor_command::Shutdown>(command)) return false;
        break;
    }
  }
}

// What one pass ends with; nothing: start another pass.
using PassResult = std::optional<ProbeOutcome>;

// The anchor read once more, after the build check or the page's consent: the
// service must still be the one that was checked.
PassResult confirm_same_service(const LaunchOptions& options, CommandReceiver& receiver,
                                const ServiceConnection& checked, ConnectionMode mode) {
  auto again = read_service_anchor(options);
  if (!drain(receiver)) return probe_outcome::Abort{};
  if (!again.ok()) return probe_outcome::Error{again.error()};
  if (!again.value() || !same_service_connection(checked, *again.value())) return std::nullopt;
  return probe_outcome::Existing{std::move(*again.value()), mode};
}

PassResult ask_page(const LaunchOptions& options, CommandReceiver& receiver,
                    LifecycleContext& context, const ServiceConnection& checked,
                    WebBuildMatch match) {
  auto prompt_id = new_random_hex_id();
  if (!prompt_id.ok()) return probe_outcome::Error{prompt_id.error()};
  apply_lifecycle_update(
      context, lifecycle_update::InstallationCheck{
                   prompt_id.value(), match == WebBuildMatch::different ? VersionMatch::Different
                                                                        : VersionMatch::Unverified});
  // The question stays open until it is answered: the user decides, and a
  // quit or a failed page ends the wait.
  for (;;) {
    auto command = receiver.recv();
    if (!command) return probe_outcome::Abort{};
    if (std::holds_alternative<supervisor_command::Shutdown>(*command)) {
      return probe_outcome::Abort{};
    }
    if (std::holds_alternative<supervisor_command::NavigationFailed>(*command)) {
      return probe_outcome::Error{std::string(kInstallationCheckPageFailed)};
    }
    auto* choice = std::get_if<supervisor_command::ExistingServiceChoice>(&*command);
    if (!choice || choice->prompt_id != prompt_id.value()) continue;
    if (!choice->use_existing) return std::nullopt;
    return confirm_same_service(options, receiver, checked, ConnectionMode::ExistingUnverified);
  }
}

PassResult probe_once(const LaunchOptions& options, const SidecarPaths& sidecars,
                      CommandReceiver& receiver, LifecycleContext& context) {
  if (!drain(receiver)) return probe_outcome::Abort{};
  auto anchor = read_service_anchor(options);
  if (!drain(receiver)) return probe_outcome::Abort{};
  if (!anchor.ok()) return probe_outcome::Error{anchor.error()};
  if (!anchor.value()) return probe_outcome::None{};
  const ServiceConnection checked = std::move(*anchor.value());

  auto match = verify_web_build(checked, sidecars.web_dir / "index.html", kBuildCheckLimit);
  if (!drain(receiver)) return probe_outcome::Abort{};
  if (!match.ok()) return probe_outcome::Error{match.error()};
  if (match.value() == WebBuildMatch::same) {
    return confirm_same_service(options, receiver, checked, ConnectionMode::Existing);
  }
  return ask_page(options, receiver, context, checked, match.value());
}

}  // namespace

ProbeOutcome probe_existing_backend(const LaunchOptions& options, const SidecarPaths& sidecars,
                                    CommandReceiver& receiver, LifecycleContext& context) {
  for (;;) {
    if (auto outcome = probe_once(options, sidecars, receiver, context)) return std::move(*outcome);
  }
}

}  // namespace kestrune
