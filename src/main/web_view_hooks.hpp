// The hooks the setup installs on the main web view: the web-view policy's
// decisions (webview_policy/webview_policy.hpp) tied to what a new page
// changes elsewhere (the close question, the drop context, the window state
// told to the page, the page's return after its web process ended).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "platform/window.hpp"
#include "webview_policy/webview_policy.hpp"

namespace kestrune {

class WindowClose;
class DragDropState;

// What the navigation hook carries.
struct NavigationHook {
  std::shared_ptr<NavigationOriginCell> navigation_origin;
  std::shared_ptr<std::atomic<std::uint64_t>> page_generation;
  std::shared_ptr<WindowClose> window_close;
  // Null in smoke mode: no drops are taken then.
  std::shared_ptr<DragDropState> drop_state = nullptr;
};

// Decides a new document of the main frame; when it is allowed, the page
// generation grows, a pending close question is withdrawn and the drop
// context is cleared.
bool allow_navigation(const NavigationHook& hook, std::string_view url);

// A finished load of the application's own page (outside smoke mode) tells the
// fresh page the window state.
void refresh_on_page_load(const platform::App& app, bool smoke, platform::Window& window,
                          const std::string& url, platform::LoadEvent event);

// The main web view's process ended. Reloaded: the page that comes back is
// told the window's state and the connection again when it reports ready, as
// a page that starts is (the flag of ShellAppState, when one is registered).
// Given up: one line on standard error, without the page's address.
void on_web_process_ended(const platform::App& app, const platform::WebProcessEnded& end);

// The main web view's hooks: the navigation policy for the main frame's new
// documents, the new-window policy, the window-state refresh after a load and
// the page's return after its web process ended.
platform::WebViewHooks make_main_web_view_hooks(const platform::App& app,
                                                const WebViewPolicyCells& cells,
                                                const std::shared_ptr<WindowClose>& window_close,
                                                std::shared_ptr<ExternalLinkLimiter> limiter,
                                                bool smoke,
                                                std::shared_ptr<DragDropState> drop_state = nullptr);

}  // namespace kestrune
