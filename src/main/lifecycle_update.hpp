// The one bridge from the supervisor thread to the rest of the shell.
//
// Every change in the life of the local service that the supervisor or the
// existing-service probe observes becomes one LifecycleUpdate, applied here:
// the page-facing connection state is stored and announced, the cells that the
// web-view hooks and the drop workers read are kept, the attached service is
// recorded in the close coordinator, the main window gets its title and is
// revealed where the state calls for it, and a quit report ends the program.
//
// Runs on the supervisor thread, one update at a time. Each cell is locked
// alone and released before the next is taken; no lock is held across a call
// into another module. A poisoned lock makes its cell unavailable: it is
// neither read nor written, and the update goes on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/guarded_cell.hpp"
#include "connection/ready_file.hpp"
#include "lifecycle/supervisor_command.hpp"
#include "main_window/main_window.hpp"
#include "platform/app.hpp"
#include "shell_state/shell_state.hpp"
#include "webview_policy/webview_policy.hpp"
#include "window_close/close_types.hpp"
#include "window_close/window_close.hpp"

namespace kestrune {

namespace lifecycle_update {
// The service is ready: owned by us, or an existing one kept as it is.
struct Connected {
  ServiceConnection connection;
  ConnectionMode mode = ConnectionMode::Owned;
};
// An existing service of another (or an unverifiable) build: the page asks
// whether to use it; the answer must carry `prompt_id`.
struct InstallationCheck {
  std::string prompt_id;  // 32 lowercase hex digits
  VersionMatch comparison = VersionMatch::Different;
};
// Something to tell the page; the title decides how ("正在打开工作台":
// connecting, "正在恢复本地服务": recovering, any other: an error).
struct Notice {
  std::string title;
  std::string message;
};
// The service `service_id` ended, cleanly or not.
struct Ended {
  std::string service_id;
  bool abnormal = false;
};
// The supervisor is done: end the program with this code unless the tray
// keeps it running.
struct Quit {
  std::int32_t exit_code = 0;
};
}  // namespace lifecycle_update

using LifecycleUpdate =
    std::variant<lifecycle_update::Connected, lifecycle_update::InstallationCheck,
                 lifecycle_update::Notice, lifecycle_update::Ended, lifecycle_update::Quit>;

// Everything the supervisor thread needs to apply updates. Built once by the
// setup; the shared cells are the same objects the web-view hooks, the close
// coordinator and the desktop commands hold.
struct LifecycleContext {
  platform::App app;
  CommandSender command_tx;
  std::shared_ptr<WindowClose> window_close;
  // The prompt id of the open installation check (also in WindowClose and
  // ShellAppState).
  std::shared_ptr<PromptIdCell> pending_prompt_id;
  // The current service's origin; empty text: none.
  std::shared_ptr<ServiceOriginCell> service_origin;
  // The current service.
  std::shared_ptr<ConnectionCell> connection;
  // Set only while the main web view is to show the service's own page.
  std::shared_ptr<NavigationOriginCell> navigation_origin;
  std::shared_ptr<ShellAppState> app_state;
  std::shared_ptr<RevealState> reveal;
  // The same flag as WindowClose's.
  std::shared_ptr<std::atomic<bool>> exiting;
  // The message of the latest error notice, consumed by the next abnormal end.
  GuardedCell<std::optional<std::string>> last_error_message;
  // How long an unverified service is given to say it serves the desktop
  // page; tests may shorten it.
  std::chrono::milliseconds desktop_support_limit{2000};
};

inline constexpr std::string_view kInstallationCheckTitle = "后台版本需要核对";
inline constexpr std::string_view kInstallationCheckWindowTitle = "Kestrune — 后台版本需要核对";
inline constexpr std::string_view kRecoveringTitle = "正在恢复本地服务";
inline constexpr std::string_view kEndedTitle = "后台已结束，页面保留";
inline constexpr std::string_view kEndedAbnormalMessage =
    "本地服务已结束。当前页面内容保留，请先核对未提交内容。";
inline constexpr std::string_view kEndedCleanMessage =
    "本地服务已正常结束。当前页面内容保留，可关闭窗口或重新打开工作台。";

// The question shown for an existing service of another or an unverifiable build.
std::string installation_check_message(VersionMatch comparison);

// A deep copy.
ServiceConnection clone_service_connection(const ServiceConnection& connection);
// Same service id and same base URL text, byte for byte.
bool same_service_connection(const ServiceConnection& a, const ServiceConnection& b);

// The reason of a refused navigation as it may be printed: cut before the
// first "http://", then before the first "token=", trimmed; "navigation error"
// when nothing is left. Never carries the service's address or token.
std::string navigation_failure_reason(std::string_view display_text);

// Applies one update. Never fails; while the program is exiting every update
// but a quit is dropped, and a quit then exits with 0.
void apply_lifecycle_update(LifecycleContext& context, LifecycleUpdate update);

}  // namespace kestrune
