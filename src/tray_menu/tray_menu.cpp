#include "tray_menu/tray_menu.hpp"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "config/app_configuration.hpp"
#include "icons/tray_mark.hpp"
#include "main_window/main_window.hpp"
#include "shell_state/page_events.hpp"
#include "shell_state/shell_state.hpp"

namespace kestrune {

namespace {

constexpr std::string_view kTrayTooltip = "Kestrune";

std::shared_ptr<platform::Window> main_window(const platform::App& app) {
  return app.get_window(std::string(kMainWindowLabel));
}

platform::TrayMenuEntry item(std::string_view id, std::string text, bool enabled) {
  return {platform::TrayMenuEntry::Kind::Item, std::string(id), std::move(text), enabled, false};
}

platform::TrayMenuEntry check(std::string_view id, std::string text, bool checked) {
  return {platform::TrayMenuEntry::Kind::Check, std::string(id), std::move(text), true, checked};
}

std::vector<platform::TrayMenuEntry> tray_menu(CloseBehavior behavior) {
  return {
      item(kTrayStatusId, std::string(kTrayIdleStatus), false),
      item(kTrayToggleWindowId, "显示 / 隐藏窗口", true),
      check(kTrayAlwaysOnTopId, "窗口置顶", false),
      check(kTrayCloseAskId, "关闭时询问", behavior == CloseBehavior::Ask),
      check(kTrayCloseToTrayId, "关闭时最小化到托盘", behavior == CloseBehavior::Tray),
      check(kTrayCloseQuitId, "关闭时直接退出", behavior == CloseBehavior::Quit),
      {platform::TrayMenuEntry::Kind::Separator, "", "", true, false},
      item(kTrayQuitId, "退出 Kestrune", true),
  };
}

template <class Handle>
std::shared_ptr<Handle> find(const std::map<std::string, std::shared_ptr<Handle>>& handles,
                             std::string_view id) {
  auto found = handles.find(std::string(id));
  return found == handles.end() ? nullptr : found->second;
}

void set_checked(const std::weak_ptr<platform::TrayCheckItem>& item, bool checked) {
  if (auto live = item.lock()) (void)live->set_checked(checked);
}

void toggle_main_window(const TrayMenuHandler& handler, const platform::App& app) {
  auto main = main_window(app);
  if (!main) return;
  // Hiding is only offered where closing could hide too: before a service
  // has attached, or while no desktop shows the icon (any process on the bus
  // may send a menu click), a hidden window would leave nothing to come back to.
  const bool visible = main->is_visible().value_or(false);
  const bool minimized = main->is_minimized().value_or(false);
  auto tray = app.state<TrayState>();
  if (visible && !minimized && handler.window_close->close_to_tray_allowed() && tray &&
      tray->tray_icon_shown()) {
    (void)main->hide();
    return;
  }
  show_main_window(app, main);
}

void toggle_always_on_top(const TrayMenuHandler& handler, const platform::App& app) {
  // The platform has already flipped the check mark for this click.
  std::optional<bool> reported;
  if (auto item = handler.always_on_top_item.lock()) {
    if (auto checked = item->is_checked(); checked.ok()) reported = checked.value();
  }
  const bool value = reported.value_or(!handler.always_on_top->load());
  handler.always_on_top->store(value);
  if (auto shell = app.state<ShellAppState>()) shell->always_on_top.store(value);
  if (auto main = main_window(app)) {
    (void)main->set_always_on_top(value);
    emit_prefs_changed(app, *main, PrefsChangedPayload{value, std::nullopt, std::nullopt});
  }
}

// A question the page is showing is withdrawn: the user has just answered it
// by choosing a behaviour here.
void withdraw_pending_close(WindowClose& window_close, const platform::App& app) {
  std::optional<std::string> withdrawn;
  {
    auto guard = window_close.close_mutex.lock();
    if (guard.poisoned() || !window_close.close.pending) return;
    withdrawn = window_close.close.pending->payload.request_id;
    cancel_close_waiter(*window_close.close.pending);
    window_close.close.pending.reset();
  }
  if (auto main = main_window(app)) emit_close_cancelled(app, *main, *withdrawn);
}

void choose_close_behavior(const TrayMenuHandler& handler, const platform::App& app,
                           CloseBehavior behavior) {
  if (!handler.close_store) return;
  ClosePreferenceStore& store = *handler.close_store;
  if (auto saved = set_close_preference(store, behavior); !saved.ok()) {
    std::fprintf(stderr, "Kestrune Desktop: could not save close preference: %s\n",
                 saved.error().c_str());
    std::fflush(stderr);
  } else {
    withdraw_pending_close(*handler.window_close, app);
  }
  // The click toggled only the clicked line; the marks show what is in force,
  // so they act as one choice and a failed save shows the old behaviour.
  const ClosePrefs prefs = close_preference(store);
  set_checked(handler.close_ask_item, prefs.behavior == CloseBehavior::Ask);
  set_checked(handler.close_tray_item, prefs.behavior == CloseBehavior::Tray);
  set_checked(handler.close_quit_item, prefs.behavior == CloseBehavior::Quit);
  if (auto main = main_window(app)) {
    emit_prefs_changed(app, *main, PrefsChangedPayload{std::nullopt, prefs.behavior, prefs.revision});
  }
}

}  // namespace

std::optional<platform::RgbaImage> tray_mark_image(std::uint32_t size) {
  const auto rgba = generated::tray_mark_rgba(size);
  if (rgba.empty()) return std::nullopt;
  return platform::RgbaImage{{rgba.begin(), rgba.end()}, size, size};
}

std::shared_ptr<TrayState> build_tray(const platform::App& app,
                                      const std::filesystem::path& private_state,
                                      std::shared_ptr<WindowClose> window_close,
                                      std::shared_ptr<ClosePreferenceStore> close_store,
                                      double scale, const TrayFactory& create,
                                      std::chrono::milliseconds return_grace) {
  const std::filesystem::path hint_path = private_state / kTrayHintFile;
  auto without_icon = [&] {
    return std::make_shared<TrayState>(TrayHandles{}, platform::RgbaImage{}, nullptr, hint_path);
  };

  std::optional<platform::RgbaImage> icon = tray_mark_image(tray_icon_size_for_scale(scale));
  if (!icon) return without_icon();
  const CloseBehavior behavior =
      close_store ? close_preference(*close_store).behavior : CloseBehavior::Ask;

  auto handler = std::make_shared<TrayMenuHandler>();
  handler->window_close = std::move(window_close);
  handler->close_store = std::move(close_store);

  platform::TraySpec spec;
  spec.id = std::string(kTrayIconId);
  spec.image = *icon;
  spec.tooltip = std::string(kTrayTooltip);
  spec.menu = tray_menu(behavior);
  spec.menu_on_left_click = false;
  spec.on_menu = [handler, app](const std::string& item_id) {
    on_tray_menu_event(*handler, app, item_id);
  };
  spec.on_icon = [app](const platform::TrayIconEvent& event) { on_tray_icon_event(app, event); };
  handler->tray_return = std::make_shared<TrayReturn>(app, handler->window_close, return_grace);
  spec.on_shown_changed = [handler](bool shown) { handler->tray_return->icon_shown_changed(shown); };

  auto made = create ? create(std::move(spec)) : platform::create_tray(app, std::move(spec));
  if (!made.ok()) return without_icon();
  platform::Tray& tray = made.value();

  TrayHandles handles;
  handles.tray = tray.icon;
  handles.status_item = find(tray.items, kTrayStatusId);
  handles.always_on_top_item = find(tray.check_items, kTrayAlwaysOnTopId);
  handles.close_ask_item = find(tray.check_items, kTrayCloseAskId);
  handles.close_tray_item = find(tray.check_items, kTrayCloseToTrayId);
  handles.close_quit_item = find(tray.check_items, kTrayCloseQuitId);
  // A tray whose menu came out incomplete is dropped as a whole: a half menu
  // could show a choice the program cannot keep in step.
  if (!handles.tray || !handles.status_item || !find(tray.items, kTrayToggleWindowId) ||
      !handles.always_on_top_item || !handles.close_ask_item || !handles.close_tray_item ||
      !handles.close_quit_item || !find(tray.items, kTrayQuitId)) {
    return without_icon();
  }

  handler->always_on_top_item = handles.always_on_top_item;
  handler->close_ask_item = handles.close_ask_item;
  handler->close_tray_item = handles.close_tray_item;
  handler->close_quit_item = handles.close_quit_item;
  auto state = std::make_shared<TrayState>(std::move(handles), std::move(*icon), tray_mark_image,
                                           hint_path);
  handler->always_on_top = state->always_on_top;
  // Without a way to follow the lock the screen counts as never locked: the
  // grace period alone applies.
  auto screen_lock = platform::watch_screen_lock(
      app, [tray_return = std::weak_ptr<TrayReturn>(handler->tray_return)](bool locked) {
        if (auto live = tray_return.lock()) live->screen_lock_changed(locked);
      });
  if (screen_lock.ok()) handler->screen_lock = std::move(screen_lock).value();
  return state;
}

void on_tray_menu_event(const TrayMenuHandler& handler, const platform::App& app,
                        std::string_view item_id) {
  if (!handler.window_close || handler.window_close->exiting()->load()) return;
  if (item_id == kTrayQuitId) {
    handler.window_close->request_quit(app);
  } else if (item_id == kTrayToggleWindowId) {
    toggle_main_window(handler, app);
  } else if (item_id == kTrayAlwaysOnTopId) {
    if (handler.always_on_top) toggle_always_on_top(handler, app);
  } else if (item_id == kTrayCloseAskId) {
    choose_close_behavior(handler, app, CloseBehavior::Ask);
  } else if (item_id == kTrayCloseToTrayId) {
    choose_close_behavior(handler, app, CloseBehavior::Tray);
  } else if (item_id == kTrayCloseQuitId) {
    choose_close_behavior(handler, app, CloseBehavior::Quit);
  }
}

void on_tray_icon_event(const platform::App& app, const platform::TrayIconEvent& event) {
  using Event = platform::TrayIconEvent;
  if (event.button != Event::Button::Left) return;
  if (event.kind != Event::Kind::Click && event.kind != Event::Kind::DoubleClick) return;
  if (auto main = main_window(app)) show_main_window(app, main);
}

TrayReturn::TrayReturn(platform::App app, std::shared_ptr<WindowClose> window_close,
                       std::chrono::milliseconds grace)
    : app_(std::move(app)), window_close_(std::move(window_close)), grace_(grace), timer_(app_) {}

void TrayReturn::icon_shown_changed(bool shown) {
  shown_ = shown;
  if (shown) {
    end_period();
  } else if (!locked_) {
    start_period();
  }
}

void TrayReturn::screen_lock_changed(bool locked) {
  locked_ = locked;
  if (locked) {
    // A locked session's panel may well be down (GNOME Shell takes the
    // status-notifier watcher down with the lock); the user sees nothing of
    // the desktop meanwhile anyway.
    end_period();
  } else if (!shown_) {
    start_period();
  }
}

void TrayReturn::start_period() {
  (void)timer_.start(grace_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->period_ran_out();
  });
}

void TrayReturn::end_period() { timer_.reset(); }

void TrayReturn::period_ran_out() {
  if (!window_close_ || window_close_->exiting()->load()) return;
  auto main = main_window(app_);
  // Once revealed, the window is only ever hidden to the tray or on the way
  // out, so a hidden window is one the tray stood in for. The show closure
  // itself does nothing before the first reveal.
  if (!main || main->is_visible().value_or(false)) return;
  show_main_window(app_, main);
}

}  // namespace kestrune
