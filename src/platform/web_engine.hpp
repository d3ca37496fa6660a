// The web engine's helper processes: the web, network and GPU processes that
// the engine starts beside the program (below a launcher when it sandboxes
// them). The engine names none of them to the program, so they are found in
// the process table, below this process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <vector>

#include "platform/result.hpp"

namespace platform {

// The engine's helpers below this process that have not ended yet.
std::vector<pid_t> running_web_engine_helpers();

// Kills the helpers that still run and waits until each has ended, for at most
// `limit`. What they had not saved is lost, so this is only for a program's
// last moment when their data is thrown away, and only after the engine was
// given its own chance to end them (App::end_web_engine). Returns how many were
// ended; an error when one still ran at the limit.
Result<std::size_t> kill_web_engine_helpers(std::chrono::milliseconds limit);

}  // namespace platform
