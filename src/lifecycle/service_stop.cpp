// Stopping the service this program started, and the record left behind when
// its end was not cleanly confirmed.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "close_preference/atomic_write.hpp"
#include "connection/identifiers.hpp"
#include "connection/service_client.hpp"
#include "connection/service_records.hpp"
#include "lifecycle/supervisor.hpp"
#include "platform/ipc.hpp"

namespace kestrune {
namespace {

using Clock = ChildProcess::Clock;
using namespace std::chrono_literals;

// The whole stop fits in this budget, scaled by timing.of. For example, from a start at t: polling
// ends by t+12s, the child gets until t+14.5s to end on its own, and is killed and waited for
// until t+15s.
constexpr auto kStopBudget = 15s;
constexpr auto kPollingReserve = 3s;  // polling ends this long before the stop deadline
constexpr auto kKillBeforeDeadline = 500ms;
constexpr auto kPollInterval = 100ms;
constexpr auto kRequestLimit = 1s;
// Used when new_random_hex_id fails, so that shutdown requests still carry a command id.
constexpr std::string_view kFallbackCommandId = "desktop-close";

// The unconfirmed conversations of a "needs_attention" status.
std::vector<UnconfirmedEntry> needs_attention_entries(const Status& status) {
  // Empty when the status has no shutdown object or its "projects" is not an array.
  if (!status.shutdown || !status.shutdown->is_object()) return {};
  auto projects = status.shutdown->find("projects");
  if (projects == status.shutdown->end() || !projects->is_array()) return {};
  return unconfirmed_conversation_entries(*projects);
}

// The command id of a "ready_to_exit" status's shutdown object, if it holds one.
std::optional<std::string> finish_command_id(const Status& status) {
  if (!status.shutdown || !status.shutdown->is_object()) return std::nullopt;
  auto id = status.shutdown->find("command_id");
  if (id == status.shutdown->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

// Not a pure check. Once the child has ended, try_wait ends the rest of its group and reaps it,
// which can block for up to kGroupTermGrace + kGroupKillWait. Clean means it exited with code 0.
bool exited_cleanly(ChildProcess& child) {
  auto checked = child.try_wait();
  return checked.ok() && checked.value() && checked.value()->clean();
}

}  // namespace

// The caller catches exceptions from building or dumping this record and then skips writing it.
std::string exit_record_text(bool forced, std::string_view service_id,
                             const std::vector<UnconfirmedEntry>& entries) {
  platform::Json record = platform::Json::object();
  record["forced"] = forced;
  record["message"] = kExitRecordMessage;
  record["service_id"] = service_id;
  platform::Json unconfirmed = platform::Json::array();
  for (const auto& entry : entries) {
    platform::Json item = platform::Json::object();
    item["conversation_id"] = platform::Json(entry.conversation_id);
    item["error_code"] = platform::Json(entry.error_code);
    item["project_id"] = platform::Json(entry.project_id);
    unconfirmed.push_back(std::move(item));
  }
  record["unconfirmed"] = std::move(unconfirmed);
  return record.dump(2);
}

// Closing stdin is the stop request. Returns true only when the child had to be killed, because it
// had not ended kKillBeforeDeadline before the deadline; returns false when it ended within that
// grace.
bool stop_child_with_grace(ChildProcess& child, Clock::time_point deadline,
                           const SupervisorTiming& timing) {
  child.close_stdin();
  auto grace = deadline - timing.of(kKillBeforeDeadline);
  if (grace > deadline) grace = deadline;  // not representable: the deadline itself
  if (child.wait_until(grace)) return false;
  if (!child.status()) child.kill();
  child.wait_until(deadline);
  return true;
}

// True only when the child exits cleanly, with no unconfirmed conversations and no kill. Every
// other outcome writes the exit record and returns false.
bool shutdown_owned_service(OwnedService& service, const LaunchOptions& options,
                            const SupervisorTiming& timing) {
  const auto stop_deadline = Clock::now() + timing.of(kStopBudget);
  const auto polling_end = stop_deadline - timing.of(kPollingReserve);
  auto id = new_random_hex_id();
  const std::string command_id = id.ok() ? id.value() : std::string(kFallbackCommandId);

  std::vector<UnconfirmedEntry> entries;
  bool needs_attention = false;
  // Each pass sends the request that suits the service's phase. A running service is asked to shut
  // down, ready_to_exit gets the finish call with the service's own command id, and
  // needs_attention ends polling. Any other phase only waits and polls again.
  for (;;) {
    auto remaining = polling_end - Clock::now();
    if (remaining <= Clock::duration::zero()) break;
    if (exited_cleanly(service.child)) return true;
    // Each request is bounded by what is left of polling. For example, 400ms left gives a 400ms
    // limit, and 5s left gives 1s.
    auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::min<Clock::duration>(remaining, kRequestLimit));
    auto status = probe_service_status(service.connection, options, limit);
    // A failed or empty probe stops polling, and the child then gets only the grace period.
    if (!status.ok() || !status.value()) break;
    const Status& answer = *status.value();
    auto phase = parse_lifecycle_phase(answer.phase);
    if (phase == LifecyclePhase::running) {
      (void)request_service_shutdown(service.connection, answer, command_id, limit);
    } else if (phase == LifecyclePhase::ready_to_exit) {
      auto finish_id = finish_command_id(answer);
      if (!finish_id) break;
      nlohmann::json body = ShutdownFinish{false, service.connection.service_id};
      (void)post_service_json(service.connection, shutdown_finish_path(*finish_id), body, limit);
    } else if (phase == LifecyclePhase::needs_attention) {
      entries = needs_attention_entries(answer);
      needs_attention = true;
      break;
    }
    std::this_thread::sleep_for(timing.of(kPollInterval));
  }

  const bool forced = stop_child_with_grace(service.child, stop_deadline, timing);
  // Even an unforced end writes a record when the exit code was non-zero or was ended by a signal.
  if (!needs_attention && !forced && exited_cleanly(service.child)) return true;

  try {
    auto text = exit_record_text(forced, service.connection.service_id, entries);
    (void)write_file_atomically(options.private_state / kExitRecordName, text);
  } catch (const std::exception&) {
    // A record that cannot be serialised is not written; the quit goes on.
  }
  return false;
}

// True only when the child ends cleanly before the deadline notice is shown. A quit at any point
// switches to a fresh stop budget.
bool wait_after_cancelled_start(ChildProcess& child, Clock::time_point deadline,
                                const std::atomic<bool>& quit_started, SupervisorLinks& links,
                                const SupervisorTiming& timing) {
  child.close_stdin();
  auto stop_on_quit = [&] {
    // A forced stop never counts as clean.
    if (stop_child_with_grace(child, Clock::now() + timing.of(kStopBudget), timing)) return false;
    return child.status() && child.status()->clean();
  };
  if (quit_started.load()) return stop_on_quit();

  bool notice_shown = false;
  for (;;) {
    auto checked = child.try_wait();
    // After the notice, even a clean exit returns false.
    if (checked.ok() && checked.value()) return checked.value()->clean() && !notice_shown;
    if (!notice_shown && Clock::now() >= deadline) {
      links.notice(std::string(kCancelledStartUnconfirmed), std::string(kTitleExitCheck));
      notice_shown = true;
    }
    // Wakes at once when the child ends.
    child.wait_until(Clock::now() + timing.of(kPollInterval));
    if (quit_started.load()) return stop_on_quit();
  }
}

}  // namespace kestrune
