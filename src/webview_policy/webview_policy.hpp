// What the main web view may show and what it may open elsewhere, and the
// cells those decisions read.
//
// The main web view shows the application's own page and, only when the
// lifecycle updates name one, the service's own page. Links that ask for a new
// window never get one: ordinary web links go to the desktop's browser, a few
// at a time, unless they lead back to the service or carry its token.
//
// The cells are shared state, read and written by several modules; the hooks
// that the setup installs on the main web view (main/web_view_hooks.hpp) tie
// these decisions to the close protocol, the drops and the page's state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/guarded_cell.hpp"
#include "common/poison_mutex.hpp"
#include "connection/ready_file.hpp"
#include "platform/app.hpp"
#include "platform/url.hpp"
#include "webview_policy/url_rules.hpp"

namespace kestrune {

// The connected service's origin ("http://127.0.0.1:port"); empty: none.
using ServiceOriginCell = GuardedCell<std::string>;
// The one origin besides the application's own page that the main web view
// may navigate to; set only when the service's own page must be shown.
using NavigationOriginCell = GuardedCell<std::optional<std::string>>;
// The current connection, for the drop handling.
using ConnectionCell = GuardedCell<std::optional<ServiceConnection>>;

// The four cells of the web-view policy, created empty by the setup. Only the
// lifecycle updates write the first three; every allowed document navigation
// raises the page generation.
struct WebViewPolicyCells {
  std::shared_ptr<ServiceOriginCell> service_origin;
  std::shared_ptr<NavigationOriginCell> navigation_origin;
  std::shared_ptr<ConnectionCell> connection;
  std::shared_ptr<std::atomic<std::uint64_t>> page_generation;
};

WebViewPolicyCells new_webview_policy_cells();

// At most `max` external links within any `window`; the clock is injectable
// so that tests need not wait for the window to pass.
class ExternalLinkLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kWindow{5};
  static constexpr std::size_t kMax = 3;

  explicit ExternalLinkLimiter(std::chrono::steady_clock::duration window = kWindow,
                               std::size_t max = kMax, Clock now = &std::chrono::steady_clock::now);

  // Counts one link now when fewer than `max` were counted within the window
  // and answers true; answers false when limited or when the lock is poisoned.
  bool try_acquire();

  // Tests reach the poisoned fallback through it.
  PoisonMutex& mutex() { return mutex_; }

 private:
  PoisonMutex mutex_;
  std::deque<std::chrono::steady_clock::time_point> timestamps_;
  std::chrono::steady_clock::duration window_;
  std::size_t max_;
  Clock now_;
};

// The decision alone: the application's own page, or the stored navigation
// origin byte for byte. A poisoned or empty cell refuses.
bool navigation_permitted(NavigationOriginCell& navigation_origin, std::string_view url);

// What the new-window hook carries.
struct NewWindowHook {
  platform::App app;
  std::shared_ptr<ServiceOriginCell> service_origin;
  std::shared_ptr<ExternalLinkLimiter> limiter;
};

// The web view never opens a second window; this decides whether the link is
// handed to the desktop's browser. A limited link, or one the browser could
// not take, leaves one line on standard error (without the URL).
void handle_new_window_request(const NewWindowHook& hook, const std::string& url);

}  // namespace kestrune
