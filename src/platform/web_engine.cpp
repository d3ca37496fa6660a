#include "platform/web_engine.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

struct ProcessEntry {
  pid_t parent = 0;
  std::string name;  // the kernel's command name, cut to 15 bytes
  char state = '?';
};

std::optional<ProcessEntry> read_process(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // "pid (name) state parent ...": the name may hold spaces and parentheses.
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open ||
      close + 4 >= text.size()) {
    return std::nullopt;
  }
  ProcessEntry entry;
  entry.name = text.substr(open + 1, close - open - 1);
  entry.state = text[close + 2];
  try {
    entry.parent = static_cast<pid_t>(std::stol(text.substr(close + 4)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return entry;
}

// A helper that has ended but was not yet waited for stays in the table.
bool has_ended(const ProcessEntry& entry) { return entry.state == 'Z' || entry.state == 'X'; }

// The engine names its helpers WebKitWebProcess, WebKitNetworkProcess and
// WebKitGPUProcess; nothing else below the program carries that prefix.
bool is_engine_helper(const ProcessEntry& entry) { return entry.name.rfind("WebKit", 0) == 0; }

std::vector<pid_t> engine_helpers_below(pid_t root) {
  std::map<pid_t, ProcessEntry> table;
  std::error_code error;
  for (const auto& dir : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = dir.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (auto entry = read_process(pid)) table.emplace(pid, std::move(*entry));
  }
  // The sandbox puts a launcher between the program and a helper, so the
  // whole tree below the program is searched, not only its children.
  std::set<pid_t> below{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, entry] : table) {
      if (below.count(entry.parent) && below.insert(pid).second) grew = true;
    }
  }
  std::vector<pid_t> helpers;
  for (pid_t pid : below) {
    const ProcessEntry& entry = table[pid];
    if (pid != root && is_engine_helper(entry) && !has_ended(entry)) helpers.push_back(pid);
  }
  return helpers;
}

bool ended(pid_t pid) {
  auto entry = read_process(pid);
  return !entry || has_ended(*entry);
}

// Waits until the process behind the descriptor has ended or the deadline passes.
bool wait_for_end(int pidfd, pid_t pid, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (pidfd >= 0) {
      pollfd watched{pidfd, POLLIN, 0};
      const int ready = ::poll(&watched, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (ready > 0) return true;
      if (ready < 0 && errno == EINTR) continue;
      return false;
    }
    if (ended(pid)) return true;
    if (left.count() <= 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::vector<pid_t> running_web_engine_helpers() { return engine_helpers_below(::getpid()); }

Result<std::size_t> kill_web_engine_helpers(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  struct Target {
    pid_t pid;
    int pidfd;  // -1 without pidfd support
  };
  std::vector<Target> targets;
  for (pid_t pid : engine_helpers_below(::getpid())) {
    // Through a pidfd the signal reaches this process and never a newcomer
    // that took over its number after the search.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0 && errno != ENOSYS) continue;  // already gone
    const auto entry = read_process(pid);
    if (!entry || !is_engine_helper(*entry)) {
      if (pidfd >= 0) ::close(pidfd);
      continue;
    }
    const long sent = pidfd >= 0 ? ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0)
                                 : ::kill(pid, SIGKILL);
    if (sent != 0 && errno != ESRCH) {
      if (pidfd >= 0) ::close(pidfd);
      return fail("could not end the web engine's helper process " + std::to_string(pid));
    }
    targets.push_back({pid, pidfd});
  }
  std::size_t count = 0;
  bool late = false;
  for (const auto& target : targets) {
    if (wait_for_end(target.pidfd, target.pid, deadline)) {
      ++count;
    } else {
      late = true;
    }
    if (target.pidfd >= 0) ::close(target.pidfd);
  }
  if (late) return fail("a helper process of the web engine did not end in time");
  return count;
}

}  // namespace platform
