/*
 * Holds the shell state that desktop commands read and turns it into what the page is sent.
 * ShellAppState is built once from the shared handles, and its connection state is read and
 * replaced only through the locked helpers here, which fall back to defaults on a poisoned lock.
 * Commands call require_desktop_page before acting, and every reply or event body comes from one
 * of the to_json overloads.
 */
#include "shell_state/shell_state.hpp"

#include <type_traits>
#include <utility>

#include "config/app_configuration.hpp"
#include "shell_state/page_events.hpp"
#include "webview_policy/url_rules.hpp"

namespace kestrune {

// Every enumerator has its case; the return after the switch only covers a value outside the
// enumerators, which then reads as "owned".
std::string_view connection_mode_text(ConnectionMode mode) {
  switch (mode) {
    case ConnectionMode::Owned:
      return "owned";
    case ConnectionMode::Existing:
      return "existing";
    case ConnectionMode::ExistingUnverified:
      return "existing_unverified";
  }
  return "owned";
}

// Any value other than Unverified reads as "different"; service_ownership_text below uses the same
// two-way mapping, where anything but Attached reads as "owned".
std::string_view version_match_text(VersionMatch match) {
  return match == VersionMatch::Unverified ? "unverified" : "different";
}

std::string_view service_ownership_text(ServiceOwnership ownership) {
  return ownership == ServiceOwnership::Attached ? "attached" : "owned";
}

// Also the fallback of connection_state_snapshot, so a poisoned lock shows the page the connecting
// screen rather than nothing.
ConnectionState initial_connection_state() {
  return connection_state::Connecting{std::string(kConnectingTitle),
                                      std::string(kConnectingMessage)};
}

// Members are initialised in their declaration order, each handle moved out of `handles`; the
// connection state starts as the connecting state until the first set_connection_state.
ShellAppState::ShellAppState(ShellAppHandles handles, AppearanceTracker tracker,
                             std::shared_ptr<DragDropState> drops, bool smoke_mode)
    : command_tx(std::move(handles.command_tx)),
      pending_prompt_id(std::move(handles.pending_prompt_id)),
      tray_state(std::move(handles.tray_state)),
      keep_awake(std::move(handles.keep_awake)),
      close_store(std::move(handles.close_store)),
      close_coordinator(std::move(handles.close_coordinator)),
      reveal(std::move(handles.reveal)),
      exiting(std::move(handles.exiting)),
      page_generation(std::move(handles.page_generation)),
      connection_state(initial_connection_state()),
      appearance_tracker(std::move(tracker)),
      drop_state(std::move(drops)),
      smoke(smoke_mode) {}

std::shared_ptr<ShellAppState> new_shell_app_state(ShellAppHandles handles,
                                                   const SavedAppearance& appearance,
                                                   std::filesystem::path appearance_path,
                                                   std::shared_ptr<DragDropState> drop_state,
                                                   bool smoke) {
  // The appearance tracker is built here from the saved appearance and its file path, so the
  // constructor only ever receives a ready tracker.
  return std::make_shared<ShellAppState>(
      std::move(handles), new_appearance_tracker(std::move(appearance_path), appearance),
      std::move(drop_state), smoke);
}

void set_connection_state(ShellAppState& state, ConnectionState value) {
  auto guard = state.connection_state_mutex.lock();
  // On a poisoned lock the new value is lost and the caller gets no error.
  if (guard.poisoned()) return;
  state.connection_state = std::move(value);
}

ConnectionState connection_state_snapshot(ShellAppState& state) {
  auto guard = state.connection_state_mutex.lock();
  if (guard.poisoned()) return initial_connection_state();
  // Returned by value so the caller serializes or emits the copy after the lock is released,
  // keeping the lock held only for the copy.
  return state.connection_state;
}

KeepAwakeMode keep_awake_mode(ShellAppState& state) {
  auto guard = state.keep_awake_setting_mutex.lock();
  if (guard.poisoned()) return KeepAwakeMode::Off;
  return state.keep_awake_setting;
}

platform::Result<void> require_desktop_page(const platform::Window& window, bool from_app_origin) {
  // The checks stop at the first failure, so a call from another window reports kNotMainWindow
  // even when its URL could not be read.
  if (window.label() != kMainWindowLabel) return platform::fail(std::string(kNotMainWindow));
  auto url = window.url();
  if (!url.ok()) return platform::fail(std::string(kPageUnreadable));
  // Example: the main window showing the application's page, called from a frame whose origin
  // differs, gives is_app_url true but from_app_origin false, and so kNotDesktopPage.
  if (!is_app_url(url.value()) || !from_app_origin) {
    return platform::fail(std::string(kNotDesktopPage));
  }
  return platform::success();
}

platform::Result<void> require_desktop_page(const platform::IpcCall& call) {
  // A call with no window attached is reported as not coming from the main window and never
  // reaches the URL checks.
  if (!call.window) return platform::fail(std::string(kNotMainWindow));
  return require_desktop_page(*call.window, call.from_app_origin);
}

void emit_connection_state(const platform::App& app, platform::Window& main,
                           const std::string& event, const ConnectionState& value) {
  // The state is serialized before the page check, so the JSON is built even when the event ends
  // up dropped.
  emit_to_app_page(app, main, event, to_json(value));
}

// ---------------------------------------------------------------------------
// JSON forms

namespace {

// Writes the key only when the optional holds a value; an absent value leaves no key at all, not a
// null.
void put_optional(platform::Json& json, const char* key, const std::optional<std::string>& value) {
  if (value) json[key] = *value;
}

}  // namespace

platform::Json to_json(const ConnectionState& value) {
  platform::Json json = platform::Json::object();
  // The if-constexpr chain picks one branch per variant alternative at compile time; the final
  // static_assert turns any alternative without its own branch into a build error instead of a
  // silent fallthrough.
  std::visit(
      [&json](const auto& state) {
        using T = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<T, connection_state::Connecting>) {
          json["state"] = "connecting";
          json["title"] = state.title;
          json["message"] = state.message;
        } else if constexpr (std::is_same_v<T, connection_state::Recovering>) {
          json["state"] = "recovering";
          // Example: Recovering with no previous service id yields
          // {"state":"recovering","title":...,"message":...}, with no previousServiceId key.
          put_optional(json, "previousServiceId", state.previous_service_id);
          json["title"] = state.title;
          json["message"] = state.message;
        } else if constexpr (std::is_same_v<T, connection_state::Connected>) {
          json["state"] = "connected";
          json["apiOrigin"] = state.api_origin;
          json["token"] = state.token;
          json["serviceId"] = state.service_id;
          json["mode"] = std::string(connection_mode_text(state.mode));
        } else if constexpr (std::is_same_v<T, connection_state::InstallationCheck>) {
          json["state"] = "installation_check";
          json["promptId"] = state.prompt_id;
          json["title"] = state.title;
          json["message"] = state.message;
          json["matched"] = std::string(version_match_text(state.matched));
          put_optional(json, "version", state.version);
        } else if constexpr (std::is_same_v<T, connection_state::Ended>) {
          json["state"] = "ended";
          // Both serviceId and code may be missing here, whereas Connected writes its serviceId
          // every time.
          put_optional(json, "serviceId", state.service_id);
          put_optional(json, "code", state.code);
          json["title"] = state.title;
          json["message"] = state.message;
        } else {
          static_assert(std::is_same_v<T, connection_state::Error>);
          json["state"] = "error";
          json["title"] = state.title;
          json["message"] = state.message;
        }
      },
      value);
  return json;
}

platform::Json to_json(const DesktopCapabilities& value) {
  platform::Json json = platform::Json::object();
  json["titlebar"] = value.titlebar;
  json["tray"] = value.tray;
  json["pin"] = value.pin;
  json["keepAwake"] = value.keep_awake;
  json["zoom"] = value.zoom;
  json["drop"] = value.drop;
  json["notices"] = value.notices;
  json["close"] = value.close;
  json["snapLayouts"] = value.snap_layouts;
  json["pickers"] = value.pickers;
  return json;
}

platform::Json to_json(const ClosePrefs& value) {
  platform::Json json = platform::Json::object();
  json["behavior"] = std::string(close_behavior_text(value.behavior));
  json["revision"] = value.revision;
  return json;
}

platform::Json to_json(const AppearanceState& value) {
  platform::Json json = platform::Json::object();
  json["preference"] = std::string(appearance_preference_text(value.preference));
  json["resolved"] = std::string(resolved_theme_text(value.resolved));
  json["zoom"] = value.zoom;
  return json;
}

platform::Json to_json(const BootstrapState& value) {
  platform::Json json = platform::Json::object();
  // Nested records reuse their own to_json overloads, so a change to one of those forms changes
  // the bootstrap body too.
  json["capabilities"] = to_json(value.capabilities);
  // Platform and version come from compile-time constants, not from the record, so every bootstrap
  // reports the same values.
  json["platform"] = std::string(kPlatformName);
  json["version"] = std::string(kAppVersion);
  json["smoke"] = value.smoke;
  json["connection"] = to_json(value.connection);
  json["closeBehavior"] = to_json(value.close_behavior);
  json["appearance"] = to_json(value.appearance);
  json["maximized"] = value.maximized;
  json["alwaysOnTop"] = value.always_on_top;
  json["keepAwake"] = std::string(keep_awake_mode_text(value.keep_awake));
  return json;
}

platform::Json to_json(const WindowPrefsReply& value) {
  platform::Json json = platform::Json::object();
  json["alwaysOnTop"] = value.always_on_top;
  json["keepAwake"] = std::string(keep_awake_mode_text(value.keep_awake));
  json["closeBehavior"] = std::string(close_behavior_text(value.close_behavior));
  json["revision"] = value.revision;
  return json;
}

platform::Json to_json(const NotificationReply& value) {
  platform::Json json = platform::Json::object();
  json["accepted"] = value.accepted;
  return json;
}

}  // namespace kestrune
