// The setup hook: turns the launch options into the program's working set on
// the first iteration of the event loop.
#pragma once

#include <atomic>
#include <memory>

#include "ipc/invoke_handler.hpp"
#include "lifecycle/supervisor_command.hpp"
#include "platform/app.hpp"
#include "platform/result.hpp"
#include "window_close/window_close.hpp"

namespace kestrune {

// What the program entry moves into the setup hook.
struct SetupCarried {
  CommandSender command_tx;
  CommandReceiver command_rx;
  std::shared_ptr<WindowClose> window_close;
  std::shared_ptr<std::atomic<bool>> exiting;
  std::shared_ptr<PromptIdCell> pending_prompt_id;
  // The command dispatcher's binding: the dispatcher was registered before
  // the application existed and learns it here.
  std::shared_ptr<InvokeAppBinding> invoke_binding;
};

// Runs once on the GUI thread. An error is fatal: the layer prints
// "Failed to setup app: " with its text and ends the process with 101.
platform::Result<void> setup_app(SetupCarried carried, platform::App& app);

}  // namespace kestrune
