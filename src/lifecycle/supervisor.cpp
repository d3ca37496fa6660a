/*
 * Runs the supervisor's side of the local service: it either stays attached to a service that
 * already runs or spawns its own child, polls the child's ready file until a status probe answers,
 * then watches the child and restarts it within a bounded recovery budget. Control always enters
 * at run_service_supervisor, which checks the sidecar paths, probes for an existing service, and
 * then loops start_service and supervise_owned. All functions share the command receiver, the
 * quit_started flag and the links, and they report through the links only. drain_for_quit is
 * called before and after each start, so a pending quit cancels the start without blocking.
 */
#include "lifecycle/supervisor.hpp"

#include <chrono>
#include <climits>
#include <deque>
#include <ostream>
#include <thread>
#include <utility>

#include "connection/identifiers.hpp"
#include "connection/journal.hpp"
#include "connection/service_client.hpp"

namespace kestrune {
namespace {

using Clock = ChildProcess::Clock;
using namespace std::chrono_literals;

// Every wait below goes through timing.of, so it shrinks with the scale; kStatusLimit and
// kIdentityLimit are passed unscaled as per-request limits.
constexpr auto kReadyDeadline = 30s;
constexpr auto kStatusLimit = 1s;
constexpr auto kSmokeDeadline = 30s;
constexpr auto kSupervisionWait = 100ms;
// Together with kRecoveriesInWindow: at most two automatic restarts in any rolling 300 s.
constexpr auto kRecoveryWindow = 300s;
constexpr std::size_t kRecoveriesInWindow = 2;
constexpr auto kAttachedWait = 2s;
constexpr auto kIdentityLimit = 1s;
constexpr auto kQuitStopBudget = 15s;
constexpr auto kSmokeStopBudget = 5s;
constexpr auto kCancelledStartWait = 5s;
// Three unhealthy identity checks in a row give one notice; with no commands arriving, that is
// about 6 s at scale 1.
constexpr std::uint8_t kMissesBeforeNotice = 3;

// Front-loaded, so that a fast service connects within tens of milliseconds.
std::chrono::milliseconds ready_poll_interval(unsigned polls) {
  // For example, polls 0 to 19 sleep 15 ms each, about 300 ms in all; polls 20 to 39 add about 1 s
  // more; every later poll sleeps 100 ms.
  if (polls < 20) return 15ms;
  if (polls < 40) return 50ms;
  return 100ms;
}

void print_line(const Supervisor& supervisor, std::string_view line) {
  if (supervisor.out == nullptr) return;
  *supervisor.out << line;
  // Flushes at once, so a reader of the smoke lines sees each line as soon as it is printed.
  supervisor.out->flush();
}

// Takes every command that is waiting, without blocking. A Shutdown or a
// channel without senders sets quit_started; every other command is dropped.
// True when quit_started is set.
bool drain_for_quit(Supervisor& supervisor) {
  for (;;) {
    SupervisorCommand command;
    // A deadline of now makes the receive return at once: Timeout ends the loop without changing
    // the flag.
    auto got = supervisor.receiver.recv_until(Clock::now(), command);
    if (got == platform::RecvStatus::Message) {
      if (std::holds_alternative<supervisor_command::Shutdown>(command)) {
        supervisor.quit_started->exchange(true);
      }
      continue;
    }
    if (got == platform::RecvStatus::Disconnected) supervisor.quit_started->exchange(true);
    break;
  }
  // Reads the flag instead of a local result, so a quit that the quit closure flagged before its
  // Shutdown arrives also counts.
  return supervisor.quit_started->load();
}

// The default kind is failed with an empty message; service is filled only for started.
struct StartOutcome {
  enum class Kind { started, cancelled, failed };
  Kind kind = Kind::failed;
  std::optional<OwnedService> service;  // started
  std::string message;  // failed

  static StartOutcome cancelled() { return {Kind::cancelled, std::nullopt, {}}; }
  static StartOutcome failed(std::string_view message) {
    return {Kind::failed, std::nullopt, std::string(message)};
  }
};

// One start attempt: spawn, wait for readiness, and deal with a child that
// did not become ready before the outcome is reported.
StartOutcome start_service(Supervisor& supervisor, const SidecarPaths& paths) {
  const LaunchOptions& options = supervisor.options;
  const SupervisorTiming& timing = supervisor.timing;
  // Checked before anything is created, so a quit that is already pending spawns no child.
  if (drain_for_quit(supervisor)) return StartOutcome::cancelled();

  auto ready_file = new_ready_file_path(options.private_state);
  if (!ready_file.ok()) return StartOutcome::failed(ready_file.error());

  auto spawned = ChildProcess::spawn(
      {paths.web_executable, service_arguments(options, paths, ready_file.value()), options.workspace});
  // The spawn error's own detail is dropped in favour of the fixed message.
  if (!spawned.ok()) return StartOutcome::failed(kSpawnFailed);
  ChildProcess child = std::move(spawned.value());

  StartOutcome outcome;
  std::optional<ServiceConnection> connection;
  const auto deadline = Clock::now() + timing.of(kReadyDeadline);
  // The counter saturates instead of wrapping to 0, which would bring back the 15 ms interval.
  for (unsigned polls = 0;; polls = polls < UINT_MAX ? polls + 1 : polls) {
    if (drain_for_quit(supervisor)) {
      outcome = StartOutcome::cancelled();
      break;
    }
    // An ok answer with no value means the file holds nothing usable yet, and polling goes on.
    auto ready = read_ready_file(ready_file.value(), options);
    if (!ready.ok()) {
      // The child may still be writing it: an error counts only at the deadline.
      if (Clock::now() >= deadline) {
        outcome = StartOutcome::failed(ready.error());
        break;
      }
    } else if (ready.value()) {
      auto status = probe_service_status(*ready.value(), options, kStatusLimit);
      // Unlike a ready-file error, a failed status probe ends the attempt at once; an ok false
      // answer keeps polling.
      if (!status.ok()) {
        outcome = StartOutcome::failed(status.error());
        break;
      }
      if (status.value()) {
        outcome.kind = StartOutcome::Kind::started;
        connection = std::move(*ready.value());
        break;
      }
    }
    // An error from try_wait is ignored here; the deadline still bounds the loop.
    auto exited = child.try_wait();
    if (exited.ok() && exited.value()) {
      outcome = StartOutcome::failed(early_exit_message(*exited.value()));
      break;
    }
    // Checked after the exit check, so when both hold, the early exit is reported with its code
    // rather than as a timeout.
    if (Clock::now() >= deadline) {
      outcome = StartOutcome::failed(kReadyTimeout);
      break;
    }
    // Scaled like every wait; at scale 0.1 the first interval is 1.5 ms.
    std::this_thread::sleep_for(timing.of(ready_poll_interval(polls)));
  }

  // Catches a quit that arrived during the last poll: a service that just became ready is stopped
  // cooperatively instead of being handed over.
  if (drain_for_quit(supervisor)) {
    if (outcome.kind == StartOutcome::Kind::started) {
      OwnedService service{std::move(*connection), std::move(child)};
      (void)shutdown_owned_service(service, options, timing);
      return StartOutcome::cancelled();
    }
    outcome = StartOutcome::cancelled();
  }
  if (outcome.kind == StartOutcome::Kind::started) {
    // The connection and the child move into the outcome, so the caller owns the running process
    // from here on.
    outcome.service.emplace(OwnedService{std::move(*connection), std::move(child)});
    return outcome;
  }

  // The child that did not become ready is not left behind.
  if (supervisor.quit_started->load()) {
    (void)stop_child_with_grace(child, Clock::now() + timing.of(kQuitStopBudget), timing);
    return StartOutcome::cancelled();
  }
  if (child.status()) {
    // Its end was already seen (an early exit): the message that names the
    // exit code says more than any later check could.
    child.close_stdin();
    return outcome;
  }
  // In a smoke run, a kill, an end that is not seen, or an unclean end replaces the original
  // failure with kStartExitUnconfirmed.
  if (options.smoke) {
    bool forced = stop_child_with_grace(child, Clock::now() + timing.of(kSmokeStopBudget), timing);
    if (forced || !child.status() || !child.status()->clean()) {
      return StartOutcome::failed(kStartExitUnconfirmed);
    }
    return outcome;
  }
  // Outside smoke and quit, the child is waited for but never killed; the original message
  // survives only if that wait returns true.
  if (!wait_after_cancelled_start(child, Clock::now() + timing.of(kCancelledStartWait),
                                  *supervisor.quit_started, supervisor.links, timing)) {
    return StartOutcome::failed(kStartExitUnconfirmed);
  }
  return outcome;
}

// Lives across the start attempts of one run; previous_service_id is set once a restart begins, so
// a later cancel or failure reports the end of that earlier service.
struct Recovery {
  std::optional<std::string> previous_service_id;
  std::deque<Clock::time_point> times;  // oldest first
};

// Watches a connected owned service. True when it ended unexpectedly and is
// to be started again; false after the supervisor's last report.
bool supervise_owned(Supervisor& supervisor, OwnedService& service, Recovery& recovery) {
  const LaunchOptions& options = supervisor.options;
  const SupervisorTiming& timing = supervisor.timing;
  SupervisorLinks& links = supervisor.links;
  const std::string service_id = service.connection.service_id;
  // The smoke deadline counts from the start of supervision, not from the spawn.
  const auto smoke_deadline = Clock::now() + timing.of(kSmokeDeadline);
  bool wait_error_shown = false;

  for (;;) {
    SupervisorCommand command;
    // Wakes at least every 100 ms (scaled), even with no commands, so the exit check and the smoke
    // deadline keep running.
    auto got = supervisor.receiver.recv_timeout(timing.of(kSupervisionWait), command);
    if (got == platform::RecvStatus::Message) {
      if (std::holds_alternative<supervisor_command::Shutdown>(command)) {
        (void)shutdown_owned_service(service, options, timing);
        links.quit(0);
        return false;
      }
      if (std::holds_alternative<supervisor_command::NavigationFailed>(command)) {
        links.notice(std::string(kNavigationFailedOwned), std::string(kTitleCannotOpen));
      } else if (std::holds_alternative<supervisor_command::PageRendered>(command) && options.smoke) {
        print_line(supervisor, kSmokeRenderedLine);
        bool confirmed = shutdown_owned_service(service, options, timing);
        print_line(supervisor, std::string(kSmokeShutdownPrefix) +
                                   (confirmed ? "confirmed" : "unconfirmed") + "\n");
        links.quit(confirmed ? 0 : 1);
        return false;
      }
    } else if (got == platform::RecvStatus::Disconnected) {
      // Outside smoke mode, the owned service is not stopped here before returning.
      if (options.smoke) (void)shutdown_owned_service(service, options, timing);
      return false;
    }

    if (options.smoke && Clock::now() >= smoke_deadline) {
      (void)shutdown_owned_service(service, options, timing);
      links.quit(1);
      return false;
    }

    auto checked = service.child.try_wait();
    if (!checked.ok()) {
      // The notice is shown once per supervision; polling goes on after each failed check.
      if (!wait_error_shown) {
        links.notice(std::string(kOwnedWaitError), std::string(kTitleExitCheck));
        wait_error_shown = true;
      }
      continue;
    }
    if (!checked.value()) continue;
    const ChildStatus status = *checked.value();

    // A clean exit, a quit under way, or an accepted lifecycle finish count as expected ends;
    // ended gets abnormal only for an unclean exit.
    if (status.clean() || supervisor.quit_started->load() ||
        lifecycle_finish_accepted(options, service_id)) {
      links.ended(service_id, !status.clean());
      return false;
    }
    // A smoke run never recovers.
    if (!options.smoke && take_recovery(recovery.times, Clock::now(), timing)) {
      recovery.previous_service_id = service_id;
      links.notice(std::string(kRecovering), std::string(kTitleRecovering));
      service.child.close_stdin();
      return true;
    }
    links.notice(std::string(kRecoveryExhausted), std::string(kTitleCannotOpen));
    links.ended(service_id, true);
    return false;
  }
}

// Acts on the answer of the existing-service probe. True when no service
// runs and the supervisor is to start its own.
bool follow_probe(Supervisor& supervisor, ExistingServiceProbe probe,
                  std::optional<std::string> message_for_none) {
  // An existing answer without a connection falls through and is handled like none.
  switch (probe.kind) {
    case ExistingServiceProbe::Kind::error:
      report_start_failure_and_wait(supervisor, std::move(probe.message));
      return false;
    case ExistingServiceProbe::Kind::abort:
      supervisor.links.quit(0);
      return false;
    case ExistingServiceProbe::Kind::existing:
      if (probe.connection) {
        stay_attached_to_existing(supervisor, *probe.connection, probe.mode);
        return false;
      }
      break;
    case ExistingServiceProbe::Kind::none:
      break;
  }
  // Set only by the retry after a failed start: when no other instance turned up, the original
  // failure is shown.
  if (message_for_none) {
    report_start_failure_and_wait(supervisor, std::move(*message_for_none));
    return false;
  }
  return true;
}

}  // namespace

std::chrono::nanoseconds SupervisorTiming::of(std::chrono::nanoseconds real) const {
  // Goes through double and truncates toward zero; for example, 30 s at scale 0.01 becomes 300 ms.
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(
      static_cast<double>(real.count()) * scale));
}

bool take_recovery(std::deque<Clock::time_point>& times, Clock::time_point now,
                   const SupervisorTiming& timing) {
  while (!times.empty() && now - times.front() >= timing.of(kRecoveryWindow)) times.pop_front();
  if (times.size() >= kRecoveriesInWindow) return false;
  times.push_back(now);
  return true;
}

std::string early_exit_message(const ChildStatus& status) {
  // A status that did not exit normally gets a fixed text in place of the code.
  std::string code = status.exited ? std::to_string(status.code) : std::string("未知");
  return "本地服务在就绪前结束（退出码 " + code + "）；工作区可能由其他启动器持有，或私有目录无法打开。";
}

std::vector<std::string> service_arguments(const LaunchOptions& options, const SidecarPaths& sidecars,
                                           const std::filesystem::path& ready_file) {
  // Flags and values alternate, except that --parent-stdin takes no value, so --agent-config-root
  // and its path follow it directly.
  return {"--workspace",     options.workspace.string(),
          "--private-state", options.private_state.string(),
          "--project",       options.project,
          "--web-dir",       sidecars.web_dir.string(),
          "--port",          "0",
          "--ready-file",    ready_file.string(),
          "--parent-stdin",  "--agent-config-root",
          options.agent_config_root.string()};
}

void run_service_supervisor(Supervisor& supervisor) {
  // With unusable sidecar paths, nothing is probed or spawned; the failure is shown and the quit
  // is awaited.
  if (!supervisor.sidecars.ok()) {
    report_start_failure_and_wait(supervisor, supervisor.sidecars.error());
    return;
  }
  const SidecarPaths paths = supervisor.sidecars.value();
  // No message is passed, so a none answer lets the supervisor start its own service.
  if (!follow_probe(supervisor, supervisor.links.probe_existing(supervisor.receiver), std::nullopt)) {
    return;
  }

  SupervisorLinks& links = supervisor.links;
  const bool smoke = supervisor.options.smoke;
  Recovery recovery;
  // Each pass is one start and one supervision; a new pass begins only when supervise_owned asks
  // for a restart.
  for (;;) {
    StartOutcome outcome = start_service(supervisor, paths);
    switch (outcome.kind) {
      case StartOutcome::Kind::cancelled:
        if (recovery.previous_service_id) {
          links.ended(*recovery.previous_service_id, true);
        } else {
          // A smoke run that is cancelled exits with 1, because no render was confirmed.
          links.quit(smoke ? 1 : 0);
        }
        return;
      case StartOutcome::Kind::failed:
        if (recovery.previous_service_id) {
          links.notice(outcome.message, std::string(kTitleCannotOpen));
          links.ended(*recovery.previous_service_id, true);
        } else if (supervisor.quit_started->load()) {
          links.notice(outcome.message, std::string(kTitleExitCheck));
          links.quit(1);
        } else {
          // Another instance may have started meanwhile.
          (void)follow_probe(supervisor, links.probe_existing(supervisor.receiver),
                             std::move(outcome.message));
        }
        return;
      case StartOutcome::Kind::started:
        break;
    }

    OwnedService& service = *outcome.service;
    // In a smoke run, a quit flagged here is not acted on at this point; supervise_owned handles
    // it through the channel.
    if (!smoke && supervisor.quit_started->load()) {
      (void)shutdown_owned_service(service, supervisor.options, supervisor.timing);
      links.quit(0);
      return;
    }
    // Reports the connection before the smoke ready line and before supervision begins.
    links.connected(service.connection, ConnectionMode::Owned);
    if (smoke) print_line(supervisor, kSmokeReadyLine);
    if (!supervise_owned(supervisor, service, recovery)) return;
  }
}

void stay_attached_to_existing(Supervisor& supervisor, const ServiceConnection& connection,
                               ConnectionMode mode) {
  SupervisorLinks& links = supervisor.links;
  links.connected(connection, mode);
  // Counts unhealthy answers in a row; a healthy answer resets it to 0.
  std::uint8_t misses = 0;
  for (;;) {
    SupervisorCommand command;
    auto got = supervisor.receiver.recv_timeout(supervisor.timing.of(kAttachedWait), command);
    // A gone channel ends the attachment without any report.
    if (got == platform::RecvStatus::Disconnected) return;
    if (got == platform::RecvStatus::Message) {
      if (std::holds_alternative<supervisor_command::Shutdown>(command)) {
        links.quit(0);  // not ours: it keeps running
        return;
      }
      if (std::holds_alternative<supervisor_command::NavigationFailed>(command)) {
        links.notice(std::string(kNavigationFailedExisting), std::string(kTitleCannotOpen));
      }
    }

    // Checked on every pass, roughly every 2 s (scaled), or sooner when a command arrives.
    auto health = verify_service_identity(connection, supervisor.options, kIdentityLimit);
    if (!health.ok()) {
      // An error jumps straight to the threshold, so a following unhealthy answer (4) or error
      // gives no second notice until a healthy answer resets the count.
      if (misses < kMissesBeforeNotice) links.notice(health.error(), std::string(kTitleCannotOpen));
      misses = kMissesBeforeNotice;
    } else if (health.value() == ServiceHealth::healthy) {
      misses = 0;
    } else {
      // An unhealthy service whose lifecycle listener has closed is reported as a normal end.
      if (lifecycle_listener_closed(supervisor.options, connection.service_id)) {
        links.ended(connection.service_id, false);
        return;
      }
      // Saturates at 255, so the count never wraps back to 3 and repeats the notice.
      if (misses < 255) ++misses;
      if (misses == kMissesBeforeNotice) {
        links.notice(std::string(kExistingLost), std::string(kTitleCannotOpen));
      }
    }
  }
}

void report_start_failure_and_wait(Supervisor& supervisor, std::string message) {
  supervisor.links.notice(std::move(message), std::string(kTitleCannotOpen));
  if (supervisor.options.smoke) {
    supervisor.links.quit(1);
    return;
  }
  for (;;) {
    SupervisorCommand command;
    // Blocks with no deadline; any command other than Shutdown is ignored.
    auto got = supervisor.receiver.recv_until(Clock::time_point::max(), command);
    if (got == platform::RecvStatus::Disconnected) {
      supervisor.links.quit(1);
      return;
    }
    if (got == platform::RecvStatus::Message &&
        std::holds_alternative<supervisor_command::Shutdown>(command)) {
      supervisor.links.quit(0);
      return;
    }
  }
}

}  // namespace kestrune
