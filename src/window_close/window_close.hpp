// The close coordinator: how the program quits and exits.
//
// Created by the program entry before the application exists and shared with
// everything that may end the program. The quit path is orderly (the
// supervisor stops an owned service first); the exit path ends the event loop
// once, with the first code asked for.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lifecycle/supervisor_command.hpp"
#include "platform/app.hpp"
#include "window_close/close_types.hpp"

namespace kestrune {


// The prompt id of an open installation check, shared by the close
// coordinator, the lifecycle updates and the commands.
struct PromptIdCell {
  std::mutex mutex;
  std::optional<std::string> value;
};

class WindowClose {
 public:
  WindowClose(CommandSender command_tx, std::shared_ptr<std::atomic<bool>> exiting,
              std::shared_ptr<PromptIdCell> pending_prompt_id);

  void set_smoke_mode(bool smoke);
  bool smoke_mode() const;

  // Orderly shutdown: hides the main window and lets the quit closure stop the
  // supervisor's service. A second call only hides the window.
  void request_quit(const platform::App& app);
  // Ends the event loop with `code`; only the first caller's code counts.
  void request_exit(const platform::App& app, int code);

  // What the attached service's connection mode is; none until one connected.
  void set_session_mode(std::optional<ConnectionMode> mode);

  const std::shared_ptr<std::atomic<bool>>& exiting() const { return exiting_; }
  const std::shared_ptr<std::atomic<bool>>& quit_started() const { return quit_started_; }
  bool exit_started() const { return exit_started_.load(); }
  const std::shared_ptr<PromptIdCell>& pending_prompt_id() const { return pending_prompt_id_; }
  const CommandSender& command_tx() const { return command_tx_; }

 private:
  CommandSender command_tx_;
  std::shared_ptr<std::atomic<bool>> quit_started_;
  std::shared_ptr<std::atomic<bool>> exiting_;
  std::shared_ptr<PromptIdCell> pending_prompt_id_;
  mutable std::mutex close_mutex_;
  bool smoke_ = false;
  std::optional<ConnectionMode> session_mode_;
  std::atomic<bool> exit_started_{false};
};

std::shared_ptr<WindowClose> new_window_close(CommandSender command_tx,
                                              std::shared_ptr<std::atomic<bool>> exiting,
                                              std::shared_ptr<PromptIdCell> pending_prompt_id);

// Hides the main window before the program ends. Runs on the GUI thread.
void prepare_for_exit(const platform::App& app);

}  // namespace kestrune
