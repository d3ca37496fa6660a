#include "ipc/task_runtime.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/thread.hpp"

namespace kestrune {

struct TaskRuntime::Shared {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> queue;  // guarded by mutex
  std::size_t workers = 0;                  // guarded by mutex
  std::size_t idle = 0;                     // guarded by mutex
  bool stopping = false;                    // guarded by mutex
  std::size_t max_workers = 1;
  std::chrono::milliseconds idle_timeout{0};
};

namespace {

void run_task(std::function<void()>& task) {
  // A task must not take its worker down with it; the tasks answer their
  // calls themselves, and a call left unanswered is rejected when its
  // resolver is dropped.
  try {
    task();
  } catch (...) {
  }
}

void work(const std::shared_ptr<TaskRuntime::Shared>& shared) {
  std::unique_lock lock(shared->mutex);
  for (;;) {
    if (shared->queue.empty()) {
      if (shared->stopping) break;
      ++shared->idle;
      const bool woke = shared->ready.wait_for(lock, shared->idle_timeout, [&] {
        return !shared->queue.empty() || shared->stopping;
      });
      --shared->idle;
      if (!woke) break;
      continue;
    }
    auto task = std::move(shared->queue.front());
    shared->queue.pop_front();
    lock.unlock();
    run_task(task);
    task = nullptr;  // released outside the lock
    lock.lock();
  }
  --shared->workers;
}

}  // namespace

TaskRuntime::TaskRuntime(std::size_t max_workers, std::chrono::milliseconds idle_timeout)
    : shared_(std::make_shared<Shared>()) {
  shared_->max_workers = max_workers == 0 ? 1 : max_workers;
  shared_->idle_timeout = idle_timeout;
}

TaskRuntime::~TaskRuntime() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->ready.notify_all();
}

void TaskRuntime::spawn(std::function<void()> task) {
  bool start_worker = false;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->queue.push_back(std::move(task));
    if (shared_->idle == 0 && shared_->workers < shared_->max_workers) {
      ++shared_->workers;
      start_worker = true;
    }
  }
  if (!start_worker) {
    shared_->ready.notify_one();
    return;
  }
  auto started = platform::spawn_detached([shared = shared_] { work(shared); });
  if (started.ok()) return;
  // No thread: run what waits here, so no task is lost.
  std::unique_lock lock(shared_->mutex);
  --shared_->workers;
  const bool others = shared_->workers > 0;
  if (others) {
    lock.unlock();
    shared_->ready.notify_one();
    return;
  }
  while (!shared_->queue.empty()) {
    auto pending = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    lock.unlock();
    run_task(pending);
    pending = nullptr;
    lock.lock();
  }
}

}  // namespace kestrune
