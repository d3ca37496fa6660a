/*
 * Carries out the close coordinator's state changes and its quit and exit paths. Most members lock
 * close_mutex only to read or change `close`, return a neutral value on a poisoned lock, and post
 * GUI work only after the lock is released. request_quit hides the window, withdraws a pending
 * question and clears the prompt id, then posts quit_on_main_thread. That closure sends Shutdown
 * and may call request_exit itself. request_exit posts exit_on_main_thread at most once, and both
 * closures run prepare_for_exit before anything else.
 */
#include "window_close/window_close.hpp"

#include "config/app_configuration.hpp"
#include "keep_awake/keep_awake.hpp"
#include "tray/tray_state.hpp"
#include "webview_policy/url_rules.hpp"
#include "window_close/window_title.hpp"
#include "window_state/window_geometry.hpp"

namespace kestrune {

namespace {

std::shared_ptr<platform::Window> main_window(const platform::App& app) {
  return app.get_window(std::string(kMainWindowLabel));
}

void hide_main(const platform::App& app) {
  // A missing main window is skipped, and a failed hide is ignored.
  if (auto main = main_window(app)) (void)main->hide();
}

// Withdraws the pending request without telling the page.
void remove_pending(CloseState& close) {
  if (!close.pending) return;
  // The waiter is woken before the request is dropped, so the acknowledgement timer is told now
  // instead of being left waiting.
  cancel_close_waiter(*close.pending);
  close.pending.reset();
}

}  // namespace

WindowClose::WindowClose(CommandSender command_tx, std::shared_ptr<std::atomic<bool>> exiting,
                         std::shared_ptr<PromptIdCell> pending_prompt_id,
                         std::chrono::nanoseconds ack_wait)
    : close_ack_wait(ack_wait),
      command_tx_(std::move(command_tx)),
      quit_started_(std::make_shared<std::atomic<bool>>(false)),
      exiting_(std::move(exiting)),
      pending_prompt_id_(std::move(pending_prompt_id)) {}

std::shared_ptr<WindowClose> new_window_close(CommandSender command_tx,
                                              std::shared_ptr<std::atomic<bool>> exiting,
                                              std::shared_ptr<PromptIdCell> pending_prompt_id,
                                              std::chrono::nanoseconds close_ack_wait) {
  return std::make_shared<WindowClose>(std::move(command_tx), std::move(exiting),
                                       std::move(pending_prompt_id), close_ack_wait);
}

void WindowClose::set_smoke_mode(bool smoke) {
  auto guard = close_mutex.lock();
  if (guard.poisoned()) return;
  close.smoke = smoke;
}

bool WindowClose::smoke_mode() const {
  auto guard = close_mutex.lock();
  return close.smoke;
}

bool WindowClose::attach_service_session(const ServiceConnection& connection,
                                         ConnectionMode mode) {
  auto guard = close_mutex.lock();
  if (guard.poisoned() || exiting_->load()) return false;
  // A question asked for the previous service is withdrawn with it.
  remove_pending(close);
  // The counter grows on every attach, so attaching to the same service id twice still gives two
  // distinct sessions (counter 1, then 2).
  ++close.session_counter;
  close.session = ServiceSession{
      connection.service_id, close.session_counter, close.page_generation,
      mode == ConnectionMode::Owned ? ServiceOwnership::Owned : ServiceOwnership::Attached};
  close.service_origin = url_origin_string(connection);
  close.session_mode = mode;
  return true;
}

void WindowClose::reset_close_for_navigation() {
  auto guard = close_mutex.lock();
  if (guard.poisoned()) return;
  ++close.page_generation;
  if (close.session) close.session->page_generation = close.page_generation;
  remove_pending(close);  // the page that was asked is gone
}

bool WindowClose::close_to_tray_allowed() const {
  auto guard = close_mutex.lock();
  if (guard.poisoned()) return false;
  return close.service_origin.has_value() && !close.smoke;
}

bool WindowClose::is_attached_service(std::string_view service_id) const {
  auto guard = close_mutex.lock();
  if (guard.poisoned()) return false;
  return close.session && close.session->service_id == service_id;
}

std::optional<std::string> WindowClose::window_title_with_status(std::string_view status) const {
  std::optional<ConnectionMode> mode;
  {
    auto guard = close_mutex.lock();
    if (guard.poisoned()) return std::nullopt;
    // Only the mode is copied under the lock; the title is built after release.
    mode = close.session_mode;
  }
  if (!mode) return std::nullopt;
  // Only a build mismatch keeps its suffix; a plain existing service reads
  // like our own once a status follows.
  const ConnectionMode shown = *mode == ConnectionMode::ExistingUnverified
                                   ? ConnectionMode::ExistingUnverified
                                   : ConnectionMode::Owned;
  return window_title(shown) + " — " + std::string(status);
}

void WindowClose::request_quit(const platform::App& app) {
  // Only the first caller gets past this; request_exit also raises exiting_, so a quit after an
  // exit only hides the window.
  if (exiting_->exchange(true)) {
    (void)app.post([app] { hide_main(app); });  // a second quit only hides
    return;
  }
  (void)app.post([app] { hide_main(app); });
  bool attached = false;
  {
    auto guard = close_mutex.lock();
    // A poisoned lock: treat the service as ours, so the supervisor is
    // waited for rather than a service left running unasked.
    if (!guard.poisoned()) {
      remove_pending(close);
      // Owned mode, or no session at all, leaves attached false, so the supervisor's report ends
      // the program.
      attached = close.session_mode == ConnectionMode::Existing ||
                 close.session_mode == ConnectionMode::ExistingUnverified;
    }
  }
  {
    auto guard = pending_prompt_id_->mutex.lock();
    if (!guard.poisoned()) pending_prompt_id_->value.reset();
  }
  (void)app.post([app, sender = command_tx_, quit_started = quit_started_, attached] {
    quit_on_main_thread(app, sender, quit_started, attached);
  });
}

void WindowClose::request_exit(const platform::App& app, int code) {
  exiting_->store(true);
  // exiting_ is raised before this check, so later callers see it even when their code is dropped:
  // request_exit(app, 2) then request_exit(app, 0) exits with 2.
  if (exit_started_.exchange(true)) return;  // the first code wins
  (void)app.post([app, code] { exit_on_main_thread(app, code); });
}

void WindowClose::exit_unless_tray_keeps_running(const platform::App& app, int code) {
  // Once exiting, the exit is requested even where the tray would otherwise keep the program.
  if (!exiting_->load() && close_to_tray_allowed()) return;  // the tray keeps the program
  request_exit(app, code);
}

void exit_on_main_thread(const platform::App& app, int code) {
  prepare_for_exit(app);
  platform::App(app).exit(code);
}

void quit_on_main_thread(const platform::App& app, const CommandSender& sender,
                         const std::shared_ptr<std::atomic<bool>>& quit_started, bool attached) {
  prepare_for_exit(app);
  quit_started->store(true);
  // A value back from send marks a failed send, which is read as the supervisor having ended.
  const bool supervisor_gone = sender.send(supervisor_command::Shutdown{}).has_value();
  if (supervisor_gone || attached) {
    // Nothing of ours to stop: the supervisor has ended, or the service is not ours.
    if (auto window_close = app.state<WindowClose>()) window_close->request_exit(app, 0);
  }
}

void cancel_close_waiter(PendingClose& pending) {
  if (!pending.waiter) return;
  (void)pending.waiter->send(true);  // a receiver already gone is fine
  pending.waiter.reset();
}

void prepare_for_exit(const platform::App& app) {
  hide_main(app);
  // The tray icon is hidden only when tray state is managed and has an icon.
  if (auto tray = app.state<TrayState>(); tray && tray->has_tray_icon()) {
    (void)tray->tray->set_visible(false);
  }
  if (auto keep_awake = app.state<KeepAwakeController>()) shutdown_keep_awake(*keep_awake);
  // The geometry is written last, after the window and tray are hidden and keep-awake is stopped.
  if (auto geometry = app.state<WindowStateStore>()) write_window_state_now(*geometry);
}

bool main_page_trusted(const platform::Window& window) {
  // The label is checked first, so the URL is read only for the main window.
  if (window.label() != kMainWindowLabel) return false;
  auto url = window.url();
  return url.ok() && is_app_url(url.value());
}

}  // namespace kestrune
