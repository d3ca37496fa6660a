#include "lifecycle/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace kestrune {
namespace {

// waitid's identifier type for a process descriptor (Linux 5.4).
constexpr auto kPidfdIdType = static_cast<idtype_t>(3);

std::string system_text(int error) { return std::strerror(error); }

int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

std::optional<ChildStatus> status_from(const siginfo_t& info) {
  if (info.si_pid == 0) return std::nullopt;  // WNOHANG and still running
  if (info.si_code == CLD_EXITED) return ChildStatus{true, info.si_status};
  return ChildStatus{false, info.si_status};
}

// Spawn attributes and file actions, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  bool actions_ready = false;
  bool attributes_ready = false;
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

platform::Result<ChildProcess> ChildProcess::spawn(const ChildSpec& spec) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return platform::fail(system_text(errno));
  UniqueFd read_end(pipe_ends[0]);
  UniqueFd write_end(pipe_ends[1]);

  SpawnSetup setup;
  int error = posix_spawn_file_actions_init(&setup.actions);
  if (error != 0) return platform::fail(system_text(error));
  setup.actions_ready = true;
  error = posix_spawnattr_init(&setup.attributes);
  if (error != 0) return platform::fail(system_text(error));
  setup.attributes_ready = true;

  // dup2 clears close-on-exec on descriptor 0 (also when the read end is 0).
  if ((error = posix_spawn_file_actions_adddup2(&setup.actions, read_end.get(), 0)) != 0 ||
      (error = posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0)) != 0 ||
      (error = posix_spawn_file_actions_adddup2(&setup.actions, 1, 2)) != 0 ||
      (error = posix_spawn_file_actions_addchdir_np(&setup.actions,
                                                    spec.working_directory.c_str())) != 0 ||
      // Descriptors that other parts of the process opened without
      // close-on-exec (libraries do) stay out of the service.
      (error = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3)) != 0) {
    return platform::fail(system_text(error));
  }

  // The child starts with no blocked signal and every disposition at its
  // default (this program ignores SIGPIPE; the service must not inherit that).
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  if ((error = posix_spawnattr_setsigmask(&setup.attributes, &none)) != 0 ||
      (error = posix_spawnattr_setsigdefault(&setup.attributes, &all)) != 0 ||
      (error = posix_spawnattr_setflags(&setup.attributes,
                                        POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) != 0) {
    return platform::fail(system_text(error));
  }

  std::string program = spec.executable.string();
  std::vector<char*> argv;
  argv.reserve(spec.arguments.size() + 2);
  argv.push_back(program.data());
  std::vector<std::string> arguments = spec.arguments;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // glibc reports a failed exec (and a failed file action) as the result of
  // posix_spawn itself, so a start that cannot happen fails here at once.
  pid_t pid = -1;
  error = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (error != 0) return platform::fail(system_text(error));

  ChildProcess child;
  child.pid_ = pid;
  child.stdin_ = std::move(write_end);
  // The unreaped child keeps its process id, so opening the descriptor now
  // cannot name another process.
  child.pidfd_ = UniqueFd(open_pidfd(pid));
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  stdin_.reset();
  if (pid_ > 0 && !status_) {
    kill();
    siginfo_t info{};
    int result;
    do {
      result = pidfd_ ? ::waitid(kPidfdIdType, static_cast<id_t>(pidfd_.get()), &info, WEXITED)
                      : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED);
    } while (result != 0 && errno == EINTR);
  }
  pidfd_.reset();
  pid_ = -1;
}

void ChildProcess::close_stdin() { stdin_.reset(); }

platform::Result<std::optional<ChildStatus>> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return platform::fail("no child process");
  siginfo_t info{};
  int result;
  do {
    result = pidfd_ ? ::waitid(kPidfdIdType, static_cast<id_t>(pidfd_.get()), &info,
                               WEXITED | WNOHANG)
                    : ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return platform::fail(system_text(errno));
  status_ = status_from(info);
  return status_;
}

std::optional<ChildStatus> ChildProcess::wait_until(Clock::time_point deadline) {
  for (;;) {
    auto checked = try_wait();
    if (checked.ok() && checked.value()) return checked.value();
    auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (pidfd_ && checked.ok()) {
      // The descriptor becomes readable when the process ends.
      pollfd watched{pidfd_.get(), POLLIN, 0};
      int timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
      ::poll(&watched, 1, timeout);
    } else {
      // Without a descriptor (or after a wait error) look again shortly.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

bool ChildProcess::kill() {
  if (status_ || pid_ <= 0) return true;
  if (pidfd_) return ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0) == 0;
  return ::kill(pid_, SIGKILL) == 0;
}

}  // namespace kestrune
