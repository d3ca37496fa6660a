// The service child process: started without a shell, its standard input a
// pipe that we hold for its whole life, watched through a process descriptor.
//
// Waiting (with or without a time limit), killing and reaping all go through
// the descriptor, so a kill can never reach a process id that was already
// reaped and reused. Plain POSIX and Linux system calls only.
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
  // and none blocked. Fails with the system's text when the program cannot
  // be started (a missing or non-executable file, a missing directory).
  static platform::Result<ChildProcess> spawn(const ChildSpec& spec);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is killed and reaped: none is left behind, and no
  // zombie either.
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Closes our end of the standard-input pipe: the request to stop. Later
  // calls do nothing.
  void close_stdin();
  bool stdin_open() const { return static_cast<bool>(stdin_); }

  // The stored exit status, without asking the kernel again.
  const std::optional<ChildStatus>& status() const { return status_; }

  // Non-blocking: the exit status (stored, then kept), nothing while the child
  // runs, or the system's text when the wait itself failed.
  platform::Result<std::optional<ChildStatus>> try_wait();

  // Waits until the child ends or the deadline passes, without spinning.
  // The status, or nothing at the deadline; a wait error counts as running.
  std::optional<ChildStatus> wait_until(Clock::time_point deadline);

  // Sends SIGKILL unless the exit has already been observed. False when the
  // signal could not be sent.
  bool kill();

 private:
  ChildProcess() = default;
  void release();

  pid_t pid_ = -1;
  UniqueFd pidfd_;  // absent on kernels without pidfd_open
  UniqueFd stdin_;
  std::optional<ChildStatus> status_;
};

}  // namespace kestrune
