// What the program's logic needs of a native window with a web view.
//
// The shell talks to windows only through this interface: GtkWebWindow is the
// one real implementation, tests use fakes. Every operation may be called from
// any thread; off the GUI thread it is posted to the event loop and the caller
// waits for the answer. Failures carry the window layer's own text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/result.hpp"

namespace platform {

class Window;

enum class Theme { Light, Dark };

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0xFF;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct PhysicalSize {
  std::uint32_t width = 0, height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

struct PhysicalPosition {
  std::int32_t x = 0, y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;  // of the monitor's top-left corner
  PhysicalSize size;
  double scale_factor = 1.0;
  // The part not taken by panels and docks, in physical pixels.
  PhysicalPosition work_area_position;
  PhysicalSize work_area_size;
  bool primary = false;
};

// The progress state of the application's launcher entry.
enum class LauncherProgress { None, Indeterminate, Normal, Paused, Error };

enum class ResizeEdge { North, South, East, West, NorthEast, NorthWest, SouthEast, SouthWest };

enum class LoadEvent { Started, Finished };

// The web engine's process behind a web view ended while the view lived.
struct WebProcessEnded {
  enum class Reason {
    Crashed,  // a fault, or killed from outside the program
    ExceededMemoryLimit,  // ended by the engine for its memory use
    Terminated,  // the program asked the engine to end it
  };
  Reason reason = Reason::Crashed;
  // The page is being loaded again in a new web process. False: the view is
  // left as it is, blank (an end the program asked for, or one that came
  // too soon after the last reloads).
  bool reloaded = false;
};

// A view whose web process ends by itself loads its page again, at most this
// many times within any such span; the next end within the span leaves it
// blank. A page that brings the engine down as soon as it loads thus costs a
// few seconds, not an endless loop, while a rare crash (a fault of the
// engine, the memory limit, the process killed from outside) is mended
// whenever it comes. A page that ends its process more often than every ten
// seconds is given up.
inline constexpr std::size_t kWebProcessReloadLimit = 3;
inline constexpr std::chrono::seconds kWebProcessReloadSpan{30};

// Window events, in physical pixels where they carry sizes or positions.
namespace window_event {
struct Resized {
  PhysicalSize size;  // new inner size
};
struct Moved {
  PhysicalPosition position;  // new outer position
};
// The handler vetoes the close with prevent_close(); an unvetoed request
// destroys the window.
struct CloseRequested {
  void prevent_close() const { vetoed = true; }
  mutable bool vetoed = false;
};
struct Destroyed {};
struct Focused {
  bool focused = false;
};
struct ScaleFactorChanged {
  double scale_factor = 1.0;
  PhysicalSize inner_size;
};
struct DragDrop {
  enum class Kind { Enter, Over, Drop, Leave };
  Kind kind = Kind::Leave;
  std::vector<std::filesystem::path> paths;  // Enter and Drop only
  PhysicalPosition position;  // Enter, Over and Drop
};
struct ThemeChanged {
  Theme theme = Theme::Light;
};
}  // namespace window_event

using WindowEvent =
    std::variant<window_event::Resized, window_event::Moved, window_event::CloseRequested,
                 window_event::Destroyed, window_event::Focused,
                 window_event::ScaleFactorChanged, window_event::DragDrop,
                 window_event::ThemeChanged>;

// Hooks of a window's web view. All run on the GUI thread.
struct WebViewHooks {
  // Decides whether a navigation may proceed; true lets it. When it is asked
  // depends on navigation_main_frame_only.
  std::function<bool(const std::string& url)> allow_navigation;
  // False (the default): allow_navigation is asked before every navigation of
  // any frame, including the first load, reloads and same-document changes
  // (fragments), before its request is sent.
  // True: it is asked only for new documents of the main frame, and once for
  // each; subframes are left to the page's content security policy
  // (frame-src) and same-document changes within an allowed document are not
  // asked about. The engine (WebKitGTK 4.1) does not say which frame a
  // navigation is for until its response arrives, so the hook is asked then:
  // a refused document is never shown and the page stays as it was, but its
  // request has gone out. A main-frame document that has no response (such as
  // about:blank) is asked about when it replaces the page; refused, the last
  // document that was allowed is loaded again.
  bool navigation_main_frame_only = false;
  // With navigation_main_frame_only: asked before the request of any frame's
  // navigation is sent, when the engine cannot yet say which frame it is for.
  // False refuses it there, so no request leaves for a document that neither
  // the main frame nor a subframe would ever be allowed to show. None: every
  // request may be sent.
  std::function<bool(const std::string& url)> allow_request;
  // Told when the main frame has committed a new document: the old document
  // is gone from then on. Subframe loads, same-document changes (fragments,
  // history state) and loads that fail or are refused before they commit
  // never reach it, so per-document state is reset here and only here.
  std::function<void(const std::string& url)> on_document_navigation;
  // The page asked for a new window (link target, window.open). It is always
  // refused; the hook decides what else happens.
  std::function<void(const std::string& url)> on_new_window;
  // The main frame started or finished loading.
  std::function<void(Window& window, const std::string& url, LoadEvent event)> on_page_load;
  // The view's web process ended while the window lived, and whether its page
  // is being loaded again: the last document the main frame committed (with
  // its latest same-document URL), or, while a load that the program asked
  // for (the start page, navigate()) has not committed yet, that load. The
  // reload is an ordinary navigation: the navigation hooks decide it, and
  // the page-load hook sees it. Told after the reload has been started, never
  // for a window being destroyed or once the event loop has ended.
  std::function<void(Window& window, const WebProcessEnded& end)> on_web_process_ended;
};

struct WindowSettings {
  std::string label;
  // A path of the application's own origin ("index.html") or an absolute URL.
  std::string url;
  std::string title;
  double inner_width = 800, inner_height = 600;  // logical pixels
  std::optional<double> min_inner_width, min_inner_height;
  bool visible = true;
  std::optional<Theme> theme;  // none: follow the desktop
  std::optional<Rgba> background_color;  // window and web view
  // The web view's website data (local storage, IndexedDB) under this
  // directory; none: nothing is kept on disk (an ephemeral session). Pages
  // and their resources are never cached, on disk or in memory, and a disk
  // cache that an earlier run left there is removed.
  std::optional<std::filesystem::path> data_directory;
  // The web view paints on the CPU, without the GPU's compositing. Suits a
  // window that shows only plain document pages (no WebGL, no heavy
  // animation): start-up is no slower and the web process keeps no GL
  // buffers, a sixth of the engine's memory under a software GL.
  bool software_compositing = false;
  WebViewHooks hooks;
};

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;

  // The web view's current URL; fails when there is none or the window is gone.
  virtual Result<std::string> url() const = 0;
  virtual Result<void> navigate(const std::string& url) = 0;

  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<void> minimize() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> maximize() = 0;
  virtual Result<void> unmaximize() = 0;
  // Raises the close request (CloseRequested), as the window manager would.
  virtual Result<void> close() = 0;
  virtual Result<void> start_dragging() = 0;
  virtual Result<void> start_resize_dragging(ResizeEdge edge) = 0;

  virtual Result<bool> is_maximized() const = 0;
  // Calls `then` on the GUI thread once the window is maximized (`wanted`
  // true) or not (false): at once when it already is so, else when the state
  // changes to it, when `bound` has passed first, or when the window is
  // destroyed; never on more than one of these. It never blocks: a window
  // manager carries out maximize and restore some time after they were
  // requested, and until then is_maximized still answers the old state.
  // `then` is dropped unrun only when the event loop, or this object without
  // its window having been destroyed, is gone first. A window whose
  // state follows its requests at once keeps this default, which calls
  // `then` at once on the calling thread.
  virtual void when_maximized(bool wanted, std::chrono::milliseconds bound,
                              std::function<void()> then) {
    (void)wanted;
    (void)bound;
    then();
  }
  virtual Result<bool> is_minimized() const = 0;
  virtual Result<bool> is_focused() const = 0;
  virtual Result<bool> is_visible() const = 0;

  virtual Result<void> set_title(const std::string& title) = 0;
  virtual Result<std::string> title() const = 0;
  virtual Result<void> set_always_on_top(bool on_top) = 0;
  virtual Result<void> set_zoom(double factor) = 0;
  // No theme: follow the desktop.
  virtual Result<void> set_theme(std::optional<Theme> theme) = 0;
  virtual Result<void> set_background_color(Rgba color) = 0;

  virtual Result<double> scale_factor() const = 0;
  virtual Result<PhysicalSize> inner_size() const = 0;
  virtual Result<PhysicalPosition> outer_position() const = 0;
  virtual Result<void> set_inner_size(PhysicalSize size) = 0;
  virtual Result<void> set_outer_position(PhysicalPosition position) = 0;
  virtual Result<std::vector<Monitor>> available_monitors() const = 0;
  virtual Result<std::optional<Monitor>> current_monitor() const = 0;
  // The primary monitor; none when the display names none. Answers for a
  // hidden window that was never shown, too.
  virtual Result<std::optional<Monitor>> primary_monitor() const = 0;
  // Sets the inner size in logical pixels.
  virtual Result<void> set_inner_size_logical(double width, double height) = 0;
  // Centres the window on its monitor (the primary one before it was shown).
  virtual Result<void> center() = 0;

  // Asks the desktop to draw the user's attention to the window (informational).
  virtual Result<void> request_user_attention() = 0;
  // The count badge of the application's launcher entry; none removes it.
  // Fails when the desktop cannot be told (no session bus).
  virtual Result<void> set_badge_count(std::optional<std::int64_t> count) = 0;
  // The progress state of the launcher entry; the value (0 to 100) only for
  // the states that show one.
  virtual Result<void> set_progress(LauncherProgress status,
                                    std::optional<std::uint64_t> value) = 0;

  // Installs the one event handler of this window (replacing an earlier one).
  // It runs on the GUI thread.
  virtual void on_event(std::function<void(const WindowEvent&)> handler) = 0;
};

}  // namespace platform
