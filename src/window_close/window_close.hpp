// The close coordinator: what closing the main window does, and how the
// program quits and exits.
//
// Created by the program entry before the application exists and shared with
// everything that may end the program. The quit path is orderly (the
// supervisor stops an owned service first); the exit path ends the event loop
// once, with the first code asked for. The close-request protocol that works
// on `close` lives in closing/closing.hpp.
//
// One mutex guards `close`. It is never held while another lock is taken, an
// event is emitted, a window message or closure is posted, or a thread is
// started: every step copies what it needs, releases, acts, and checks the
// request's identity again in its next step.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/poison_mutex.hpp"
#include "connection/ready_file.hpp"
#include "lifecycle/supervisor_command.hpp"
#include "platform/app.hpp"
#include "platform/window.hpp"
#include "window_close/close_types.hpp"

namespace kestrune {

// The prompt id of an open installation check, shared by the close
// coordinator, the lifecycle updates and the commands. A poisoned mutex reads
// as "cannot check the choice".
struct PromptIdCell {
  PoisonMutex mutex;
  std::optional<std::string> value;  // guarded by mutex
};

// How long the page has to acknowledge a close question, and how long after
// asking a second close still counts as impatience rather than "quit".
inline constexpr std::chrono::nanoseconds kCloseAckWait =
    std::chrono::seconds(1) + std::chrono::nanoseconds(500'000'000);

// Always made by new_window_close (shared): the close threads hold it.
class WindowClose : public std::enable_shared_from_this<WindowClose> {
 public:
  // `close_ack_wait` is for tests only; the program keeps kCloseAckWait.
  WindowClose(CommandSender command_tx, std::shared_ptr<std::atomic<bool>> exiting,
              std::shared_ptr<PromptIdCell> pending_prompt_id,
              std::chrono::nanoseconds close_ack_wait = kCloseAckWait);
  WindowClose(const WindowClose&) = delete;
  WindowClose& operator=(const WindowClose&) = delete;

  // Set once by the setup; a poisoned lock leaves it unchanged.
  void set_smoke_mode(bool smoke);
  bool smoke_mode() const;

  // Records the connected service as the session the page shows, withdrawing
  // a question asked for the previous one (no event). False, and nothing
  // changed, while exiting or on a poisoned lock.
  bool attach_service_session(const ServiceConnection& connection, ConnectionMode mode);
  // An allowed navigation: the page that may have been asked is gone.
  void reset_close_for_navigation();
  // A service was attached and this is no smoke run (the tray is not looked
  // at). False on a poisoned lock.
  bool close_to_tray_allowed() const;
  // The attached session's service id is `service_id`, byte for byte.
  bool is_attached_service(std::string_view service_id) const;
  // The title of the attached service's mode (the owned one for "existing"),
  // " — " and the status. None before any attach or on a poisoned lock.
  std::optional<std::string> window_title_with_status(std::string_view status) const;

  // Orderly shutdown: hides the main window, withdraws a pending question
  // (no event), clears the prompt id and posts the quit closure. A second
  // call only hides the window.
  void request_quit(const platform::App& app);
  // Posts the exit closure once: only the first caller's code counts.
  void request_exit(const platform::App& app, int code);
  // Keeps the program running in the tray once a service was attached
  // (outside smoke mode, and unless already exiting); otherwise request_exit.
  void exit_unless_tray_keeps_running(const platform::App& app, int code);

  const std::shared_ptr<std::atomic<bool>>& exiting() const { return exiting_; }
  const std::shared_ptr<std::atomic<bool>>& quit_started() const { return quit_started_; }
  // The exit closure has been posted.
  bool exit_started() const { return exit_started_.load(); }
  const std::shared_ptr<PromptIdCell>& pending_prompt_id() const { return pending_prompt_id_; }
  const CommandSender& command_tx() const { return command_tx_; }

  // The state that changes together; see closing/closing.hpp for the steps
  // that work on it.
  mutable PoisonMutex close_mutex;
  CloseState close;  // guarded by close_mutex
  // The page's last "activeAgents", copied into a close request.
  std::atomic<std::uint32_t> active_agents{0};
  const std::chrono::nanoseconds close_ack_wait;

 private:
  CommandSender command_tx_;
  std::shared_ptr<std::atomic<bool>> quit_started_;
  std::shared_ptr<std::atomic<bool>> exiting_;
  std::shared_ptr<PromptIdCell> pending_prompt_id_;
  std::atomic<bool> exit_started_{false};
};

std::shared_ptr<WindowClose> new_window_close(
    CommandSender command_tx, std::shared_ptr<std::atomic<bool>> exiting,
    std::shared_ptr<PromptIdCell> pending_prompt_id,
    std::chrono::nanoseconds close_ack_wait = kCloseAckWait);

// The closures request_exit and request_quit post to the GUI thread; each
// runs once there. The exit closure prepares the exit and ends the event loop
// with `code`. The quit closure prepares the exit, raises `quit_started` and
// sends Shutdown to the supervisor; when the supervisor is gone or the
// service is not ours (`attached`), it asks the managed WindowClose for the
// exit with 0 at once, otherwise the supervisor's quit report ends the program.
void exit_on_main_thread(const platform::App& app, int code);
void quit_on_main_thread(const platform::App& app, const CommandSender& sender,
                         const std::shared_ptr<std::atomic<bool>>& quit_started, bool attached);

// Takes the waiter out of the request and wakes the acknowledgement timer
// through it, which then ends without effect.
void cancel_close_waiter(PendingClose& pending);

// GUI thread, before the program ends: hides the main window and the tray
// icon, stops keep-awake and writes the pending window geometry (waiting for
// that write at most kWindowGeometryExitWait).
void prepare_for_exit(const platform::App& app);

// The window is "main", its URL can be read and it is the application's own page.
bool main_page_trusted(const platform::Window& window);

}  // namespace kestrune
