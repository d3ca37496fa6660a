// The shell's state as every desktop command sees it, the caller check those
// commands run first, and the JSON forms of what they tell the page.
//
// Each guarded field has a mutex of its own, held only for the copy or the
// update; no code path holds two of them at once. Flags and counts are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "appearance/appearance.hpp"
#include "close_preference/close_preference.hpp"
#include "common/poison_mutex.hpp"
#include "keep_awake/keep_awake.hpp"
#include "lifecycle/supervisor_command.hpp"
#include "main_window/main_window.hpp"
#include "notifications/notifications.hpp"
#include "platform/app.hpp"
#include "platform/ipc.hpp"
#include "platform/result.hpp"
#include "platform/window.hpp"
#include "window_close/close_types.hpp"
#include "window_close/window_close.hpp"

namespace kestrune {

class TrayState;
// What the page accepts as dropped files; built by the drag-and-drop module,
// absent in smoke mode.
class DragDropState;

// Whether the attached service's build is the one this program expects.
enum class VersionMatch { Different, Unverified };

// "owned", "existing", "existing_unverified".
std::string_view connection_mode_text(ConnectionMode mode);
// "different", "unverified".
std::string_view version_match_text(VersionMatch match);
// "owned", "attached".
std::string_view service_ownership_text(ServiceOwnership ownership);

// What the page is told about the local service. The variant names are the
// "state" tags on the wire.
namespace connection_state {
struct Connecting {
  std::string title;
  std::string message;
};
struct Recovering {
  std::optional<std::string> previous_service_id;
  std::string title;
  std::string message;
};
struct Connected {
  std::string api_origin;
  std::string token;
  std::string service_id;
  ConnectionMode mode = ConnectionMode::Owned;
};
struct InstallationCheck {
  std::string prompt_id;
  std::string title;
  std::string message;
  VersionMatch matched = VersionMatch::Different;
  std::optional<std::string> version;
};
struct Ended {
  std::optional<std::string> service_id;
  // "1" when the service ended abnormally, "0" otherwise.
  std::optional<std::string> code;
  std::string title;
  std::string message;
};
struct Error {
  std::string title;
  std::string message;
};
}  // namespace connection_state

using ConnectionState =
    std::variant<connection_state::Connecting, connection_state::Recovering,
                 connection_state::Connected, connection_state::InstallationCheck,
                 connection_state::Ended, connection_state::Error>;

inline constexpr std::string_view kConnectingTitle = "正在打开工作台";
inline constexpr std::string_view kConnectingMessage = "正在核对本地服务与工作区。";

// The state before the first lifecycle update, and the fallback of a poisoned lock.
ConnectionState initial_connection_state();

// The shared handles the state is built from.
struct ShellAppHandles {
  CommandSender command_tx;
  std::shared_ptr<PromptIdCell> pending_prompt_id;
  std::shared_ptr<TrayState> tray_state;
  std::shared_ptr<KeepAwakeController> keep_awake;
  std::shared_ptr<ClosePreferenceStore> close_store;
  std::shared_ptr<WindowClose> close_coordinator;
  std::shared_ptr<RevealState> reveal;
  std::shared_ptr<std::atomic<bool>> exiting;
  // Raised by every allowed navigation of the main web view.
  std::shared_ptr<std::atomic<std::uint64_t>> page_generation;
};

// The state argument of every desktop command; built once by the setup and
// registered as a managed record.
struct ShellAppState {
  explicit ShellAppState(ShellAppHandles handles, AppearanceTracker tracker,
                         std::shared_ptr<DragDropState> drops, bool smoke_mode);
  ShellAppState(const ShellAppState&) = delete;
  ShellAppState& operator=(const ShellAppState&) = delete;

  const CommandSender command_tx;
  const std::shared_ptr<PromptIdCell> pending_prompt_id;
  const std::shared_ptr<TrayState> tray_state;
  const std::shared_ptr<KeepAwakeController> keep_awake;
  const std::shared_ptr<ClosePreferenceStore> close_store;
  const std::shared_ptr<WindowClose> close_coordinator;
  const std::shared_ptr<RevealState> reveal;
  const std::shared_ptr<std::atomic<bool>> exiting;
  const std::shared_ptr<std::atomic<std::uint64_t>> page_generation;

  PoisonMutex connection_state_mutex;
  ConnectionState connection_state;  // guarded by connection_state_mutex

  PoisonMutex appearance_mutex;
  AppearanceTracker appearance_tracker;  // guarded by appearance_mutex

  PoisonMutex keep_awake_setting_mutex;
  KeepAwakeMode keep_awake_setting = KeepAwakeMode::Off;  // guarded by keep_awake_setting_mutex

  PoisonMutex attention_cache_mutex;
  AttentionCache attention_cache;  // guarded by attention_cache_mutex

  PoisonMutex recent_notifications_mutex;
  RecentNotifications recent_notifications;  // guarded by recent_notifications_mutex

  // Null in smoke mode.
  const std::shared_ptr<DragDropState> drop_state;
  std::atomic<std::uint32_t> active_agents{0};
  const bool smoke;
  std::atomic<bool> always_on_top{false};
  // Smoke mode: the page-rendered report went to the supervisor.
  std::atomic<bool> page_rendered_sent{false};
  // The page is being loaded again after its web process ended: its next
  // ready report is answered with the window's state and the connection.
  std::atomic<bool> page_restarted{false};
};

// The tracker starts with the loaded appearance as both saved and applied
// (the main window was created with it). Fails only by exhausting memory.
std::shared_ptr<ShellAppState> new_shell_app_state(ShellAppHandles handles,
                                                   const SavedAppearance& appearance,
                                                   std::filesystem::path appearance_path,
                                                   std::shared_ptr<DragDropState> drop_state,
                                                   bool smoke);

// Replaces the stored state; on a poisoned lock the new state is discarded.
void set_connection_state(ShellAppState& state, ConnectionState value);
// A copy of the stored state; the initial connecting state on a poisoned lock.
ConnectionState connection_state_snapshot(ShellAppState& state);
// The page's keep-awake setting; off on a poisoned lock.
KeepAwakeMode keep_awake_mode(ShellAppState& state);

inline constexpr std::string_view kNotMainWindow = "桌面命令仅限主窗口调用。";
inline constexpr std::string_view kPageUnreadable = "无法核对当前桌面页面。";
inline constexpr std::string_view kNotDesktopPage = "此桌面命令仅允许来自本地桌面页面。";

// The caller check of every desktop command, in this order: the window is
// "main" (kNotMainWindow), its URL can be read (kPageUnreadable), the URL is
// the application's own page and the calling frame is of the application's
// own origin (kNotDesktopPage). The frame matters as well as the window: a
// frame of another origin embedded in the application's page must not pass
// for the page itself.
platform::Result<void> require_desktop_page(const platform::Window& window, bool from_app_origin);
platform::Result<void> require_desktop_page(const platform::IpcCall& call);

// Sends "desktop:connection" (the caller's event name) with the state to the
// application's page in the main window; dropped silently otherwise.
void emit_connection_state(const platform::App& app, platform::Window& main,
                           const std::string& event, const ConnectionState& value);

// ---------------------------------------------------------------------------
// Records sent to the page, and their JSON forms (compact, keys in the order
// listed, absent optional members left out).

struct DesktopCapabilities {
  bool titlebar = false;
  bool tray = false;
  bool pin = true;
  bool keep_awake = false;
  bool zoom = true;
  bool drop = false;
  bool notices = false;
  bool close = true;
  bool snap_layouts = false;
  bool pickers = false;
};

struct AppearanceState {
  AppearancePreference preference = AppearancePreference::System;
  ResolvedTheme resolved = ResolvedTheme::Light;
  double zoom = kDefaultZoom;
};

inline constexpr std::string_view kPlatformName = "linux";
inline constexpr std::string_view kAppVersion = "0.2.12";

struct BootstrapState {
  DesktopCapabilities capabilities;
  bool smoke = false;
  ConnectionState connection;
  ClosePrefs close_behavior;
  AppearanceState appearance;
  bool maximized = false;
  bool always_on_top = false;
  KeepAwakeMode keep_awake = KeepAwakeMode::Off;
};

struct WindowPrefsReply {
  bool always_on_top = false;
  KeepAwakeMode keep_awake = KeepAwakeMode::Off;
  CloseBehavior close_behavior = CloseBehavior::Ask;
  std::uint64_t revision = 0;
};

struct NotificationReply {
  bool accepted = false;
};

platform::Json to_json(const ConnectionState& value);
platform::Json to_json(const DesktopCapabilities& value);
platform::Json to_json(const ClosePrefs& value);
platform::Json to_json(const AppearanceState& value);
platform::Json to_json(const BootstrapState& value);
platform::Json to_json(const WindowPrefsReply& value);
platform::Json to_json(const NotificationReply& value);

}  // namespace kestrune
