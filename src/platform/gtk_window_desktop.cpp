// Window operations that reach beyond the window itself: monitors, centring,
// the user's attention and the launcher entry.
#include "platform/gtk_window.hpp"

namespace platform::detail {

namespace {
constexpr const char* kNotYet = "not supported by this window layer yet";
}

Result<std::optional<Monitor>> GtkWebWindow::primary_monitor() const { return fail(kNotYet); }
Result<void> GtkWebWindow::set_inner_size_logical(double, double) { return fail(kNotYet); }
Result<void> GtkWebWindow::center() { return fail(kNotYet); }
Result<void> GtkWebWindow::request_user_attention() { return fail(kNotYet); }
Result<void> GtkWebWindow::set_badge_count(std::optional<std::int64_t>) { return fail(kNotYet); }
Result<void> GtkWebWindow::set_progress(LauncherProgress, std::optional<std::uint64_t>) {
  return fail(kNotYet);
}

}  // namespace platform::detail
