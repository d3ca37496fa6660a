// The shutdown hand-off as a cooperative service runs it. The phase is
// "running" until a shutdown request arrives, then "stopping" for a short
// while (long enough for a poller to see it), then "ready_to_exit", or
// "needs_attention" when conversations could not be confirmed. The finish of
// the shutdown is accepted only for the command id that started it.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kestrune::web {

class HandOff {
 public:
  using Clock = std::chrono::steady_clock;

  // `project` names the conversations reported when `needs_attention` is set.
  HandOff(std::string project, bool needs_attention,
          std::chrono::milliseconds stopping_time = std::chrono::milliseconds(150));

  struct Snapshot {
    std::string phase;
    // The "shutdown" member of the status: null while no shutdown is in progress.
    nlohmann::ordered_json shutdown;
  };
  // The phase at `now`; `idle_phase` is reported while no shutdown is in progress.
  Snapshot snapshot(Clock::time_point now, const std::string& idle_phase) const;

  enum class Begin { Started, Repeated, Conflict };
  // A shutdown request. Repeated: the same command id again (answered as
  // before); Conflict: another shutdown is already in progress.
  Begin begin(const std::string& command_id, Clock::time_point now);

  enum class Finish { Accepted, Repeated, UnknownCommand, NotReady, Unconfirmed };
  // The finish of the shutdown `command_id`. Unconfirmed: conversations need
  // attention and the caller did not acknowledge that.
  Finish finish(const std::string& command_id, bool acknowledge_unconfirmed, Clock::time_point now);

 private:
  std::string phase_locked(Clock::time_point now, const std::string& idle_phase) const;
  nlohmann::ordered_json conversation_records() const;

  const std::string project_;
  const bool needs_attention_;
  const std::chrono::milliseconds stopping_time_;
  mutable std::mutex mutex_;
  std::optional<std::string> command_id_;
  Clock::time_point requested_at_{};
  bool finished_ = false;
};

}  // namespace kestrune::web
