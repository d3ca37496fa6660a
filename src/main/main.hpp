// The spine of the process: the program entry and the run-loop callback.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/app.hpp"

namespace kestrune {

class WindowClose;

// Never returns: the process ends inside the event loop with its exit code,
// or earlier with 1 (the application cannot be built) or 101 (fatal).
[[noreturn]] void desktop_main(std::vector<std::string> arguments);

void on_run_event(const std::shared_ptr<WindowClose>& window_close, platform::App& app,
                  const platform::RunEvent& event);

}  // namespace kestrune
