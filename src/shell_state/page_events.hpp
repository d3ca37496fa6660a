// Events to the page. An event reaches the page only while the window "main"
// shows the application's own page; otherwise it is dropped silently, and a
// dropped or refused event is never reported to the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "platform/ipc.hpp"
#include "platform/window.hpp"
#include "window_close/close_types.hpp"

namespace kestrune {

enum class CloseBehavior;

// Emits `event` with `payload` as an application-wide event when `window` is
// "main" and its web view shows the application's own page. Any thread.
void emit_to_app_page(const platform::App& app, platform::Window& window, const std::string& event,
                      const platform::Json& payload);

// "desktop:prefs-changed": each member is left out when absent.
struct PrefsChangedPayload {
  std::optional<bool> always_on_top;
  std::optional<CloseBehavior> close_behavior;
  std::optional<std::uint64_t> revision;
};

void emit_prefs_changed(const platform::App& app, platform::Window& main,
                        const PrefsChangedPayload& payload);
// "desktop:close-cancelled" {requestId}.
void emit_close_cancelled(const platform::App& app, platform::Window& main,
                          std::string_view request_id);
// "desktop:close-requested" {requestId, ownership, activeAgents, trayAvailable}.
void emit_close_requested(const platform::App& app, platform::Window& main,
                          const CloseRequestedPayload& payload);

platform::Json serialize_close_requested(const CloseRequestedPayload& payload);
platform::Json serialize_prefs_changed(const PrefsChangedPayload& payload);

}  // namespace kestrune
