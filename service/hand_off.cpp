/*
 * Tracks one shutdown hand-off under a mutex. begin records the first command id and when it
 * arrived; snapshot and finish derive the phase from the time elapsed since then, and finish marks
 * the hand-off finished. The phase is never stored: phase_locked computes it from command_id_,
 * requested_at_ and stopping_time_, so every caller must already hold mutex_.
 */
#include "hand_off.hpp"

#include <utility>

namespace kestrune::web {

HandOff::HandOff(std::string project, bool needs_attention, std::chrono::milliseconds stopping_time)
    : project_(std::move(project)), needs_attention_(needs_attention), stopping_time_(stopping_time) {}

// Callers hold mutex_. With the default 150 ms, a request begun at t reads as stopping until t+150
// ms, then as ready_to_exit or needs_attention, and never returns to stopping.
std::string HandOff::phase_locked(Clock::time_point now, const std::string& idle_phase) const {
  if (!command_id_) return idle_phase;
  if (now - requested_at_ < stopping_time_) return "stopping";
  return needs_attention_ ? "needs_attention" : "ready_to_exit";
}

nlohmann::ordered_json HandOff::conversation_records() const {
  // One interrupted conversation the service could not confirm, and one that
  // was confirmed and paused (which a desktop does not list as unconfirmed).
  nlohmann::ordered_json unconfirmed;
  unconfirmed["project_id"] = project_;
  unconfirmed["conversation_id"] = "conv-interrupted-1";
  unconfirmed["error_code"] = "turn_interrupted";
  unconfirmed["closure"] = "unconfirmed";
  unconfirmed["paused"] = false;
  nlohmann::ordered_json paused;
  paused["project_id"] = project_;
  paused["conversation_id"] = "conv-paused-2";
  paused["error_code"] = nullptr;
  paused["closure"] = "confirmed";
  paused["paused"] = true;
  return nlohmann::ordered_json::array({unconfirmed, paused});
}

HandOff::Snapshot HandOff::snapshot(Clock::time_point now, const std::string& idle_phase) const {
  std::lock_guard lock(mutex_);
  Snapshot out;
  out.phase = phase_locked(now, idle_phase);
  if (command_id_) {
    out.shutdown["command_id"] = *command_id_;
    // The projects list is empty unless the phase is needs_attention, which needs needs_attention_
    // set at construction.
    out.shutdown["projects"] = out.phase == "needs_attention" ? conversation_records()
                                                              : nlohmann::ordered_json::array();
  }
  return out;
}

HandOff::Begin HandOff::begin(const std::string& command_id, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Only the first command id is stored. The same id again reports Repeated without restarting the
  // stopping interval; any other id reports Conflict.
  if (command_id_) return *command_id_ == command_id ? Begin::Repeated : Begin::Conflict;
  command_id_ = command_id;
  requested_at_ = now;
  return Begin::Started;
}

HandOff::Finish HandOff::finish(const std::string& command_id, bool acknowledge_unconfirmed,
                                Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!command_id_ || *command_id_ != command_id) return Finish::UnknownCommand;
  // Checked before the phase, so a second finish reports Repeated even without acknowledgement.
  if (finished_) return Finish::Repeated;
  const std::string phase = phase_locked(now, "running");
  if (phase == "stopping") return Finish::NotReady;
  if (phase == "needs_attention" && !acknowledge_unconfirmed) return Finish::Unconfirmed;
  finished_ = true;
  return Finish::Accepted;
}

}  // namespace kestrune::web
