/*
 * Turns each lifecycle update from the supervisor thread into changes of the shared cells, the
 * shell's connection state, the close coordinator and the main window. `apply_lifecycle_update` is
 * the only entry: it checks the exiting flag, then dispatches to one `apply` overload per update
 * kind. A connected update for an unverified build that does not serve the desktop page takes the
 * legacy path instead: the web view navigates straight to the service, and the replaced cells are
 * rolled back if that fails. Notices and ends reuse the last error message, which an error notice
 * stores and the next abnormal end consumes.
 */
#include "main/lifecycle_update.hpp"

#include <iostream>
#include <utility>

#include "config/app_configuration.hpp"
#include "connection/service_client.hpp"
#include "launch_options/launch_options.hpp"
#include "window_close/window_title.hpp"

namespace kestrune {

namespace {

// The one event name every connection state is emitted under.
constexpr std::string_view kConnectionEvent = "desktop:connection";
constexpr std::string_view kDifferentReason = "现有后台的程序版本或页面资源与此安装包不同。";
constexpr std::string_view kUnverifiedReason =
    "无法核对现有后台的版本；它可能来自较早的安装或其他启动入口。";
constexpr std::string_view kCheckAdvice =
    " 当前安装为 Kestrune 0.2.12。安装新文件不会替换仍在运行的后台。为保护任务，本窗口不会自动停止它。"
    "可以打开现有工作台，通过窗口 X 查看退出选择；较早页面不支持时仍需使用原有退出入口。"
    "有待核对事项时保留记录，不要重放输入。";

// Replaces the cell's value and answers the previous one; nothing (and the
// cell untouched) when its lock is poisoned.
template <class T>
std::optional<T> replace_cell(GuardedCell<T>& cell, T value) {
  auto guard = cell.mutex.lock();
  if (guard.poisoned()) return std::nullopt;
  return std::exchange(cell.value, std::move(value));
}

// Writes back only what `replace_cell` answered; when that replace had met a poisoned lock,
// `previous` is empty and the cell keeps the newer value.
template <class T>
void restore_cell(GuardedCell<T>& cell, std::optional<T>& previous) {
  if (!previous) return;
  auto guard = cell.mutex.lock();
  if (guard.poisoned()) return;
  cell.value = std::move(*previous);
}

// Unlike `replace_cell`, answers nothing: no caller needs the earlier prompt id back.
void set_prompt_id(PromptIdCell& cell, std::optional<std::string> value) {
  auto guard = cell.mutex.lock();
  if (guard.poisoned()) return;
  cell.value = std::move(value);
}

// May answer null once the window is gone; every caller checks before use.
std::shared_ptr<platform::Window> main_window(const LifecycleContext& context) {
  return context.app.get_window(std::string(kMainWindowLabel));
}

void post_reveal(const LifecycleContext& context, const std::shared_ptr<platform::Window>& window) {
  // The closure copies the shared handles, so it holds them on the main thread regardless of the
  // context's lifetime.
  context.app.post([window, reveal = context.reveal, exiting = context.exiting, app = context.app] {
    reveal_on_main_thread(window, reveal, exiting, app);
  });
}

void emit(const LifecycleContext& context, platform::Window& window, const ConnectionState& state) {
  emit_connection_state(context.app, window, std::string(kConnectionEvent), state);
}

// The attached session's title with the status, when one is attached.
void set_status_title(const LifecycleContext& context, platform::Window& window,
                      std::string_view status) {
  // Without an attached session the title is left alone; a title-change failure is ignored as
  // well.
  if (!context.window_close->close_to_tray_allowed()) return;
  if (auto title = context.window_close->window_title_with_status(status)) {
    (void)window.set_title(title_without_version(*title));
  }
}

void legacy_navigation(LifecycleContext& context, const ServiceConnection& connection,
                       ConnectionMode mode, std::optional<std::string> previous_origin,
                       std::optional<std::optional<ServiceConnection>> previous_connection,
                       std::optional<std::optional<std::string>> previous_navigation) {
  WindowClose& close = *context.window_close;
  // With a session already attached the window may close to the tray; the
  // new service must be the one a close then refers to.
  const bool attached_early = close.close_to_tray_allowed();
  // Attached before navigating, so the session is already recorded when the service's page starts
  // loading.
  if (attached_early) close.attach_service_session(connection, mode);

  auto window = main_window(context);
  if (!window) {
    std::cerr << "Kestrune Desktop: main window unavailable during legacy navigation.\n";
  } else {
    (void)window->set_title(title_without_version(window_title(mode)));
    auto navigated = window->navigate(connection.url);
    if (navigated.ok()) {
      // Without an early attach, the session is recorded only after the navigation was accepted.
      if (!attached_early) close.attach_service_session(connection, mode);
      post_reveal(context, window);
      return;
    }
    std::cerr << "Kestrune Desktop: legacy workbench navigation failed: "
              << navigation_failure_reason(navigated.error()) << "\n";
  }

  // Rolls the cells back in reverse order of their replacement. When attached early, the
  // connection cell keeps the new service, matching the session the close coordinator was already
  // given.
  restore_cell(*context.navigation_origin, previous_navigation);
  restore_cell(*context.service_origin, previous_origin);
  if (!attached_early) restore_cell(*context.connection, previous_connection);
  // The window is revealed on failure too, then the supervisor learns of the failure; a closed
  // channel is ignored.
  if (window) post_reveal(context, window);
  (void)context.command_tx.send(supervisor_command::NavigationFailed{});
}

void apply(LifecycleContext& context, lifecycle_update::Connected update) {
  // A connection ends any open installation check and forgets the remembered error.
  set_prompt_id(*context.pending_prompt_id, std::nullopt);
  (void)replace_cell(context.last_error_message, std::optional<std::string>());

  const ServiceConnection& connection = update.connection;
  // Only an unverified existing service is probed, for at most `desktop_support_limit`; a matching
  // or owned build always uses the shell's own page.
  const bool legacy = update.mode == ConnectionMode::ExistingUnverified &&
                      !build_supports_desktop(connection, context.desktop_support_limit);

  const std::string origin = url_origin_string(connection);
  auto previous_origin = replace_cell(*context.service_origin, origin);
  auto previous_connection = replace_cell(
      *context.connection, std::optional<ServiceConnection>(clone_service_connection(connection)));

  if (legacy) {
    // Set only on the legacy path, where the web view will show the service's own page; the other
    // path clears it.
    auto previous_navigation =
        replace_cell(*context.navigation_origin, std::optional<std::string>(origin));
    legacy_navigation(context, connection, update.mode, std::move(previous_origin),
                      std::move(previous_connection), std::move(previous_navigation));
    return;
  }
  (void)replace_cell(*context.navigation_origin, std::optional<std::string>());

  context.window_close->attach_service_session(connection, update.mode);
  // No connection state is emitted on the legacy path, because the page then shown is the
  // service's own.
  ConnectionState state = connection_state::Connected{origin, connection.token,
                                                      connection.service_id, update.mode};
  set_connection_state(*context.app_state, state);
  if (auto window = main_window(context)) {
    (void)window->set_title(title_without_version(window_title(update.mode)));
    emit(context, *window, state);
  }
}

void apply(LifecycleContext& context, lifecycle_update::InstallationCheck update) {
  // Stored before the state is announced, so an answer from the page can be matched with
  // `prompt_id`.
  set_prompt_id(*context.pending_prompt_id, update.prompt_id);
  ConnectionState state = connection_state::InstallationCheck{
      update.prompt_id, std::string(kInstallationCheckTitle),
      installation_check_message(update.comparison), update.comparison,
      std::string(kDesktopVersion)};
  set_connection_state(*context.app_state, state);
  if (auto window = main_window(context)) {
    (void)window->set_title(std::string(kInstallationCheckWindowTitle));
    emit(context, *window, state);
    post_reveal(context, window);
  }
}

void apply(LifecycleContext& context, lifecycle_update::Notice update) {
  set_prompt_id(*context.pending_prompt_id, std::nullopt);
  ConnectionState state;
  if (update.title == kConnectingTitle) {
    state = connection_state::Connecting{update.title, update.message};
  } else if (update.title == kRecoveringTitle) {
    // Recovering carries the id of the service still recorded, or none when the cell is empty or
    // poisoned.
    std::optional<std::string> previous_id;
    {
      auto guard = context.connection->mutex.lock();
      if (!guard.poisoned() && context.connection->value) {
        previous_id = context.connection->value->service_id;
      }
    }
    state = connection_state::Recovering{std::move(previous_id), update.title, update.message};
  } else {
    (void)replace_cell(context.last_error_message, std::optional<std::string>(update.message));
    state = connection_state::Error{update.title, update.message};
  }
  set_connection_state(*context.app_state, state);
  if (auto window = main_window(context)) {
    set_status_title(context, *window, update.title);
    emit(context, *window, state);
    post_reveal(context, window);
  }
}

void apply(LifecycleContext& context, lifecycle_update::Ended update) {
  bool cleared = false;
  {
    auto guard = context.connection->mutex.lock();
    // Only an end of the service still recorded clears the cells; an end reported for an earlier
    // service leaves them as they are.
    if (!guard.poisoned() && context.connection->value &&
        context.connection->value->service_id == update.service_id) {
      context.connection->value.reset();
      cleared = true;
    }
  }
  if (cleared) (void)replace_cell(*context.service_origin, std::string());

  WindowClose& close = *context.window_close;
  // With no session attached, an end means the program leaves with 1 unless the tray keeps it
  // running.
  if (!close.close_to_tray_allowed()) {
    close.exit_unless_tray_keeps_running(context.app, 1);
    return;
  }
  // An end of a service other than the attached one changes nothing on the page.
  if (!close.is_attached_service(update.service_id)) return;

  std::string message;
  if (update.abnormal) {
    std::optional<std::string> remembered;
    {
      auto guard = context.last_error_message.mutex.lock();
      // Exchanging with `{}` empties the cell, so a remembered message is shown by one abnormal
      // end at most.
      if (!guard.poisoned()) remembered = std::exchange(context.last_error_message.value, {});
    }
    message = remembered ? std::move(*remembered) : std::string(kEndedAbnormalMessage);
  } else {
    message = std::string(kEndedCleanMessage);
  }
  ConnectionState state =
      connection_state::Ended{update.service_id, std::string(update.abnormal ? "1" : "0"),
                              std::string(kEndedTitle), std::move(message)};
  set_connection_state(*context.app_state, state);
  if (auto window = main_window(context)) {
    set_status_title(context, *window, kEndedTitle);
    emit(context, *window, state);
  }
}

void apply(LifecycleContext& context, lifecycle_update::Quit update) {
  set_prompt_id(*context.pending_prompt_id, std::nullopt);
  context.window_close->exit_unless_tray_keeps_running(context.app, update.exit_code);
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kBlank);
  // All-blank (or empty) text trims to empty.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string installation_check_message(VersionMatch comparison) {
  // Any comparison other than `Different` gets the unverifiable reason; the advice is appended in
  // both cases.
  std::string message(comparison == VersionMatch::Different ? kDifferentReason : kUnverifiedReason);
  message += kCheckAdvice;
  return message;
}

ServiceConnection clone_service_connection(const ServiceConnection& connection) {
  // Copies exactly the url, token and service id.
  return ServiceConnection{connection.url, connection.token, connection.service_id};
}

bool same_service_connection(const ServiceConnection& a, const ServiceConnection& b) {
  // The token is not compared: two connections with different tokens still count as the same.
  return a.service_id == b.service_id && a.url == b.url;
}

std::string navigation_failure_reason(std::string_view display_text) {
  std::string_view reason = display_text.substr(0, display_text.find("http://"));
  reason = reason.substr(0, reason.find("token="));
  reason = trim(reason);
  return reason.empty() ? std::string("navigation error") : std::string(reason);
}

void apply_lifecycle_update(LifecycleContext& context, LifecycleUpdate update) {
  // Falls back to the close coordinator's flag when the context holds none.
  const bool exiting = context.exiting ? context.exiting->load()
                                       : context.window_close->exiting()->load();
  if (exiting) {
    // Once the program is leaving, only the way out matters, and always with
    // success: the supervisor's own code no longer decides the outcome.
    if (std::holds_alternative<lifecycle_update::Quit>(update)) {
      context.window_close->request_exit(context.app, 0);
    }
    return;
  }
  // Each alternative is moved into its overload; there is no default case, so every update kind
  // needs an `apply`.
  std::visit([&context](auto&& value) { apply(context, std::move(value)); }, std::move(update));
}

}  // namespace kestrune
