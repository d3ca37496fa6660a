// Window operations that reach beyond the window itself: monitors, placement,
// the user's attention and the launcher entry.
#include <algorithm>
#include <cmath>

#include "platform/gtk_window.hpp"
#include "platform/launcher_entry.hpp"

namespace platform::detail {

namespace {

constexpr const char* kDestroyed = "window is destroyed";

std::uint32_t to_physical(int logical, int scale) {
  return logical <= 0 ? 0u : static_cast<std::uint32_t>(logical) * static_cast<std::uint32_t>(scale);
}

// Physical to logical pixels, rounding toward minus infinity: a negative
// coordinate (a monitor left of or above the primary one) must not move
// toward zero, or the window lands a pixel right of where it was asked.
int floor_div(std::int32_t value, int scale) {
  const int quotient = value / scale;
  return (value % scale != 0 && value < 0) ? quotient - 1 : quotient;
}

GdkDisplay* display_of(GtkWidget* window) {
  // A window that was never shown has no GdkWindow, but always a screen.
  GdkScreen* screen = gtk_window_get_screen(GTK_WINDOW(window));
  return screen ? gdk_screen_get_display(screen) : gdk_display_get_default();
}

// The monitor the display marks primary; the first one when it marks none
// (X servers without RandR outputs, or a primary output never chosen).
GdkMonitor* primary_of(GdkDisplay* display) {
  if (!display) return nullptr;
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

int index_of(GdkDisplay* display, GdkMonitor* monitor) {
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    if (gdk_display_get_monitor(display, i) == monitor) return i;
  }
  return 0;
}

Monitor describe_monitor(GdkDisplay* display, GdkMonitor* monitor) {
  const int index = index_of(display, monitor);
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  GdkRectangle work{};
  gdk_monitor_get_workarea(monitor, &work);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  Monitor out;
  out.name = model && *model ? model : "monitor " + std::to_string(index);
  out.position = PhysicalPosition{geometry.x * scale, geometry.y * scale};
  out.size = PhysicalSize{to_physical(geometry.width, scale), to_physical(geometry.height, scale)};
  out.scale_factor = scale;
  out.work_area_position = PhysicalPosition{work.x * scale, work.y * scale};
  out.work_area_size = PhysicalSize{to_physical(work.width, scale), to_physical(work.height, scale)};
  out.primary = monitor == primary_of(display);
  return out;
}

// The monitor a window is on: the one that holds most of it while it is
// mapped; before that (hidden, never shown) the primary one.
GdkMonitor* monitor_of(GtkWidget* window, GdkDisplay* display) {
  if (!display) return nullptr;
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (gdk_window && gtk_widget_get_mapped(window)) {
    if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk_window)) {
      return monitor;
    }
  }
  return primary_of(display);
}

}  // namespace

Result<void> GtkWebWindow::set_outer_position(PhysicalPosition position) {
  return on_gui([&]() -> Result<void> {
    if (destroyed_) return fail(kDestroyed);
    const int scale = gtk_widget_get_scale_factor(window_);
    gtk_window_move(GTK_WINDOW(window_), floor_div(position.x, scale), floor_div(position.y, scale));
    return success();
  });
}

Result<std::vector<Monitor>> GtkWebWindow::available_monitors() const {
  return on_gui([&]() -> Result<std::vector<Monitor>> {
    if (destroyed_) return fail(kDestroyed);
    GdkDisplay* display = display_of(window_);
    std::vector<Monitor> out;
    if (!display) return out;
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
      if (GdkMonitor* monitor = gdk_display_get_monitor(display, i)) {
        out.push_back(describe_monitor(display, monitor));
      }
    }
    return out;
  });
}

Result<std::optional<Monitor>> GtkWebWindow::current_monitor() const {
  return on_gui([&]() -> Result<std::optional<Monitor>> {
    if (destroyed_) return fail(kDestroyed);
    GdkDisplay* display = display_of(window_);
    GdkMonitor* monitor = monitor_of(window_, display);
    if (!monitor) return std::optional<Monitor>();
    return std::optional<Monitor>(describe_monitor(display, monitor));
  });
}

Result<std::optional<Monitor>> GtkWebWindow::primary_monitor() const {
  return on_gui([&]() -> Result<std::optional<Monitor>> {
    if (destroyed_) return fail(kDestroyed);
    GdkDisplay* display = display_of(window_);
    GdkMonitor* monitor = primary_of(display);
    if (!monitor) return std::optional<Monitor>();
    return std::optional<Monitor>(describe_monitor(display, monitor));
  });
}

Result<void> GtkWebWindow::set_inner_size_logical(double width, double height) {
  return on_gui([&]() -> Result<void> {
    if (destroyed_) return fail(kDestroyed);
    constexpr double kLargest = 1 << 20;
    if (!std::isfinite(width) || !std::isfinite(height) || width < 1 || height < 1 ||
        width > kLargest || height > kLargest) {
      return fail("a window size must be between 1 and 1048576 logical pixels");
    }
    gtk_window_resize(GTK_WINDOW(window_), static_cast<int>(std::lround(width)),
                      static_cast<int>(std::lround(height)));
    return success();
  });
}

Result<void> GtkWebWindow::center() {
  return on_gui([&]() -> Result<void> {
    if (destroyed_) return fail(kDestroyed);
    GdkDisplay* display = display_of(window_);
    GdkMonitor* monitor = monitor_of(window_, display);
    if (!monitor) return fail("no monitor to centre the window on");
    // Computed here rather than left to GTK_WIN_POS_CENTER, which a hidden
    // window ignores until it is mapped, and which ignores the work area.
    GdkRectangle work{};
    gdk_monitor_get_workarea(monitor, &work);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    const int x = work.x + (work.width - width) / 2;
    const int y = work.y + (work.height - height) / 2;
    // A window larger than the work area keeps its top-left corner on it.
    gtk_window_move(GTK_WINDOW(window_), std::max(x, work.x), std::max(y, work.y));
    return success();
  });
}

Result<void> GtkWebWindow::request_user_attention() {
  return on_gui([&]() -> Result<void> {
    if (destroyed_) return fail(kDestroyed);
    // The informational kind: the urgency hint, which the window manager
    // shows (a flashing task-bar entry) without raising the window. A window
    // that has the focus has the user's attention already; the hint is
    // taken back when the window is next activated (on_is_active_cb).
    if (!gtk_window_is_active(GTK_WINDOW(window_))) {
      gtk_window_set_urgency_hint(GTK_WINDOW(window_), TRUE);
    }
    return success();
  });
}
Result<void> GtkWebWindow::set_badge_count(std::optional<std::int64_t> count) {
  return on_gui([&]() -> Result<void> {
    if (destroyed_) return fail(kDestroyed);
    auto core = core_.lock();
    if (!core) return fail("the application is gone");
    return send_launcher_badge(*core, count);
  });
}

Result<void> GtkWebWindow::set_progress(LauncherProgress status,
                                        std::optional<std::uint64_t> value) {
  return on_gui([&]() -> Result<void> {
    if (destroyed_) return fail(kDestroyed);
    auto core = core_.lock();
    if (!core) return fail("the application is gone");
    return send_launcher_progress(*core, status, value);
  });
}

}  // namespace platform::detail
