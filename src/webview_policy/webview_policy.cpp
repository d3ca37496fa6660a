/*
 * Creates the shared policy cells, decides which document navigations the main web view may make,
 * and passes new-window requests through the URL rules and a sliding-window limiter before handing
 * them to the desktop's browser.
 */
#include "webview_policy/webview_policy.hpp"

#include <cstdio>
#include <utility>

namespace kestrune {

namespace {

constexpr const char* kRateLimitedLine = "Kestrune Desktop: rate-limited external link open.\n";
constexpr const char* kOpenFailedLine =
    "Kestrune Desktop: could not open external link in the system browser.\n";

void write_line(const char* line) {
  std::fputs(line, stderr);
  std::fflush(stderr);
}

}  // namespace

WebViewPolicyCells new_webview_policy_cells() {
  return WebViewPolicyCells{std::make_shared<ServiceOriginCell>(),
                            std::make_shared<NavigationOriginCell>(),
                            std::make_shared<ConnectionCell>(),
                            std::make_shared<std::atomic<std::uint64_t>>(0)};
}

ExternalLinkLimiter::ExternalLinkLimiter(std::chrono::steady_clock::duration window,
                                         std::size_t max, Clock now)
    : window_(window), max_(max), now_(std::move(now)) {}

// Sliding window: with a 5 s window and max 3, links at 0, 1 and 2 s pass and one at 4 s is
// refused; at 5 s the 0 s entry ages out (5 − 0 ≥ 5), so that link passes.
bool ExternalLinkLimiter::try_acquire() {
  auto guard = mutex_.lock();
  if (guard.poisoned()) return false;
  const auto now = now_();
  while (!timestamps_.empty() && now - timestamps_.front() >= window_) timestamps_.pop_front();
  if (timestamps_.size() >= max_) return false;
  timestamps_.push_back(now);
  return true;
}

bool navigation_permitted(NavigationOriginCell& navigation_origin, std::string_view url) {
  auto parsed = platform::parse_url(url);
  if (!parsed.ok()) return false;
  if (is_app_url(parsed.value())) return true;
  auto guard = navigation_origin.mutex.lock();
  // Until the lifecycle sets an origin, only the application's own page passes.
  if (guard.poisoned() || !navigation_origin.value) return false;
  return *navigation_origin.value == platform::origin_ascii(parsed.value());
}

void handle_new_window_request(const NewWindowHook& hook, const std::string& url) {
  std::string service_origin;
  {
    // A poisoned lock leaves the origin empty, which skips the service-origin check.
    auto guard = hook.service_origin->mutex.lock();
    if (!guard.poisoned()) service_origin = hook.service_origin->value;
  }
  if (!is_external_link_candidate(url, service_origin)) return;
  // Only candidates reach the limiter, so refused links use up no slots.
  if (!hook.limiter->try_acquire()) {
    write_line(kRateLimitedLine);
    return;
  }
  if (!hook.app.open_url(url).ok()) write_line(kOpenFailedLine);
}

}  // namespace kestrune
