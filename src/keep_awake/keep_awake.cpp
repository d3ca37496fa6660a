#include "keep_awake/keep_awake.hpp"

#include <pthread.h>

#include <array>
#include <string>
#include <utility>

#include "common/text.hpp"

namespace kestrune {

namespace {

class EmptyKeepAwakeBackend final : public KeepAwakeBackend {
 public:
  bool set_keep_awake_inhibit(bool) override { return false; }
};

// The kernel keeps 15 bytes of a thread name, so it shows as "kestrune-keep-a".
constexpr const char* kWorkerName = "kestrune-keep-awake";

// The worker's last step, run however the worker leaves (also by an
// exception): release the backend if this worker holds it and report that no
// worker runs any more.
class WorkerExit {
 public:
  WorkerExit(KeepAwakeShared& shared, bool& held) : shared_(shared), held_(held) {}
  WorkerExit(const WorkerExit&) = delete;
  WorkerExit& operator=(const WorkerExit&) = delete;
  ~WorkerExit() {
    if (held_) {
      try {
        shared_.backend->set_keep_awake_inhibit(false);
      } catch (...) {
        // A release that fails is no reason to leave the others waiting.
      }
      held_ = false;
    }
    auto guard = shared_.state_mutex.lock();
    if (!guard.poisoned()) {
      shared_.state.inhibited = false;
      shared_.state.transition_pending = false;
      shared_.state.worker_running = false;
      shared_.changed.notify_all();
    }
  }

 private:
  KeepAwakeShared& shared_;
  bool& held_;
};

void keep_awake_worker(KeepAwakeShared& shared) {
  bool held = false;
  WorkerExit exit_step(shared, held);  // declared first, so it runs after the guard unlocked
  auto guard = shared.state_mutex.lock();
  KeepAwakeState& state = shared.state;
  for (;;) {
    if (guard.poisoned() || state.stop) break;
    if (state.deadline && KeepAwakeClock::now() >= *state.deadline) {
      state.requested = false;
      state.deadline.reset();
    }
    if (state.requested != held) {
      const bool turn_on = state.requested;
      state.transition_pending = true;
      guard.unlock();
      // Never call the backend under the lock: it may block for a long time.
      if (turn_on && shared.backend->set_keep_awake_inhibit(true)) {
        held = true;
        guard.lock().lock();
        if (!guard.poisoned()) {
          state.inhibited = true;
          state.transition_pending = false;
        }
      } else if (turn_on) {
        // A backend that refuses once will refuse again: give up for the run.
        shared.enabled.store(false);
        guard.lock().lock();
        if (!guard.poisoned()) {
          state.requested = false;
          state.inhibited = false;
          state.deadline.reset();
          state.transition_pending = false;
        }
      } else {
        shared.backend->set_keep_awake_inhibit(false);
        held = false;
        guard.lock().lock();
        if (!guard.poisoned()) {
          state.inhibited = false;
          state.transition_pending = false;
        }
      }
      shared.changed.notify_all();
      continue;
    }
    if (state.deadline) {
      shared.wake.wait_until(guard.lock(), *state.deadline);
    } else {
      shared.wake.wait(guard.lock());
    }
  }
}

void start_keep_awake_worker(KeepAwakeController& controller) {
  KeepAwakeShared& shared = *controller.shared;
  auto worker_guard = controller.worker_mutex.lock();
  if (worker_guard.poisoned()) return;
  if (controller.worker) {
    shared.wake.notify_one();
    return;
  }
  {
    auto guard = shared.state_mutex.lock();
    if (guard.poisoned() || shared.state.stop || !shared.state.requested) return;
    shared.state.worker_running = true;
  }
  try {
    controller.worker.emplace([shared_part = controller.shared] {
      pthread_setname_np(pthread_self(), std::string(kWorkerName).substr(0, 15).c_str());
      try {
        keep_awake_worker(*shared_part);
      } catch (...) {
        // The worker's exit step has released the backend; nobody else
        // could do anything with the fault.
      }
    });
  } catch (...) {
    // No thread: keep-awake cannot work in this run.
    {
      auto guard = shared.state_mutex.lock();
      if (!guard.poisoned()) {
        shared.state.worker_running = false;
        shared.state.requested = false;
        shared.state.deadline.reset();
      }
    }
    shared.enabled.store(false);
    shared.changed.notify_all();
  }
}

}  // namespace

std::string_view keep_awake_mode_text(KeepAwakeMode mode) {
  switch (mode) {
    case KeepAwakeMode::Off:
      return "off";
    case KeepAwakeMode::Auto:
      return "auto";
    case KeepAwakeMode::On:
      return "on";
  }
  return "off";
}

std::optional<KeepAwakeMode> parse_keep_awake_mode_trimmed(std::string_view text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  for (KeepAwakeMode mode : {KeepAwakeMode::Off, KeepAwakeMode::Auto, KeepAwakeMode::On}) {
    if (trimmed == keep_awake_mode_text(mode)) return mode;
  }
  return std::nullopt;
}

std::shared_ptr<KeepAwakeBackend> empty_keep_awake_backend() {
  return std::make_shared<EmptyKeepAwakeBackend>();
}

KeepAwakeController::KeepAwakeController(KeepAwakeClock::duration grace,
                                         std::shared_ptr<KeepAwakeBackend> backend, bool enabled)
    : shared(std::make_shared<KeepAwakeShared>(grace, std::move(backend), enabled)) {}

KeepAwakeController::~KeepAwakeController() { shutdown_keep_awake(*this); }

void request_keep_awake(KeepAwakeController& controller, KeepAwakeMode mode,
                        std::uint32_t active_agents) {
  KeepAwakeShared& shared = *controller.shared;
  const bool wanted =
      mode == KeepAwakeMode::On || (mode == KeepAwakeMode::Auto && active_agents > 0);
  auto guard = shared.state_mutex.lock();
  KeepAwakeState& state = shared.state;
  if (guard.poisoned() || state.stop) return;

  if (wanted) {
    if (!shared.enabled.load()) return;
    const bool start_worker = !state.worker_running;
    const bool news_for_worker = !state.requested || state.deadline.has_value();
    state.requested = true;
    state.deadline.reset();
    if (state.worker_running && news_for_worker) shared.wake.notify_one();
    guard.unlock();
    if (start_worker) start_keep_awake_worker(controller);
    return;
  }

  if (mode == KeepAwakeMode::Auto) {
    // The agents stopped: release only after the grace period.
    if (state.requested || state.inhibited) {
      const auto now = KeepAwakeClock::now();
      const bool set_now = !state.deadline;
      if (set_now) state.deadline = now + shared.grace;
      if (now >= *state.deadline) {
        state.requested = false;
        state.deadline.reset();
        shared.wake.notify_one();
      } else if (set_now) {
        shared.wake.notify_one();
      }
    } else {
      const bool had_deadline = state.deadline.has_value();
      state.requested = false;
      state.deadline.reset();
      if (had_deadline) shared.wake.notify_one();
    }
    return;
  }

  const bool notify = state.requested || state.deadline.has_value();
  state.requested = false;
  state.deadline.reset();
  if (notify) shared.wake.notify_one();
}

void shutdown_keep_awake(KeepAwakeController& controller) {
  KeepAwakeShared& shared = *controller.shared;
  {
    auto guard = shared.state_mutex.lock();
    if (!guard.poisoned()) {
      shared.state.stop = true;
      shared.state.requested = false;
      shared.state.deadline.reset();
    }
    // Woken even when poisoned: the worker then leaves its loop and releases
    // the backend, where it would otherwise sleep and the join below hang.
    shared.wake.notify_all();
  }
  std::optional<std::thread> handle;
  {
    auto worker_guard = controller.worker_mutex.lock();
    if (!worker_guard.poisoned()) {
      handle.swap(controller.worker);
    }
  }
  if (handle) {
    if (handle->joinable() && handle->get_id() != std::this_thread::get_id()) handle->join();
    return;
  }
  auto guard = shared.state_mutex.lock();
  while (!guard.poisoned() && shared.state.worker_running) shared.changed.wait(guard.lock());
}

void release_keep_awake_and_wait(KeepAwakeController& controller) {
  KeepAwakeShared& shared = *controller.shared;
  auto guard = shared.state_mutex.lock();
  if (guard.poisoned()) return;
  KeepAwakeState& state = shared.state;
  state.requested = false;
  state.deadline.reset();
  shared.wake.notify_one();
  while ((state.inhibited || state.transition_pending) && state.worker_running &&
         !state.requested) {
    shared.changed.wait(guard.lock());
    if (guard.poisoned()) break;
  }
}

}  // namespace kestrune
