// Keeping the computer awake while the user wants it: never, while agents
// run, or always.
//
// The controller turns the page's mode and running-agent count into calls of
// a platform backend that inhibits and releases system sleep. The backend is
// only ever called from the controller's own worker thread
// ("kestrune-keep-awake"), never from the GUI thread and never while the
// state lock is held, because a real inhibitor may block on the session bus.
// In the "auto" mode the release waits a grace period after the agents
// stopped, so a short gap between two runs does not let the machine sleep.
//
// On Linux the program has no inhibitor: it builds the controller disabled
// with the empty backend, and the controller then never starts its worker.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "common/poison_mutex.hpp"

namespace kestrune {

enum class KeepAwakeMode { Off, Auto, On };

// "off", "auto", "on".
std::string_view keep_awake_mode_text(KeepAwakeMode mode);
// The mode named by the text once Unicode white space is trimmed from both
// ends; the match is exact and case-sensitive. None for anything else.
std::optional<KeepAwakeMode> parse_keep_awake_mode_trimmed(std::string_view text);

// The platform's sleep inhibitor.
class KeepAwakeBackend {
 public:
  virtual ~KeepAwakeBackend() = default;
  // With true, starts keeping the system awake and reports whether that
  // worked. With false, stops; the result is not used.
  virtual bool set_keep_awake_inhibit(bool on) = 0;
};

// The backend of this platform: does nothing and reports failure.
std::shared_ptr<KeepAwakeBackend> empty_keep_awake_backend();

using KeepAwakeClock = std::chrono::steady_clock;

struct KeepAwakeState {
  std::optional<KeepAwakeClock::time_point> deadline;  // when a pending release takes effect
  bool requested = false;           // the system shall stay awake
  bool inhibited = false;           // the backend currently keeps it awake
  bool transition_pending = false;  // the worker is calling the backend
  bool stop = false;                // shut down for good
  bool worker_running = false;      // a worker was started and has not finished
};

// The part shared with the worker thread.
struct KeepAwakeShared {
  KeepAwakeShared(KeepAwakeClock::duration grace_period, std::shared_ptr<KeepAwakeBackend> inhibitor,
                  bool start_enabled)
      : grace(grace_period), backend(std::move(inhibitor)), enabled(start_enabled) {}

  const KeepAwakeClock::duration grace;
  const std::shared_ptr<KeepAwakeBackend> backend;
  PoisonMutex state_mutex;
  KeepAwakeState state;  // guarded by state_mutex
  std::condition_variable wake;     // wakes the worker
  std::condition_variable changed;  // the worker changed `state`
  // Whether keep-awake can work at all; cleared for good when the worker
  // cannot be started or the backend refuses to inhibit.
  std::atomic<bool> enabled;
};

class KeepAwakeController {
 public:
  // The grace period the program uses in the "auto" mode.
  static constexpr std::chrono::seconds kGrace{8};

  KeepAwakeController(KeepAwakeClock::duration grace, std::shared_ptr<KeepAwakeBackend> backend,
                      bool enabled);
  // Shuts the controller down and waits for its worker.
  ~KeepAwakeController();
  KeepAwakeController(const KeepAwakeController&) = delete;
  KeepAwakeController& operator=(const KeepAwakeController&) = delete;

  bool enabled() const { return shared->enabled.load(); }

  const std::shared_ptr<KeepAwakeShared> shared;
  PoisonMutex worker_mutex;
  std::optional<std::thread> worker;  // guarded by worker_mutex
};

// Applies the page's mode and running-agent count. Wanting the system awake
// starts the worker on first need; an "auto" release takes effect after the
// grace period, an "off" release at once. Does nothing after shutdown or on a
// poisoned lock.
void request_keep_awake(KeepAwakeController& controller, KeepAwakeMode mode,
                        std::uint32_t active_agents);
// Stops the controller for good and waits for the worker to release the
// backend and finish.
void shutdown_keep_awake(KeepAwakeController& controller);
// Drops the request and waits until the worker has released the backend;
// returns at once when no worker runs. The controller stays usable.
void release_keep_awake_and_wait(KeepAwakeController& controller);

}  // namespace kestrune
