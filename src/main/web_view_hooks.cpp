#include "main/web_view_hooks.hpp"

#include <cstdio>
#include <utility>

#include "drag_drop/drag_drop.hpp"
#include "shell_state/shell_state.hpp"
#include "window_close/window_close.hpp"
#include "window_state/window_state_event.hpp"

namespace kestrune {

namespace {

constexpr const char* kPageGivenUpLine =
    "Kestrune Desktop: the web view's process ended too often; the page is not reloaded again.\n";

}  // namespace

bool allow_navigation(const NavigationHook& hook, std::string_view url) {
  if (!navigation_permitted(*hook.navigation_origin, url)) return false;
  hook.page_generation->fetch_add(1);
  hook.window_close->reset_close_for_navigation();
  // The new page says for itself what it accepts; batches of the old page
  // stop at their next check of the generation raised above.
  if (hook.drop_state) store_drop_context(*hook.drop_state, std::nullopt);
  return true;
}

void refresh_on_page_load(const platform::App& app, bool smoke, platform::Window& window,
                          const std::string& url, platform::LoadEvent event) {
  if (event != platform::LoadEvent::Finished || smoke || !is_app_url(url)) return;
  refresh_window_state(app, window);
}

void on_web_process_ended(const platform::App& app, const platform::WebProcessEnded& end) {
  if (end.reloaded) {
    if (auto state = app.state<ShellAppState>()) state->page_restarted.store(true);
    return;
  }
  // An end the program asked for is no fault.
  if (end.reason != platform::WebProcessEnded::Reason::Terminated) {
    std::fputs(kPageGivenUpLine, stderr);
    std::fflush(stderr);
  }
}

platform::WebViewHooks make_main_web_view_hooks(const platform::App& app,
                                                const WebViewPolicyCells& cells,
                                                const std::shared_ptr<WindowClose>& window_close,
                                                std::shared_ptr<ExternalLinkLimiter> limiter,
                                                bool smoke,
                                                std::shared_ptr<DragDropState> drop_state) {
  NavigationHook navigation{cells.navigation_origin, cells.page_generation, window_close,
                            std::move(drop_state)};
  NewWindowHook new_window{app, cells.service_origin, std::move(limiter)};
  platform::WebViewHooks hooks;
  // Only new documents of the main frame are decided here: frames inside the
  // page are the content security policy's to allow.
  hooks.navigation_main_frame_only = true;
  hooks.allow_navigation = [navigation](const std::string& url) {
    return allow_navigation(navigation, url);
  };
  // The engine names the frame only once the response is in; a request that
  // no frame could ever show is stopped before it leaves.
  hooks.allow_request = [](const std::string& url) { return may_request_navigation(url); };
  hooks.on_new_window = [new_window](const std::string& url) {
    handle_new_window_request(new_window, url);
  };
  hooks.on_page_load = [app, smoke](platform::Window& window, const std::string& url,
                                    platform::LoadEvent event) {
    refresh_on_page_load(app, smoke, window, url, event);
  };
  hooks.on_web_process_ended = [app](platform::Window&, const platform::WebProcessEnded& end) {
    on_web_process_ended(app, end);
  };
  return hooks;
}

}  // namespace kestrune
