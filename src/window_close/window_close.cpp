#include "window_close/window_close.hpp"

#include "main/main.hpp"
#include "window_state/window_state_event.hpp"

namespace kestrune {

WindowClose::WindowClose(CommandSender command_tx, std::shared_ptr<std::atomic<bool>> exiting,
                         std::shared_ptr<PromptIdCell> pending_prompt_id)
    : command_tx_(std::move(command_tx)),
      quit_started_(std::make_shared<std::atomic<bool>>(false)),
      exiting_(std::move(exiting)),
      pending_prompt_id_(std::move(pending_prompt_id)) {}

std::shared_ptr<WindowClose> new_window_close(CommandSender command_tx,
                                              std::shared_ptr<std::atomic<bool>> exiting,
                                              std::shared_ptr<PromptIdCell> pending_prompt_id) {
  return std::make_shared<WindowClose>(std::move(command_tx), std::move(exiting),
                                       std::move(pending_prompt_id));
}

void WindowClose::set_smoke_mode(bool smoke) {
  std::lock_guard lock(close_mutex_);
  smoke_ = smoke;
}

bool WindowClose::smoke_mode() const {
  std::lock_guard lock(close_mutex_);
  return smoke_;
}

void WindowClose::set_session_mode(std::optional<ConnectionMode> mode) {
  std::lock_guard lock(close_mutex_);
  session_mode_ = mode;
}

namespace {
void post_hide_main(const platform::App& app) {
  (void)app.post([app] {
    if (auto main = app.get_window(std::string(kMainWindowLabel))) (void)main->hide();
  });
}
}  // namespace

void WindowClose::request_quit(const platform::App& app) {
  if (exiting_->exchange(true)) {
    post_hide_main(app);  // a second quit only hides
    return;
  }
  post_hide_main(app);
  bool attached = false;
  {
    std::lock_guard lock(close_mutex_);
    attached = session_mode_ == ConnectionMode::Existing ||
               session_mode_ == ConnectionMode::ExistingUnverified;
  }
  {
    std::lock_guard lock(pending_prompt_id_->mutex);
    pending_prompt_id_->value.reset();
  }
  (void)app.post([app, sender = command_tx_, quit_started = quit_started_, attached] {
    quit_on_main_thread(app, sender, quit_started, attached);
  });
}

void WindowClose::request_exit(const platform::App& app, int code) {
  exiting_->store(true);
  if (exit_started_.exchange(true)) return;  // the first code wins
  (void)app.post([app, code] { exit_on_main_thread(app, code); });
}

void prepare_for_exit(const platform::App& app) {
  if (auto main = app.get_window(std::string(kMainWindowLabel))) (void)main->hide();
}

}  // namespace kestrune
