/*
 * Builds the JSON bodies of the page events and sends each one through emit_to_app_page, which
 * checks the window label and its current URL before every emission, so a caller never learns
 * whether an event was delivered.
 */
#include "shell_state/page_events.hpp"

#include "close_preference/close_preference.hpp"
#include "config/app_configuration.hpp"
#include "shell_state/shell_state.hpp"
#include "webview_policy/url_rules.hpp"

namespace kestrune {

void emit_to_app_page(const platform::App& app, platform::Window& window, const std::string& event,
                      const platform::Json& payload) {
  // The page may have navigated elsewhere (the service's own page after a
  // fallback): nothing meant for the application's page may reach it.
  if (window.label() != kMainWindowLabel) return;
  auto url = window.url();
  // An unreadable URL is treated like a foreign page: the event is dropped rather than sent to a
  // page that cannot be identified.
  if (!url.ok() || !is_app_url(url.value())) return;
  // A refused event name or a failed emission is not the caller's concern.
  (void)app.emit(event, payload);
}

// Only members that hold a value become keys; for example a payload with just revision 7
// serializes to {"revision":7}, and an empty payload to an empty object.
platform::Json serialize_prefs_changed(const PrefsChangedPayload& payload) {
  platform::Json json = platform::Json::object();
  if (payload.always_on_top) json["alwaysOnTop"] = *payload.always_on_top;
  if (payload.close_behavior) {
    json["closeBehavior"] = std::string(close_behavior_text(*payload.close_behavior));
  }
  if (payload.revision) json["revision"] = *payload.revision;
  return json;
}

platform::Json serialize_close_requested(const CloseRequestedPayload& payload) {
  platform::Json json = platform::Json::object();
  // All four keys are written every time, since every member of this payload is required.
  json["requestId"] = payload.request_id;
  json["ownership"] = std::string(service_ownership_text(payload.ownership));
  json["activeAgents"] = payload.active_agents;
  json["trayAvailable"] = payload.tray_available;
  return json;
}

void emit_prefs_changed(const platform::App& app, platform::Window& main,
                        const PrefsChangedPayload& payload) {
  emit_to_app_page(app, main, "desktop:prefs-changed", serialize_prefs_changed(payload));
}

void emit_close_cancelled(const platform::App& app, platform::Window& main,
                          std::string_view request_id) {
  // The view is copied into an owned string because the JSON value is built from a std::string,
  // not a view.
  platform::Json json = platform::Json::object();
  json["requestId"] = std::string(request_id);
  emit_to_app_page(app, main, "desktop:close-cancelled", json);
}

void emit_close_requested(const platform::App& app, platform::Window& main,
                          const CloseRequestedPayload& payload) {
  emit_to_app_page(app, main, "desktop:close-requested", serialize_close_requested(payload));
}

}  // namespace kestrune
