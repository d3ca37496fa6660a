/*
 * Holds the bodies of the page's desktop commands. Each body first runs the caller check, then
 * reads or changes the shared ShellAppState under that state's own mutexes, and answers either a
 * value or a fixed text. Figures from the page are pushed out to the tray, the attention
 * indicators and keep-awake. Close answers go to the close coordinator. A prompt choice is handed
 * to the supervisor through command_tx. Side effects the page cannot wait for, such as the reveal
 * and the repeat after a restart, are posted to the application's loop and run after the command
 * has answered.
 */
#include "ipc/desktop_commands.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "closing/closing.hpp"
#include "common/text.hpp"
#include "drag_drop/drag_drop.hpp"
#include "main_window/main_window.hpp"
#include "webview_policy/url_rules.hpp"
#include "window_state/window_state_event.hpp"

namespace kestrune {

namespace {


// Accepts exactly 32 ASCII hex digits in either case. A 31-character text fails, and so does one
// containing 'g'.
bool is_prompt_id(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Dereferences the window, which CommandCaller promises is never null. Whatever error
// require_desktop_page gives becomes the command's whole answer.
platform::Result<void> check_caller(const CommandCaller& caller) {
  return require_desktop_page(*caller.window, caller.from_app_origin);
}

platform::Error failure(std::string_view text) { return platform::fail(std::string(text)); }

// Brings the tray's dot, status line and tooltip to the page's figures; each
// part is left alone when it already shows them, and one that fails is tried
// again next time.
void update_tray_status(TrayState& tray, const TrayStatus& status) {
  auto guard = tray.mutex.lock();
  // With a poisoned lock nothing is touched, so the cached badge and text stay as they were and
  // the next call tries again.
  if (guard.poisoned()) return;
  if (status.badge != tray.badge) {
    auto image = render_tray_badge(tray.base_icon, status.badge);
    // The cached badge changes only when the image was really set. A failed set_image leaves the
    // old value, so the next call sees a difference and renders again.
    if (tray.tray->set_image(image).ok()) tray.badge = status.badge;
  }
  // An empty cache means the text was never set, so the first call always writes both the status
  // line and the tooltip.
  if (!tray.status_text || *tray.status_text != status.status_text) {
    // With no status item, text_set is false and the cache stays unset. Every later call then
    // writes the tooltip again.
    const bool text_set = tray.status_item && tray.status_item->set_text(status.status_text).ok();
    (void)tray.tray->set_tooltip(status.tooltip);
    if (text_set) tray.status_text = status.status_text;
  }
}

}  // namespace

// Urgent with count 3 and failures 5 gives 5 on the attention dot; urgent with both at 0 still
// gives 1. Not urgent with count 7 and failures 2 gives 2. Nothing urgent, no failures and 4
// agents gives the running dot with 4.
TrayStatus tray_status_for(std::uint32_t active_agents, std::uint32_t attention_count,
                           bool attention_urgent, std::uint32_t attention_failures) {
  // The status line and the tooltip carry the same words behind the same prefix and differ only in
  // the separator.
  auto make = [](TrayBadge badge, std::string_view what) {
    return TrayStatus{badge, "Kestrune · " + std::string(what), "Kestrune — " + std::string(what)};
  };
  if (attention_urgent) {
    const std::uint32_t n = std::max<std::uint32_t>({attention_count, attention_failures, 1});
    return make(TrayBadge::Attention, std::to_string(n) + " 项待处理");
  }
  if (attention_failures > 0) {
    return make(TrayBadge::Attention, std::to_string(attention_failures) + " 项待处理");
  }
  if (active_agents > 0) {
    return make(TrayBadge::Running, std::to_string(active_agents) + " 个助手运行中");
  }
  return TrayStatus{TrayBadge::Idle, std::string(kTrayIdleStatus), "Kestrune"};
}

std::optional<CloseAction> parse_close_action_trimmed(std::string_view text) {
  // Only the ends are trimmed and the match is case-sensitive: " tray\n" is accepted, "Tray" is
  // not.
  const std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed == "tray") return CloseAction::Tray;
  if (trimmed == "quit") return CloseAction::Quit;
  if (trimmed == "cancel") return CloseAction::Cancel;
  return std::nullopt;
}

// desktop_app_ready only calls this with a finite zoom.
double clamp_ui_zoom(double zoom) { return std::clamp(zoom, kMinZoom, kMaxZoom); }

platform::Result<BootstrapState> desktop_bootstrap_state(const CommandCaller& caller,
                                                         ShellAppState& state) {
  // The caller check's error is re-wrapped here because this result carries a BootstrapState
  // rather than void.
  if (auto checked = check_caller(caller); !checked) return platform::fail(checked.error());
  BootstrapState reply;
  // Without a close store, close_behavior keeps its default. With a poisoned appearance lock,
  // appearance does the same.
  if (state.close_store) reply.close_behavior = close_preference(*state.close_store);
  {
    auto guard = state.appearance_mutex.lock();
    if (!guard.poisoned()) {
      const auto& saved = state.appearance_tracker.saved;
      reply.appearance = AppearanceState{saved.preference, saved.resolved, saved.zoom};
    }
  }
  reply.capabilities.tray = state.tray_state && state.tray_state->tray_icon_shown();
  reply.capabilities.keep_awake = state.keep_awake && state.keep_awake->enabled();
  reply.capabilities.drop = state.drop_state != nullptr;
  reply.connection = connection_state_snapshot(state);
  // If the maximized state cannot be read, the reply says the window is not maximized.
  reply.maximized = caller.window->is_maximized().value_or(false);
  reply.always_on_top = state.always_on_top.load();
  reply.keep_awake = keep_awake_mode(state);
  reply.smoke = state.smoke;
  return reply;
}

platform::Result<void> desktop_app_ready(const CommandCaller& caller, ShellAppState& state,
                                         const std::string& theme,
                                         const std::string& theme_preference, double ui_zoom,
                                         std::optional<bool> smoke_dom_ready) {
  if (auto checked = check_caller(caller); !checked) return checked;
  platform::Window& window = *caller.window;
  const auto preference = parse_appearance_preference_trimmed(theme_preference);
  const auto resolved = parse_resolved_theme_trimmed(theme);
  // A zoom that is not finite (NaN or infinity) is never applied: both the tracker path and the
  // direct path are skipped.
  const bool finite = std::isfinite(ui_zoom);
  bool set_zoom_directly = finite;
  if (preference && resolved && finite) {
    auto guard = state.appearance_mutex.lock();
    if (!guard.poisoned()) {
      // Its clamping and saving are the appearance's own; a failure is no
      // reason to refuse the page's start.
      (void)apply_appearance(state.appearance_tracker, window, *preference, *resolved, ui_zoom);
      // Cleared once the tracker has been tried, whether or not it succeeded, so the zoom is never
      // set twice.
      set_zoom_directly = false;
    }
  }
  // Unknown texts or an unusable tracker: the zoom still follows the page,
  // without touching what is saved.
  if (set_zoom_directly) (void)window.set_zoom(clamp_ui_zoom(ui_zoom));

  // A page that came back after its web process ended has listened and
  // pulled its state by now; it is told the connection and (outside smoke
  // mode, as after its first load) the window's state again, as they stand
  // then.
  if (state.page_restarted.exchange(false)) {
    (void)caller.app.post([app = caller.app, window = caller.window] {
      // The state is looked up again because the posted task runs later and may find none.
      // Capturing the window's shared pointer keeps that window alive until then.
      auto shell = app.state<ShellAppState>();
      if (!shell) return;
      if (!shell->smoke) refresh_window_state(app, *window);
      emit_connection_state(app, *window, "desktop:connection", connection_state_snapshot(*shell));
    });
  }

  // Outside smoke mode, the reveal is posted and the smoke branch below is never reached.
  if (!state.smoke) {
    (void)caller.app.post([app = caller.app, window = caller.window, reveal = state.reveal,
                           exiting = state.exiting] {
      // The reveal runs only when both reveal and exiting are present.
      if (reveal && exiting) reveal_on_main_thread(window, reveal, exiting, app);
    });
    return platform::success();
  }
  // In smoke mode, PageRendered is sent only when the DOM is reported ready and the connection is
  // already Connected. A call that arrives too early answers success and leaves the flag unset, so
  // a later ready call can still send it.
  if (!smoke_dom_ready.value_or(false)) return platform::success();
  const ConnectionState current = connection_state_snapshot(state);
  if (!std::holds_alternative<connection_state::Connected>(current)) return platform::success();
  // The exchange makes sending happen once. Only the first qualifying call sets the flag, and
  // every later one returns here.
  if (state.page_rendered_sent.exchange(true)) return platform::success();
  (void)state.command_tx.send(supervisor_command::PageRendered{});
  return platform::success();
}

platform::Result<void> desktop_choose_existing_service(const CommandCaller& caller,
                                                       ShellAppState& state,
                                                       const std::string& prompt_id,
                                                       bool use_existing) {
  if (auto checked = check_caller(caller); !checked) return checked;
  auto url = caller.window->url();
  // An unreadable page URL rejects before the pending id is looked at, so the id stays pending.
  if (!url.ok()) return failure(kPageUnreadable);
  // With no cell at all, the choice cannot be checked. This is a different answer from a stale id.
  if (!state.pending_prompt_id) return failure(kChoiceUncheckable);
  {
    PromptIdCell& cell = *state.pending_prompt_id;
    auto guard = cell.mutex.lock();
    if (guard.poisoned()) return failure(kChoiceUncheckable);
    // The pending id is lower case, so an upper-case answer never matches.
    const bool valid = is_app_url(url.value()) && is_prompt_id(prompt_id) && cell.value &&
                       cell.value->size() == 32 && *cell.value == prompt_id;
    if (!valid) return failure(kChoiceStale);
    // A prompt is answered once.
    cell.value.reset();
  }
  // The connecting state is stored and emitted before the choice is sent. The page therefore shows
  // it even when the send's result tests true and the call answers kStartupOver.
  const ConnectionState connecting = initial_connection_state();
  set_connection_state(state, connecting);
  emit_connection_state(caller.app, *caller.window, "desktop:connection", connecting);
  if (state.command_tx.send(supervisor_command::ExistingServiceChoice{prompt_id, use_existing})) {
    return failure(kStartupOver);
  }
  return platform::success();
}

platform::Result<void> desktop_set_appearance(const CommandCaller& caller, ShellAppState& state,
                                              const std::string& preference,
                                              const std::string& resolved, double ui_zoom) {
  if (auto checked = check_caller(caller); !checked) return checked;
  // Unlike desktop_app_ready, an unknown preference or theme text rejects the call here instead of
  // falling back to setting the zoom alone.
  const auto wanted_preference = parse_appearance_preference_trimmed(preference);
  if (!wanted_preference) return failure(kUnknownThemePreference);
  const auto wanted_theme = parse_resolved_theme_trimmed(resolved);
  if (!wanted_theme) return failure(kUnknownThemeMode);
  auto guard = state.appearance_mutex.lock();
  if (guard.poisoned()) return failure(kAppearanceUnavailable);
  // The zoom goes to apply_appearance unclamped. The lock is held for the whole apply, so it
  // cannot interleave with desktop_app_ready.
  return apply_appearance(state.appearance_tracker, *caller.window, *wanted_preference,
                          *wanted_theme, ui_zoom);
}

platform::Result<void> desktop_set_shell_metrics(const CommandCaller& caller,
                                                 ShellAppState& state,
                                                 std::uint32_t active_agents,
                                                 std::uint32_t attention_count,
                                                 bool attention_urgent,
                                                 std::uint32_t attention_failures) {
  if (auto checked = check_caller(caller); !checked) return checked;
  // Both counters are stored before anything that can be skipped. The close coordinator therefore
  // sees the new count even if the indicators or the tray do not update.
  state.active_agents.store(active_agents);
  if (state.close_coordinator) state.close_coordinator->active_agents.store(active_agents);
  {
    auto guard = state.attention_cache_mutex.lock();
    // A poisoned attention cache skips only the indicators; the tray and keep-awake still update.
    if (!guard.poisoned()) {
      sync_attention_indicators(state.attention_cache, *caller.window, attention_count,
                                attention_urgent, active_agents, attention_failures);
    }
  }
  // The tray is left alone until its icon exists, so the cached badge and text stay unset until
  // then.
  if (state.tray_state && state.tray_state->has_tray_icon()) {
    update_tray_status(*state.tray_state, tray_status_for(active_agents, attention_count,
                                                          attention_urgent, attention_failures));
  }
  // The keep-awake mode is re-read from state, and the new agent count is passed along with it.
  if (state.keep_awake) request_keep_awake(*state.keep_awake, keep_awake_mode(state), active_agents);
  return platform::success();
}

platform::Result<WindowPrefsReply> desktop_set_window_prefs(
    const CommandCaller& caller, ShellAppState& state, std::optional<bool> always_on_top,
    const std::optional<std::string>& keep_awake, const std::optional<std::string>& close_behavior) {
  if (auto checked = check_caller(caller); !checked) return platform::fail(checked.error());
  // Applied in order; a later failure leaves the earlier settings in force.
  if (always_on_top) {
    // The window is changed first. The stored flag and the tray follow only when that succeeded,
    // so a failed call leaves all three agreeing with one another.
    if (!caller.window->set_always_on_top(*always_on_top).ok()) {
      return failure(kAlwaysOnTopFailed);
    }
    state.always_on_top.store(*always_on_top);
    if (state.tray_state && state.tray_state->always_on_top) {
      TrayState& tray = *state.tray_state;
      // The exchange shows whether the tray's flag actually changed. The menu check is rewritten
      // only on a real change and only while the icon is shown.
      const bool was = tray.always_on_top->exchange(*always_on_top);
      if (was != *always_on_top && tray.has_tray_icon() && tray.always_on_top_item) {
        (void)tray.always_on_top_item->set_checked(*always_on_top);
      }
    }
  }
  if (keep_awake) {
    const auto mode = parse_keep_awake_mode_trimmed(*keep_awake);
    if (!mode) return failure(kUnknownKeepAwakeMode);
    {
      auto guard = state.keep_awake_setting_mutex.lock();
      // If the lock is poisoned the setting is not stored, but the line below still asks for the
      // new mode. The reply then reports keep_awake_mode(state), which may differ from what was
      // just asked for.
      if (!guard.poisoned()) state.keep_awake_setting = *mode;
    }
    if (state.keep_awake) request_keep_awake(*state.keep_awake, *mode, state.active_agents.load());
  }
  if (close_behavior) {
    // Unlike the other texts this one is matched as given, blanks and all.
    const auto behavior = parse_close_behavior(*close_behavior);
    if (!behavior) return failure(kUnknownCloseBehavior);
    // A missing close store counts as a failed save.
    if (!state.close_store || !set_close_preference(*state.close_store, *behavior).ok()) {
      return failure(kClosePreferenceNotSaved);
    }
    if (state.tray_state) sync_close_behavior_checks(*state.tray_state, *behavior);
  }
  // The reply is read back from state after all the changes, so it shows what is actually in
  // force. The revision comes from the store alongside the behavior.
  WindowPrefsReply reply;
  reply.always_on_top = state.always_on_top.load();
  reply.keep_awake = keep_awake_mode(state);
  if (state.close_store) {
    const ClosePrefs prefs = close_preference(*state.close_store);
    reply.close_behavior = prefs.behavior;
    reply.revision = prefs.revision;
  }
  return reply;
}

platform::Result<NotificationReply> desktop_send_notification(
    const CommandCaller& caller, ShellAppState& state, NotificationRequest request) {
  if (auto checked = check_caller(caller); !checked) return platform::fail(checked.error());
  auto guard = state.recent_notifications_mutex.lock();
  if (guard.poisoned()) return failure(kNotificationsUnavailable);
  // A refused notification is still a successful call; the page receives accepted = false rather
  // than an error text.
  const bool accepted = validate_notification(*caller.window, request, state.page_generation,
                                              state.recent_notifications);
  return NotificationReply{accepted};
}

platform::Result<void> desktop_ack_close(const CommandCaller& caller, ShellAppState& state,
                                         const std::string& request_id) {
  if (auto checked = check_caller(caller); !checked) return checked;
  // A stale or foreign id is no error: the request may have been withdrawn.
  if (state.close_coordinator) ack_close(*state.close_coordinator, request_id);
  return platform::success();
}

platform::Result<void> desktop_respond_close(const CommandCaller& caller, ShellAppState& state,
                                             const std::string& request_id,
                                             const std::string& action, bool remember) {
  if (auto checked = check_caller(caller); !checked) return checked;
  const auto close_action = parse_close_action_trimmed(action);
  // The action is parsed before the coordinator is checked, so an unknown action rejects even when
  // there is no coordinator.
  if (!close_action) return failure(kUnknownCloseAction);
  if (state.close_coordinator) {
    respond_close(caller.app, state.close_coordinator, request_id, *close_action, remember);
  }
  return platform::success();
}

platform::Result<void> desktop_set_drop_context(const CommandCaller& caller, ShellAppState& state,
                                                std::optional<DropContext> context) {
  if (auto checked = check_caller(caller); !checked) return checked;
  // Without a drop state (smoke mode) the context is simply released.
  if (state.drop_state) store_drop_context(*state.drop_state, std::move(context));
  return platform::success();
}

platform::Result<void> desktop_set_snap_maximize_rect(const CommandCaller& caller) {
  // Only the caller check's result is returned; the rectangle and the other arguments have already
  // been read by the dispatcher and are dropped.
  return check_caller(caller);
}

platform::Result<void> desktop_pick_directory(const CommandCaller& caller, ShellAppState&,
                                              std::optional<std::string>) {
  if (auto checked = check_caller(caller); !checked) return checked;
  // The title and the state go unused; every caller that passes the check gets this fixed text.
  return failure(kNoDirectoryPicker);
}

platform::Result<void> desktop_pick_executable(const CommandCaller& caller, ShellAppState&,
                                               std::optional<std::string>) {
  if (auto checked = check_caller(caller); !checked) return checked;
  return failure(kNoFilePicker);
}

}  // namespace kestrune
