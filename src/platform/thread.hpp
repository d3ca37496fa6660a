// Operating-system threads with an explicit stack size, and the fatal-error exit.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/result.hpp"

namespace platform {

// Writes the message and a line break to standard error and ends the process
// at once with code 101.
[[noreturn]] void fatal(const std::string& message);

// Starts a detached thread. Returns an error when the thread cannot be started.
// A stack size of 0 means the system default; names longer than 15 bytes are cut.
Result<void> spawn_detached(std::function<void()> body, const std::string& name = {},
                            std::size_t stack_size = 0);

// Runs the body on a new thread with the given stack size and waits for it.
// Fails when the thread cannot be started or joined.
Result<void> run_on_thread_and_join(std::function<void()> body, const std::string& name,
                                    std::size_t stack_size);

}  // namespace platform
