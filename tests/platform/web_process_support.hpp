// The web engine's web processes below this one, for tests that end them from
// outside as a crash, the out-of-memory killer or a user's task manager would.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

#include "platform/web_engine.hpp"

namespace platform::test {

// The web processes (one per web view that shows a page) that still run.
inline std::vector<pid_t> web_processes() {
  std::vector<pid_t> found;
  for (pid_t pid : running_web_engine_helpers()) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    // The kernel keeps the first 15 bytes of "WebKitWebProcess".
    if (name == "WebKitWebProces") found.push_back(pid);
  }
  return found;
}

// Kills every web process at once; how many were sent the signal.
inline std::size_t kill_web_processes() {
  std::size_t killed = 0;
  for (pid_t pid : web_processes()) killed += ::kill(pid, SIGKILL) == 0 ? 1 : 0;
  return killed;
}

}  // namespace platform::test
