#include "lifecycle/child_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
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

// waitid on the child, through its descriptor when it has one, retried on
// EINTR. 0, or the error number.
int wait_for(pid_t pid, const UniqueFd& pidfd, siginfo_t& info, int options) {
  int result;
  do {
    result = pidfd ? ::waitid(kPidfdIdType, static_cast<id_t>(pidfd.get()), &info, options)
                   : ::waitid(P_PID, static_cast<id_t>(pid), &info, options);
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : errno;
}

// The members of a process group that have not ended, as the process table
// (/proc) shows them: true when there is one, false when there is none,
// nothing when the table cannot be read. The table is the only complete
// answer: a member's parent may have ended, so it need not be a descendant of
// ours, and kill(-group, 0) counts the unreaped leader as a member. A zombie
// counts as ended, unless other threads of it still run (only its first
// thread ended).
std::optional<bool> group_has_live_member(pid_t group) {
  DIR* table = ::opendir("/proc");
  if (table == nullptr) return std::nullopt;
  bool live = false;
  bool unreadable = false;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(table);
    if (entry == nullptr) {
      unreadable = errno != 0;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    // Room for any entry name: the debug build's format check cannot see
    // that only digits reach this point, and fails the build over a smaller one.
    char path[sizeof "/proc//stat" + sizeof entry->d_name];
    std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // ended meanwhile
    char buffer[1024];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (got <= 0) continue;
    // "pid (comm) state ppid pgrp ...": the command may hold spaces and
    // parentheses, so the fields are counted from the last ')'.
    const std::string_view line(buffer, static_cast<std::size_t>(got));
    const auto close = line.rfind(')');
    if (close == std::string_view::npos) continue;
    std::string_view rest = line.substr(close + 1);
    // Fields after the command: 0 state, 2 pgrp, 17 num_threads.
    char state = 0;
    long pgrp = 0;
    long threads = 0;
    for (int field = 0; field <= 17; ++field) {
      const auto start = rest.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const auto end = std::min(rest.find(' '), rest.size());
      const std::string_view value = rest.substr(0, end);
      if (field == 0) state = value.front();
      if (field == 2) std::from_chars(value.data(), value.data() + value.size(), pgrp);
      if (field == 17) std::from_chars(value.data(), value.data() + value.size(), threads);
      rest.remove_prefix(end);
    }
    if (pgrp != group) continue;
    const bool ended = (state == 'Z' || state == 'X' || state == 'x') && threads <= 1;
    if (!ended) {
      live = true;
      break;
    }
  }
  ::closedir(table);
  if (!live && unreadable) return std::nullopt;
  return live;
}

// Waits until the group has no member that has not ended, or the deadline
// passes (also when the process table cannot be read).
void wait_for_group_to_end(pid_t group, ChildProcess::Clock::time_point deadline) {
  using namespace std::chrono_literals;
  std::chrono::milliseconds pause = 2ms;
  for (;;) {
    const auto live = group_has_live_member(group);
    if (live && !*live) return;
    const auto now = ChildProcess::Clock::now();
    if (now >= deadline) return;
    std::this_thread::sleep_for(std::min<ChildProcess::Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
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
  // And it leads a process group of its own (group 0: the child's own id), so
  // that the helpers it starts can be ended with it.
  if ((error = posix_spawnattr_setsigmask(&setup.attributes, &none)) != 0 ||
      (error = posix_spawnattr_setsigdefault(&setup.attributes, &all)) != 0 ||
      (error = posix_spawnattr_setpgroup(&setup.attributes, 0)) != 0 ||
      (error = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK |
                                                               POSIX_SPAWN_SETSIGDEF |
                                                               POSIX_SPAWN_SETPGROUP)) != 0) {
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
    // Ended but not reaped yet: the group is still the child's own.
    if (wait_for(pid_, pidfd_, info, WEXITED | WNOWAIT) == 0) end_group();
    reap();
  }
  pidfd_.reset();
  pid_ = -1;
}

void ChildProcess::end_group() const {
  const pid_t group = pid_;
  // A stopped member acts on SIGTERM only once it is continued.
  (void)::kill(-group, SIGTERM);
  (void)::kill(-group, SIGCONT);
  wait_for_group_to_end(group, Clock::now() + kGroupTermGrace);
  // Also when the table showed none left: a member the table could not show
  // (or one that was just starting) gets no other chance to be ended.
  (void)::kill(-group, SIGKILL);
  wait_for_group_to_end(group, Clock::now() + kGroupKillWait);
}

void ChildProcess::reap() {
  siginfo_t info{};
  (void)wait_for(pid_, pidfd_, info, WEXITED);
}

void ChildProcess::close_stdin() { stdin_.reset(); }

platform::Result<std::optional<ChildStatus>> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return platform::fail("no child process");
  siginfo_t info{};
  // Observed without reaping: until the rest of its group is ended, the
  // child's unreaped entry keeps the group's number from being reused.
  if (const int error = wait_for(pid_, pidfd_, info, WEXITED | WNOHANG | WNOWAIT); error != 0) {
    return platform::fail(system_text(error));
  }
  const auto ended = status_from(info);
  if (!ended) return std::optional<ChildStatus>();
  end_group();
  reap();
  status_ = ended;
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
  const bool sent = pidfd_ ? ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0) == 0
                           : ::kill(pid_, SIGKILL) == 0;
  // Not reaped yet (no status stored), so the group's number is still the
  // child's: what it started dies with it. The child itself was signalled
  // above in case it left the group.
  (void)::kill(-pid_, SIGKILL);
  return sent;
}

}  // namespace kestrune
