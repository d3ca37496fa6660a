// The small asynchronous runtime of the commands that do not run on the GUI
// thread: a few worker threads taking tasks in the order they were given.
//
// Workers start on demand and end after a while without work, so an idle
// program keeps no threads for it. A task that cannot get a worker (no thread
// could be started) runs on the caller's thread instead: every task runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace kestrune {

class TaskRuntime {
 public:
  explicit TaskRuntime(std::size_t max_workers = 2,
                       std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  // Workers still running finish the tasks already given, then end.
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  void spawn(std::function<void()> task);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace kestrune
