// The task runtime: every task runs, on at most the given number of workers,
// a failing task does not stop the others, and workers come back after idling.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "ipc/task_runtime.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;

struct Counter {
  std::mutex mutex;
  std::condition_variable changed;
  int done = 0;
  void add() {
    std::lock_guard lock(mutex);
    ++done;
    changed.notify_all();
  }
  bool wait_for(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return done >= count; });
  }
};

TEST(TaskRuntime, RunsEveryTaskOnAtMostTheWorkersGiven) {
  TaskRuntime runtime(2, 1s);
  Counter counter;
  std::atomic<int> running{0}, most{0};
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> on_caller{false};
  for (int i = 0; i < 40; ++i) {
    runtime.spawn([&] {
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      if (std::this_thread::get_id() == caller) on_caller = true;
      std::this_thread::sleep_for(1ms);
      --running;
      counter.add();
    });
  }
  ASSERT_TRUE(counter.wait_for(40));
  EXPECT_LE(most.load(), 2);
  EXPECT_FALSE(on_caller.load());
}

TEST(TaskRuntime, AFailingTaskAndIdleWorkersLoseNothing) {
  TaskRuntime runtime(1, 20ms);
  Counter counter;
  runtime.spawn([] { throw std::runtime_error("task failed"); });
  runtime.spawn([&] { counter.add(); });
  ASSERT_TRUE(counter.wait_for(1));
  // The worker ends after idling; the next task starts another.
  std::this_thread::sleep_for(100ms);
  runtime.spawn([&] { counter.add(); });
  ASSERT_TRUE(counter.wait_for(2));
}

TEST(TaskRuntime, TasksGivenBeforeTheRuntimeGoesStillRun) {
  Counter counter;
  {
    TaskRuntime runtime(1, 1s);
    for (int i = 0; i < 5; ++i) {
      runtime.spawn([&] {
        std::this_thread::sleep_for(5ms);
        counter.add();
      });
    }
  }
  EXPECT_TRUE(counter.wait_for(5));
}

}  // namespace
}  // namespace kestrune
