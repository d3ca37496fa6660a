// The service child process: started without a shell, its standard input a
// pipe that we hold for its whole life, watched through a process descriptor.
//
// Waiting (with or without a time limit), killing and reaping all go through
// the descriptor, so a kill can never reach a process id that was already
// reaped and reused. Plain POSIX and Linux system calls only.
//
// The child leads a process group of its own, so whatever it starts (helpers
// that do not leave the group on purpose) can be ended with it. The group's
// number is the child's process id; it cannot be taken by another group while
// the child is unreaped, so the group is only ever signalled before the child
// is reaped: its end is first observed without reaping it, what is left of its
// group is ended, and only then is it reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "connection/files.hpp"
#include "platform/result.hpp"

namespace kestrune {

// How a child ended, as the kernel reported it.
struct ChildStatus {
  bool exited = false;  // ended through exit(); false: ended by a signal
  int code = 0;  // the exit code, or the signal number

  // The raw status is 0: a clean exit with code 0.
  bool clean() const { return exited && code == 0; }
};

struct ChildSpec {
  std::filesystem::path executable;  // run as is, never looked up in PATH
  std::vector<std::string> arguments;  // after the program name
  std::filesystem::path working_directory;
};

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the child: standard input the read end of a new pipe (our write
  // end is close-on-exec), standard output and error the null device, no
  // other descriptor of ours, the environment passed on unchanged, every signal at its default disposition
  // and none blocked, in a new process group that it leads. Fails with the
  // system's text when the program cannot be started (a missing or
  // non-executable file, a missing directory).
  static platform::Result<ChildProcess> spawn(const ChildSpec& spec);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is killed with its group and reaped: none is left
  // behind, and no zombie either.
  ~ChildProcess();

  // After the child has ended, what is left of its group gets SIGTERM and
  // this long to end before SIGKILL; then at most kGroupKillWait more for the
  // killed ones to be gone.
  static constexpr std::chrono::milliseconds kGroupTermGrace{2000};
  static constexpr std::chrono::milliseconds kGroupKillWait{1000};

  pid_t pid() const { return pid_; }

  // Closes our end of the standard-input pipe: the request to stop. Later
  // calls do nothing.
  void close_stdin();
  bool stdin_open() const { return static_cast<bool>(stdin_); }

  // The stored exit status, without asking the kernel again.
  const std::optional<ChildStatus>& status() const { return status_; }

  // Non-blocking while the child runs: the exit status (stored, then kept),
  // nothing while the child runs, or the system's text when the wait itself
  // failed. Once the child is seen to have ended, what is left of its group
  // is ended first (up to kGroupTermGrace + kGroupKillWait) and the child is
  // reaped; only then is the status stored and returned.
  platform::Result<std::optional<ChildStatus>> try_wait();

  // Waits until the child ends or the deadline passes, without spinning.
  // The status, or nothing at the deadline; a wait error counts as running.
  // Ending the rest of the group (see try_wait) may take it past the deadline.
  std::optional<ChildStatus> wait_until(Clock::time_point deadline);

  // Sends SIGKILL to the child and to its whole group unless the exit has
  // already been observed. False when the child could not be signalled.
  bool kill();

 private:
  ChildProcess() = default;
  void release();
  // What is left of the group: SIGTERM, a bounded wait for it to be gone,
  // SIGKILL, another bounded wait. Only while the child is unreaped.
  void end_group() const;
  // Reaps the child, whose end has been observed; errors are ignored.
  void reap();

  pid_t pid_ = -1;
  UniqueFd pidfd_;  // absent on kernels without pidfd_open
  UniqueFd stdin_;
  std::optional<ChildStatus> status_;
};

}  // namespace kestrune
