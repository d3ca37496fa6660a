#include "main/window_events.hpp"

#include <type_traits>
#include <variant>

#include "closing/closing.hpp"
#include "drag_drop/drag_drop.hpp"
#include "tray/tray_state.hpp"
#include "window_close/window_close.hpp"
#include "window_state/window_geometry.hpp"

namespace kestrune {

namespace {

// The debouncer sends the window state once the window has been quiet for a
// moment; a closed channel drops the wake-up without notice.
void wake_debouncer(const WindowEventRouting& routing) {
  if (routing.debouncer) (void)routing.debouncer->send(WindowStateWake{});
}

void geometry(const WindowEventRouting& routing, platform::Window& window,
              const platform::WindowEvent& event) {
  if (routing.window_state_store) on_geometry_event(*routing.window_state_store, window, event);
}

}  // namespace

void on_window_event(const WindowEventRouting& routing, const platform::WindowEvent& event) {
  namespace we = platform::window_event;
  auto window = routing.window.lock();
  if (!window) return;
  std::visit(
      [&](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, we::Resized> || std::is_same_v<Kind, we::Moved>) {
          wake_debouncer(routing);
          geometry(routing, *window, event);
        } else if constexpr (std::is_same_v<Kind, we::CloseRequested>) {
          kind.prevent_close();
          on_close_requested(*routing.window_close, routing.app);
        } else if constexpr (std::is_same_v<Kind, we::Focused>) {
          // Focus is told at once: the page dims or lights its title bar with it.
          const bool maximized = window->is_maximized().value_or(false);
          emit_window_state(routing.app, *window, maximized, kind.focused);
          geometry(routing, *window, event);
        } else if constexpr (std::is_same_v<Kind, we::ScaleFactorChanged>) {
          refresh_tray_icon_for_scale(*routing.tray, kind.scale_factor);
          wake_debouncer(routing);
          geometry(routing, *window, event);
        } else if constexpr (std::is_same_v<Kind, we::DragDrop>) {
          geometry(routing, *window, event);
          if (routing.drop_state) {
            on_drag_drop_event(*routing.drop_state,
                               DropWindow{routing.window, app_drop_emitter(routing.app)}, kind);
          }
        } else {
          // Destroyed, ThemeChanged and whatever else comes.
          geometry(routing, *window, event);
        }
      },
      event);
}

}  // namespace kestrune
