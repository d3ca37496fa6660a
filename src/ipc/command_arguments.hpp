// The dispatcher's commands: each one's exact name and its named arguments in
// the order they are read. The dispatcher's table takes names and argument
// lists from here, so a payload's arguments can also be read without a
// window, the shell's state or a command body (for checking a payload on its
// own).
#pragma once

#include <optional>
#include <string_view>
#include <tuple>

#include "ipc/arguments.hpp"
#include "platform/ipc.hpp"
#include "platform/result.hpp"

namespace kestrune::command_arguments {

template <class... Specs>
struct Command {
  std::string_view name;
  std::tuple<Specs...> specs;
};
template <class... Specs>
Command(std::string_view, std::tuple<Specs...>) -> Command<Specs...>;

inline constexpr Command kBootstrapState{"desktop_bootstrap_state", std::tuple<>{}};
inline constexpr Command kAppReady{
    "desktop_app_ready", std::tuple{arg::Text{"theme"}, arg::Text{"themePreference"},
                                    arg::F64{"uiZoom"}, arg::OptionalBool{"smokeDomReady"}}};
inline constexpr Command kChooseExistingService{
    "desktop_choose_existing_service",
    std::tuple{arg::Text{"promptId"}, arg::Bool{"useExisting"}}};
inline constexpr Command kSetAppearance{
    "desktop_set_appearance",
    std::tuple{arg::Text{"preference"}, arg::Text{"resolved"}, arg::F64{"uiZoom"}}};
inline constexpr Command kSetShellMetrics{
    "desktop_set_shell_metrics",
    std::tuple{arg::U32{"activeAgents"}, arg::U32{"attentionCount"},
               arg::Bool{"attentionUrgent"}, arg::U32{"attentionFailures"}}};
inline constexpr Command kSetWindowPrefs{
    "desktop_set_window_prefs",
    std::tuple{arg::OptionalBool{"alwaysOnTop"}, arg::OptionalText{"keepAwake"},
               arg::OptionalText{"closeBehavior"}}};
inline constexpr Command kSendNotification{
    "desktop_send_notification",
    std::tuple{arg::Text{"id"}, arg::Text{"body"}, arg::Text{"projectId"},
               arg::Text{"conversationId"}, arg::Text{"category"}, arg::OptionalText{"taskId"}}};
inline constexpr Command kAckClose{"desktop_ack_close", std::tuple{arg::Text{"requestId"}}};
inline constexpr Command kRespondClose{
    "desktop_respond_close",
    std::tuple{arg::Text{"requestId"}, arg::Text{"action"}, arg::Bool{"remember"}}};
inline constexpr Command kSetDropContext{"desktop_set_drop_context",
                                         std::tuple{arg::OptionalDropContext{"context"}}};
inline constexpr Command kSetSnapMaximizeRect{
    "desktop_set_snap_maximize_rect",
    std::tuple{arg::Bool{"enabled"}, arg::OptionalSnapRect{"rect"}, arg::F64{"viewportWidth"},
               arg::F64{"viewportHeight"}, arg::F64{"scale"}}};
// The window commands take no named arguments.
inline constexpr Command kWindowMinimize{"kestrune_window_minimize", std::tuple<>{}};
inline constexpr Command kWindowToggleMaximize{"kestrune_window_toggle_maximize", std::tuple<>{}};
inline constexpr Command kWindowClose{"kestrune_window_close", std::tuple<>{}};
inline constexpr Command kWindowStartDragging{"kestrune_window_start_dragging", std::tuple<>{}};
inline constexpr Command kWindowIsMaximized{"kestrune_window_is_maximized", std::tuple<>{}};
inline constexpr Command kPickDirectory{"desktop_pick_directory",
                                        std::tuple{arg::OptionalText{"title"}}};
inline constexpr Command kPickExecutable{"desktop_pick_executable",
                                         std::tuple{arg::OptionalText{"title"}}};

// Every command the dispatcher knows.
inline constexpr std::tuple kAll{
    kBootstrapState,       kAppReady,          kChooseExistingService, kSetAppearance,
    kSetShellMetrics,      kSetWindowPrefs,    kSendNotification,      kAckClose,
    kRespondClose,         kSetDropContext,    kSetSnapMaximizeRect,   kWindowMinimize,
    kWindowToggleMaximize, kWindowClose,       kWindowStartDragging,   kWindowIsMaximized,
    kPickDirectory,        kPickExecutable};
inline constexpr std::size_t kCount = std::tuple_size_v<decltype(kAll)>;

}  // namespace kestrune::command_arguments

namespace kestrune {

// Reads the named arguments of the command `call.command` as the dispatcher
// does once it has the window and the state: the first failure's text, or
// success (always for the window commands, which take none). Nothing for a
// name the dispatcher does not know.
std::optional<platform::Result<void>> read_command_arguments(const platform::IpcCall& call);

}  // namespace kestrune
