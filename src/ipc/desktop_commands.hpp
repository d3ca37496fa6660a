// The bodies of the page's "desktop_" commands.
//
// Each body runs the caller check first and answers its text when it fails;
// then it works through the records' own operations and answers a value or a
// fixed Chinese text, which reaches the page unchanged. The dispatcher has
// read and type-checked every argument before; the bodies check only what
// the types cannot say. All but the two pickers run on the GUI thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/arguments.hpp"
#include "platform/app.hpp"
#include "platform/result.hpp"
#include "platform/window.hpp"
#include "shell_state/shell_state.hpp"
#include "tray/tray_state.hpp"

namespace kestrune {

// Who made a call: the window whose web view called, whether the calling
// frame is of the application's own origin, and the application (which may
// be an unbuilt handle in tests: emitting and posting then do nothing).
struct CommandCaller {
  platform::App app;
  std::shared_ptr<platform::Window> window;  // never null
  bool from_app_origin = false;
};

inline constexpr std::string_view kChoiceUncheckable = "无法核对当前选择。";
inline constexpr std::string_view kChoiceStale = "此选择已失效，或并非来自当前桌面页面。";
inline constexpr std::string_view kStartupOver = "启动流程已经结束，请重新打开桌面。";
inline constexpr std::string_view kUnknownThemePreference = "不支持的主题偏好设置。";
inline constexpr std::string_view kUnknownThemeMode = "不支持的主题模式。";
inline constexpr std::string_view kAppearanceUnavailable = "无法更新外观状态。";
inline constexpr std::string_view kAlwaysOnTopFailed = "无法更新窗口置顶状态。";
inline constexpr std::string_view kUnknownKeepAwakeMode = "不支持的防休眠模式。";
inline constexpr std::string_view kUnknownCloseBehavior = "不支持的关闭行为。";
inline constexpr std::string_view kClosePreferenceNotSaved = "无法保存关闭偏好。";
inline constexpr std::string_view kNotificationsUnavailable = "无法访问通知状态。";
inline constexpr std::string_view kUnknownCloseAction = "不支持的关闭操作。";
inline constexpr std::string_view kNoDirectoryPicker = "当前平台暂不支持原生目录选择器。";
inline constexpr std::string_view kNoFilePicker = "当前平台暂不支持原生文件选择器。";

// The tray's dot, status line and tooltip for the page's figures: urgency
// first (at least 1), then failures, then running agents, else idle. The
// attention count alone does not change the tray.
struct TrayStatus {
  TrayBadge badge = TrayBadge::Idle;
  std::string status_text;
  std::string tooltip;
};
TrayStatus tray_status_for(std::uint32_t active_agents, std::uint32_t attention_count,
                           bool attention_urgent, std::uint32_t attention_failures);

// "tray", "quit" or "cancel" once Unicode white space is trimmed from both ends.
std::optional<CloseAction> parse_close_action_trimmed(std::string_view text);

// The zoom the web view is given directly when the appearance is not applied:
// 0.8 to 1.5.
double clamp_ui_zoom(double zoom);

platform::Result<BootstrapState> desktop_bootstrap_state(const CommandCaller& caller,
                                                         ShellAppState& state);
platform::Result<void> desktop_app_ready(const CommandCaller& caller, ShellAppState& state,
                                         const std::string& theme,
                                         const std::string& theme_preference, double ui_zoom,
                                         std::optional<bool> smoke_dom_ready);
platform::Result<void> desktop_choose_existing_service(const CommandCaller& caller,
                                                       ShellAppState& state,
                                                       const std::string& prompt_id,
                                                       bool use_existing);
platform::Result<void> desktop_set_appearance(const CommandCaller& caller, ShellAppState& state,
                                              const std::string& preference,
                                              const std::string& resolved, double ui_zoom);
platform::Result<void> desktop_set_shell_metrics(const CommandCaller& caller,
                                                 ShellAppState& state,
                                                 std::uint32_t active_agents,
                                                 std::uint32_t attention_count,
                                                 bool attention_urgent,
                                                 std::uint32_t attention_failures);
platform::Result<WindowPrefsReply> desktop_set_window_prefs(
    const CommandCaller& caller, ShellAppState& state, std::optional<bool> always_on_top,
    const std::optional<std::string>& keep_awake, const std::optional<std::string>& close_behavior);
platform::Result<NotificationReply> desktop_send_notification(
    const CommandCaller& caller, ShellAppState& state, NotificationRequest request);
platform::Result<void> desktop_ack_close(const CommandCaller& caller, ShellAppState& state,
                                         const std::string& request_id);
platform::Result<void> desktop_respond_close(const CommandCaller& caller, ShellAppState& state,
                                             const std::string& request_id,
                                             const std::string& action, bool remember);
platform::Result<void> desktop_set_drop_context(const CommandCaller& caller, ShellAppState& state,
                                                std::optional<DropContext> context);
// The snap-layout feature is not offered here: only the caller check.
platform::Result<void> desktop_set_snap_maximize_rect(const CommandCaller& caller);

// The pickers have no success path on this platform: the caller check's text,
// else their fixed text. They run on a worker of the task runtime.
platform::Result<void> desktop_pick_directory(const CommandCaller& caller, ShellAppState& state,
                                              std::optional<std::string> title);
platform::Result<void> desktop_pick_executable(const CommandCaller& caller, ShellAppState& state,
                                               std::optional<std::string> title);

}  // namespace kestrune
