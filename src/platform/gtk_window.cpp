#include "platform/gtk_window.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/desktop_theme.hpp"
#include "platform/uri_list.hpp"
#include "platform/url.hpp"

namespace platform::detail {

namespace {

constexpr const char* kDestroyed = "window is destroyed";
constexpr const char* kNotRealized = "window is not realized";
// How long a drop waits for its data when the source has not given it yet.
constexpr guint kDropDataWaitMs = 5000;

// A relative path names a page of the application's own origin.
std::string resolve_start_url(const std::string& url) {
  if (parse_url(url)) return url;
  std::string_view path = url;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(kAppOrigin) + "/" + std::string(path);
}

std::uint32_t to_physical(int logical, int scale) {
  return logical <= 0 ? 0u : static_cast<std::uint32_t>(logical) * static_cast<std::uint32_t>(scale);
}

std::string format_alpha(std::uint8_t alpha) {
  // Locale-independent: GTK's CSS parser wants a point, whatever LC_NUMERIC says.
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, alpha / 255.0,
                                 std::chars_format::fixed, 4);
  return ec == std::errc() ? std::string(buffer, end) : std::string("1");
}

GdkWindowEdge to_gdk_edge(ResizeEdge edge) {
  switch (edge) {
    case ResizeEdge::North: return GDK_WINDOW_EDGE_NORTH;
    case ResizeEdge::South: return GDK_WINDOW_EDGE_SOUTH;
    case ResizeEdge::East: return GDK_WINDOW_EDGE_EAST;
    case ResizeEdge::West: return GDK_WINDOW_EDGE_WEST;
    case ResizeEdge::NorthEast: return GDK_WINDOW_EDGE_NORTH_EAST;
    case ResizeEdge::NorthWest: return GDK_WINDOW_EDGE_NORTH_WEST;
    case ResizeEdge::SouthEast: return GDK_WINDOW_EDGE_SOUTH_EAST;
    case ResizeEdge::SouthWest: return GDK_WINDOW_EDGE_SOUTH_WEST;
  }
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

bool offers_uri_list(GdkDragContext* context) {
  const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* item = gdk_drag_context_list_targets(context); item; item = item->next) {
    if (GDK_POINTER_TO_ATOM(item->data) == uri_list) return true;
  }
  return false;
}

}  // namespace

GtkWebWindow::GtkWebWindow(std::weak_ptr<AppCore> core, std::string label, WebViewHooks hooks)
    : core_(std::move(core)), label_(std::move(label)), hooks_(std::move(hooks)) {
  if (auto app = core_.lock()) gui_gate_ = app->gui_gate;
}

Result<std::shared_ptr<GtkWebWindow>> GtkWebWindow::create(const std::shared_ptr<AppCore>& core,
                                                           WindowSettings settings) {
  if (settings.label.empty()) return fail("a window needs a label");
  {
    std::lock_guard lock(core->windows_mutex);
    if (core->windows.count(settings.label) != 0) {
      return fail("a window labelled \"" + settings.label + "\" already exists");
    }
  }
  if (!(settings.inner_width > 0) || !(settings.inner_height > 0)) {
    return fail("a window needs a positive inner size");
  }
  auto context = core->web_context(core, settings.data_directory);
  if (!context) return fail(context.error());

  std::shared_ptr<GtkWebWindow> self(
      new GtkWebWindow(core, settings.label, std::move(settings.hooks)));

  // The page's bridge object, in the top frame of every document, before the
  // page's own scripts run.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* bridge = webkit_user_script_new(
      bridge_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);

  self->view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", *context, "user-content-manager", content, nullptr)));
  g_object_unref(content);
  // window.open must reach the new-window hook (which refuses it) instead of
  // being dropped silently by the engine.
  webkit_settings_set_javascript_can_open_windows_automatically(
      webkit_web_view_get_settings(self->view_), TRUE);
  // A document is never brought back from the engine's page cache: its event
  // listeners were dropped when it was left, and a restored page runs no
  // script again to listen anew, so it would go deaf. Going back loads it.
  webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(self->view_), FALSE);
  if (settings.software_compositing) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(self->view_),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  self->window_ = GTK_WIDGET(g_object_ref(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
  GtkWindow* window = GTK_WINDOW(self->window_);
  gtk_window_set_title(window, settings.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(std::lround(settings.inner_width)),
                              static_cast<int>(std::lround(settings.inner_height)));
  if (settings.min_inner_width || settings.min_inner_height) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(std::lround(settings.min_inner_width.value_or(1)));
    geometry.min_height = static_cast<int>(std::lround(settings.min_inner_height.value_or(1)));
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(self->view_));
  gtk_widget_show(GTK_WIDGET(self->view_));
  if (settings.background_color) self->apply_background(*settings.background_color);
  // The first window learns the desktop's colour scheme; a window that names
  // no theme follows it, unless another window forced one (GTK 3 keeps one
  // theme for the whole process).
  start_desktop_theme(core);
  if (settings.theme || !core->theme.forced) force_theme(*core, settings.theme);

  auto connect = [&](gpointer instance, const char* signal, GCallback callback) {
    self->signal_handlers_.emplace_back(instance,
                                        g_signal_connect(instance, signal, callback, self.get()));
  };
  connect(window, "delete-event", G_CALLBACK(on_delete_event_cb));
  connect(window, "destroy", G_CALLBACK(on_destroy_cb));
  connect(window, "configure-event", G_CALLBACK(on_configure_event_cb));
  connect(window, "notify::is-active", G_CALLBACK(on_is_active_cb));
  connect(window, "notify::is-maximized", G_CALLBACK(on_is_maximized_cb));
  connect(window, "notify::scale-factor", G_CALLBACK(on_scale_factor_cb));
  GtkSettings* gtk_settings = gtk_settings_get_default();
  // The dark preference is not watched: only this program changes it while
  // it runs, and its own choice is no change of the desktop's theme.
  connect(gtk_settings, "notify::gtk-theme-name", G_CALLBACK(on_theme_setting_cb));
  connect(self->view_, "decide-policy", G_CALLBACK(on_decide_policy_cb));
  connect(self->view_, "create", G_CALLBACK(on_create_cb));
  connect(self->view_, "load-changed", G_CALLBACK(on_load_changed_cb));
  connect(self->view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated_cb));
  connect(self->view_, "button-press-event", G_CALLBACK(on_button_press_cb));
  connect(self->view_, "drag-motion", G_CALLBACK(on_drag_motion_cb));
  connect(self->view_, "drag-data-received", G_CALLBACK(on_drag_data_received_cb));
  connect(self->view_, "drag-leave", G_CALLBACK(on_drag_leave_cb));
  connect(self->view_, "drag-drop", G_CALLBACK(on_drag_drop_cb));

  {
    std::lock_guard lock(core->windows_mutex);
    core->windows.emplace(self->label_, self);
  }
  if (settings.visible) gtk_widget_show(self->window_);
  if (!settings.url.empty()) self->load(resolve_start_url(settings.url));
  return self;
}

GtkWebWindow::~GtkWebWindow() {
  // The application holds every live window until GTK destroys it, so only a
  // destroyed window normally gets here. Anything else is torn down on the
  // GUI thread, where GTK objects may be touched.
  if (!destroyed_ && window_) {
    GtkWidget* window = window_;
    WebKitWebView* view = view_;
    GtkCssProvider* css = background_css_;
    GdkEvent* press = last_button_press_.value_or(nullptr);
    last_button_press_.reset();
    // A drag's context held here is let go on the GUI thread, too.
    GObjectPtr<GdkDragContext> drag_context;
    if (file_drag_) drag_context = end_file_drag().context;
    disconnect_all();
    auto teardown = [window, view, css, press, drag_context = std::move(drag_context)]() mutable {
      drag_context.reset();
      gtk_widget_destroy(window);
      g_object_unref(window);
      g_object_unref(view);
      if (css) g_object_unref(css);
      if (press) gdk_event_free(press);
    };
    if (on_gui_thread()) {
      teardown();
    } else {
      post_to_gui(teardown);
    }
  }
  // A destroyed window freed its copy of the press already, on the GUI thread.
}

Result<void> GtkWebWindow::on_live_window(const std::function<void()>& action) const {
  return on_gui([&]() -> Result<void> {
    if (destroyed_) return fail(kDestroyed);
    action();
    return success();
  });
}

void GtkWebWindow::disconnect_all() {
  for (auto& [instance, id] : signal_handlers_) {
    if (g_signal_handler_is_connected(instance, id)) g_signal_handler_disconnect(instance, id);
  }
  signal_handlers_.clear();
}

void GtkWebWindow::emit(const WindowEvent& event) {
  if (!handler_) return;
  auto handler = handler_;  // the handler may replace itself
  guarded("a window event handler", [&] { handler(event); });
}

PhysicalPosition GtkWebWindow::physical_point(gint x, gint y) const {
  const int scale = window_ ? gtk_widget_get_scale_factor(window_) : 1;
  return PhysicalPosition{x * scale, y * scale};
}

// ---------------------------------------------------------------------------
// Operations

Result<std::string> GtkWebWindow::url() const {
  return on_gui([&]() -> Result<std::string> {
    if (destroyed_) return fail(kDestroyed);
    const char* uri = webkit_web_view_get_uri(view_);
    if (!uri) return fail("the web view has no URL");
    return std::string(uri);
  });
}

Result<void> GtkWebWindow::navigate(const std::string& url) {
  return on_live_window([&] { load(resolve_start_url(url)); });
}

void GtkWebWindow::load(const std::string& url) {
  requested_load_ = url;
  webkit_web_view_load_uri(view_, url.c_str());
}

Result<void> GtkWebWindow::show() {
  return on_live_window([&] { gtk_widget_show(window_); });
}

Result<void> GtkWebWindow::hide() {
  return on_live_window([&] { gtk_widget_hide(window_); });
}

Result<void> GtkWebWindow::set_focus() {
  return on_live_window([&] { gtk_window_present(GTK_WINDOW(window_)); });
}

Result<void> GtkWebWindow::minimize() {
  return on_live_window([&] { gtk_window_iconify(GTK_WINDOW(window_)); });
}

Result<void> GtkWebWindow::unminimize() {
  return on_live_window([&] { gtk_window_deiconify(GTK_WINDOW(window_)); });
}

Result<void> GtkWebWindow::maximize() {
  return on_live_window([&] { gtk_window_maximize(GTK_WINDOW(window_)); });
}

Result<void> GtkWebWindow::unmaximize() {
  return on_live_window([&] { gtk_window_unmaximize(GTK_WINDOW(window_)); });
}

Result<void> GtkWebWindow::close() {
  return on_gui([&]() -> Result<void> {
    if (destroyed_) return fail(kDestroyed);
    // gtk_window_close delivers a delete event to the window's GDK window,
    // which a window that was never shown does not have yet.
    if (!gtk_widget_get_realized(window_)) gtk_widget_realize(window_);
    gtk_window_close(GTK_WINDOW(window_));
    return success();
  });
}

// Where a pointer drag of the window starts. The press that started it went
// to the page; the window manager wants its button, place and time, which the
// web view recorded. Without one, the pointer's place now. GUI thread only.
Result<GtkWebWindow::DragStart> GtkWebWindow::drag_start() const {
  if (destroyed_) return fail(kDestroyed);
  if (!gtk_widget_get_realized(window_)) return fail(kNotRealized);
  if (!gtk_widget_get_visible(window_)) return fail("window is not visible");
  DragStart start;
  if (last_button_press_) {
    const GdkEventButton& press = (*last_button_press_)->button;
    start.button = static_cast<int>(press.button);
    start.x = static_cast<int>(press.x_root);
    start.y = static_cast<int>(press.y_root);
    start.time = press.time;
  } else {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return fail("no pointer device");
    gdk_device_get_position(pointer, nullptr, &start.x, &start.y);
  }
  return start;
}

Result<void> GtkWebWindow::start_dragging() {
  return on_gui([&]() -> Result<void> {
    auto start = drag_start();
    if (!start.ok()) return fail(start.error());
    gtk_window_begin_move_drag(GTK_WINDOW(window_), start->button, start->x, start->y,
                               start->time);
    return success();
  });
}

Result<void> GtkWebWindow::start_resize_dragging(ResizeEdge edge) {
  return on_gui([&]() -> Result<void> {
    auto start = drag_start();
    if (!start.ok()) return fail(start.error());
    gtk_window_begin_resize_drag(GTK_WINDOW(window_), to_gdk_edge(edge), start->button,
                                 start->x, start->y, start->time);
    return success();
  });
}

Result<bool> GtkWebWindow::is_maximized() const {
  return on_gui([&]() -> Result<bool> {
    if (destroyed_) return fail(kDestroyed);
    return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(window_)));
  });
}

void GtkWebWindow::when_maximized(bool wanted, std::chrono::milliseconds bound,
                                  std::function<void()> then) {
  (void)run_on_gui([&] {
    if (destroyed_ || (gtk_window_is_maximized(GTK_WINDOW(window_)) != FALSE) == wanted) {
      then();
      return;
    }
    MaximizedWait wait;
    wait.id = next_maximized_wait_id_++;
    wait.wanted = wanted;
    wait.then = std::move(then);
    // The bound holds the window weakly: a window gone by then has settled
    // its waits already.
    using TimeoutData = std::pair<std::weak_ptr<GtkWebWindow>, std::uint64_t>;
    const auto interval = static_cast<guint>(std::clamp<std::chrono::milliseconds::rep>(
        bound.count(), 0, std::numeric_limits<guint>::max()));
    wait.timeout_source = g_timeout_add_full(
        G_PRIORITY_DEFAULT, interval, on_maximized_wait_timeout_cb,
        new TimeoutData(weak_from_this(), wait.id),
        [](gpointer data) { delete static_cast<TimeoutData*>(data); });
    maximized_waits_.push_back(std::move(wait));
  }, gui_gate_);
}

gboolean GtkWebWindow::on_maximized_wait_timeout_cb(gpointer data) {
  using TimeoutData = std::pair<std::weak_ptr<GtkWebWindow>, std::uint64_t>;
  const auto& [window, id] = *static_cast<TimeoutData*>(data);
  if (auto self = window.lock()) self->handle_maximized_wait_timeout(id);
  return G_SOURCE_REMOVE;
}

void GtkWebWindow::handle_maximized_wait_timeout(std::uint64_t id) {
  auto found = std::find_if(maximized_waits_.begin(), maximized_waits_.end(),
                            [id](const MaximizedWait& wait) { return wait.id == id; });
  if (found == maximized_waits_.end()) return;
  auto then = std::move(found->then);
  maximized_waits_.erase(found);  // its source is the one running, and ends with it
  guarded("a wait for the maximized state", then);
}

void GtkWebWindow::on_is_maximized_cb(GObject*, GParamSpec*, gpointer data) {
  auto self = static_cast<GtkWebWindow*>(data)->shared_from_this();
  self->handle_maximized_changed();
}

void GtkWebWindow::handle_maximized_changed() {
  const bool maximized = !destroyed_ && gtk_window_is_maximized(GTK_WINDOW(window_)) != FALSE;
  // Taken out before any callback runs: a callback may wait anew.
  std::vector<std::function<void()>> settled;
  std::erase_if(maximized_waits_, [&](MaximizedWait& wait) {
    if (wait.wanted != maximized) return false;
    g_source_remove(wait.timeout_source);
    settled.push_back(std::move(wait.then));
    return true;
  });
  for (auto& then : settled) guarded("a wait for the maximized state", then);
}

void GtkWebWindow::settle_all_maximized_waits() {
  auto waits = std::move(maximized_waits_);
  maximized_waits_.clear();
  for (auto& wait : waits) {
    g_source_remove(wait.timeout_source);
    guarded("a wait for the maximized state", wait.then);
  }
}

Result<bool> GtkWebWindow::is_minimized() const {
  return on_gui([&]() -> Result<bool> {
    if (destroyed_) return fail(kDestroyed);
    GdkWindow* gdk_window = gtk_widget_get_window(window_);
    if (!gdk_window) return false;
    return (gdk_window_get_state(gdk_window) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

Result<bool> GtkWebWindow::is_focused() const {
  return on_gui([&]() -> Result<bool> {
    if (destroyed_) return fail(kDestroyed);
    return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(window_)));
  });
}

Result<bool> GtkWebWindow::is_visible() const {
  return on_gui([&]() -> Result<bool> {
    if (destroyed_) return fail(kDestroyed);
    return static_cast<bool>(gtk_widget_get_visible(window_));
  });
}

Result<void> GtkWebWindow::set_title(const std::string& title) {
  return on_live_window([&] { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); });
}

Result<std::string> GtkWebWindow::title() const {
  return on_gui([&]() -> Result<std::string> {
    if (destroyed_) return fail(kDestroyed);
    const char* text = gtk_window_get_title(GTK_WINDOW(window_));
    return std::string(text ? text : "");
  });
}

Result<void> GtkWebWindow::set_always_on_top(bool on_top) {
  return on_live_window([&] { gtk_window_set_keep_above(GTK_WINDOW(window_), on_top); });
}

Result<void> GtkWebWindow::set_zoom(double factor) {
  return on_gui([&]() -> Result<void> {
    if (destroyed_) return fail(kDestroyed);
    if (!std::isfinite(factor) || factor <= 0) return fail("zoom factor must be a positive number");
    webkit_web_view_set_zoom_level(view_, factor);
    return success();
  });
}

Result<void> GtkWebWindow::set_theme(std::optional<Theme> theme) {
  return on_gui([&]() -> Result<void> {
    if (destroyed_) return fail(kDestroyed);
    // GTK 3 has no theme per window: the dark variant is a process-wide
    // setting. That serves a program with one main window; a second window
    // would share whatever the last call chose.
    if (!gtk_settings_get_default()) return fail("no GTK settings for this display");
    auto core = core_.lock();
    if (!core) return fail("the application is gone");
    force_theme(*core, theme);
    return success();
  });
}

void GtkWebWindow::apply_background(Rgba color) {
  if (!background_css_) {
    background_css_ = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                   GTK_STYLE_PROVIDER(background_css_),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  const std::string css = "window { background-color: rgba(" + std::to_string(color.r) + "," +
                          std::to_string(color.g) + "," + std::to_string(color.b) + "," +
                          format_alpha(color.a) + "); }";
  gtk_css_provider_load_from_data(background_css_, css.c_str(), -1, nullptr);
  const GdkRGBA rgba{color.r / 255.0, color.g / 255.0, color.b / 255.0, color.a / 255.0};
  webkit_web_view_set_background_color(view_, &rgba);
}

Result<void> GtkWebWindow::set_background_color(Rgba color) {
  return on_live_window([&] { apply_background(color); });
}

Result<double> GtkWebWindow::scale_factor() const {
  return on_gui([&]() -> Result<double> {
    if (destroyed_) return fail(kDestroyed);
    return static_cast<double>(gtk_widget_get_scale_factor(window_));
  });
}

Result<PhysicalSize> GtkWebWindow::inner_size() const {
  return on_gui([&]() -> Result<PhysicalSize> {
    if (destroyed_) return fail(kDestroyed);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    const int scale = gtk_widget_get_scale_factor(window_);
    return PhysicalSize{to_physical(width, scale), to_physical(height, scale)};
  });
}

Result<PhysicalPosition> GtkWebWindow::outer_position() const {
  return on_gui([&]() -> Result<PhysicalPosition> {
    if (destroyed_) return fail(kDestroyed);
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    const int scale = gtk_widget_get_scale_factor(window_);
    return PhysicalPosition{x * scale, y * scale};
  });
}

Result<void> GtkWebWindow::set_inner_size(PhysicalSize size) {
  return on_gui([&]() -> Result<void> {
    if (destroyed_) return fail(kDestroyed);
    if (size.width == 0 || size.height == 0) return fail("a window size must not be zero");
    const auto scale = static_cast<std::uint32_t>(gtk_widget_get_scale_factor(window_));
    const auto logical = [scale](std::uint32_t v) {
      return static_cast<int>(std::min<std::uint32_t>((v + scale - 1) / scale, 1u << 20));
    };
    gtk_window_resize(GTK_WINDOW(window_), logical(size.width), logical(size.height));
    return success();
  });
}

void GtkWebWindow::on_event(std::function<void(const WindowEvent&)> handler) {
  (void)run_on_gui([&] { handler_ = std::move(handler); }, gui_gate_);
}

// ---------------------------------------------------------------------------
// Listeners

std::uint64_t GtkWebWindow::add_listener(const std::string& event) {
  const std::uint64_t id = next_listener_id_++;
  listeners_.emplace(id, event);
  return id;
}

void GtkWebWindow::remove_listener(const std::string& event, std::uint64_t id) {
  auto found = listeners_.find(id);
  if (found != listeners_.end() && found->second == event) listeners_.erase(found);
}

void GtkWebWindow::deliver(const std::string& event, const std::string& payload_json) {
  if (destroyed_ || !view_) return;
  Json ids = Json::array();
  for (const auto& [id, name] : listeners_) {
    if (name == event) ids.push_back(id);
  }
  if (ids.empty()) return;
  // The payload travels as a JSON text inside a JS string literal, both made
  // by the JSON writer, so nothing in it can break out of the call.
  const auto dump = [](const Json& value) {
    return value.dump(-1, ' ', true, Json::error_handler_t::replace);
  };
  const std::string script = "(function(b){if(b&&b.__dispatch)b.__dispatch(" + dump(Json(event)) +
                             "," + dump(ids) + "," + dump(Json(payload_json)) +
                             ");})(window.__KESTRUNE_IPC__)";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkWebWindow::destroy_now() {
  (void)run_on_gui([&] {
    if (!destroyed_ && window_) gtk_widget_destroy(window_);
  }, gui_gate_);
}

// ---------------------------------------------------------------------------
// Signal handlers

gboolean GtkWebWindow::on_delete_event_cb(GtkWidget*, GdkEvent*, gpointer data) {
  auto self = static_cast<GtkWebWindow*>(data)->shared_from_this();
  WindowEvent event = window_event::CloseRequested{};
  self->emit(event);
  // TRUE keeps the window; FALSE lets GTK destroy it.
  return std::get<window_event::CloseRequested>(event).vetoed ? TRUE : FALSE;
}

void GtkWebWindow::on_destroy_cb(GtkWidget*, gpointer data) {
  static_cast<GtkWebWindow*>(data)->handle_destroy();
}

void GtkWebWindow::handle_destroy() {
  auto self = shared_from_this();  // the application's reference goes below
  if (destroyed_) return;
  destroyed_ = true;
  disconnect_all();
  listeners_.clear();
  if (auto core = core_.lock()) {
    std::lock_guard lock(core->windows_mutex);
    auto found = core->windows.find(label_);
    if (found != core->windows.end() && found->second.get() == this) core->windows.erase(found);
  }
  if (file_drag_) {
    // A drop still waiting for its data is refused: the source need not wait.
    FileDrag drag = end_file_drag();
    if (drag.dropped) gtk_drag_finish(drag.context.get(), FALSE, FALSE, drag.drop_time);
  }
  // Whoever waits for the maximized state hears of the window's end now.
  settle_all_maximized_waits();
  emit(window_event::Destroyed{});
  g_object_unref(view_);
  view_ = nullptr;
  if (background_css_) g_object_unref(background_css_);
  background_css_ = nullptr;
  // The copied press holds the GDK window and device it came from: they are
  // let go here, not by a destructor that may run on any thread.
  if (last_button_press_) gdk_event_free(*last_button_press_);
  last_button_press_.reset();
  g_object_unref(window_);
  window_ = nullptr;
}

gboolean GtkWebWindow::on_configure_event_cb(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto self = static_cast<GtkWebWindow*>(data)->shared_from_this();
  self->handle_configure();
  return FALSE;
}

void GtkWebWindow::handle_configure() {
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  const int scale = gtk_widget_get_scale_factor(window_);
  const PhysicalSize size{to_physical(width, scale), to_physical(height, scale)};
  const PhysicalPosition position{x * scale, y * scale};
  if (last_size_ != size) {
    last_size_ = size;
    emit(window_event::Resized{size});
  }
  if (!destroyed_ && last_position_ != position) {
    last_position_ = position;
    emit(window_event::Moved{position});
  }
}

void GtkWebWindow::on_is_active_cb(GObject*, GParamSpec*, gpointer data) {
  auto self = static_cast<GtkWebWindow*>(data)->shared_from_this();
  const bool active = gtk_window_is_active(GTK_WINDOW(self->window_)) != FALSE;
  // The user came to the window: an attention request has been answered.
  if (active) gtk_window_set_urgency_hint(GTK_WINDOW(self->window_), FALSE);
  self->emit(window_event::Focused{active});
}

void GtkWebWindow::on_scale_factor_cb(GObject*, GParamSpec*, gpointer data) {
  auto self = static_cast<GtkWebWindow*>(data)->shared_from_this();
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(self->window_), &width, &height);
  const int scale = gtk_widget_get_scale_factor(self->window_);
  self->emit(window_event::ScaleFactorChanged{
      static_cast<double>(scale), PhysicalSize{to_physical(width, scale), to_physical(height, scale)}});
}

void GtkWebWindow::on_theme_setting_cb(GObject*, GParamSpec*, gpointer data) {
  auto self = static_cast<GtkWebWindow*>(data)->shared_from_this();
  if (auto core = self->core_.lock()) desktop_theme_changed(*core);
}

void GtkWebWindow::tell_desktop_theme(Theme theme) {
  if (!destroyed_) emit(window_event::ThemeChanged{theme});
}

gboolean GtkWebWindow::on_decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer data) {
  auto self = static_cast<GtkWebWindow*>(data)->shared_from_this();
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    return self->decide_response(WEBKIT_RESPONSE_POLICY_DECISION(decision)) ? FALSE : TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // the engine's own handling
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string url = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // A link with a new-window target. Ignoring it here means "create" never
    // follows for this request, so the hook hears of it once.
    if (self->hooks_.on_new_window) {
      guarded("the new-window hook", [&] { self->hooks_.on_new_window(url); });
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Every navigation of every frame asks here, same-document changes too;
  // the engine does not say which frame it is for (not even through the
  // action's frame name, which is only a link's target). A hook for the
  // main frame alone decides at the response instead.
  if (self->hooks_.navigation_main_frame_only) {
    bool may_send = true;
    if (self->hooks_.allow_request) {
      guarded("the request hook", [&] { may_send = self->hooks_.allow_request(url); });
    }
    if (may_send) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  bool allow = true;
  if (self->hooks_.allow_navigation) {
    guarded("the navigation hook", [&] { allow = self->hooks_.allow_navigation(url); });
  }
  if (!allow) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

bool GtkWebWindow::decide_response(WebKitResponsePolicyDecision* decision) {
  if (!hooks_.navigation_main_frame_only || !hooks_.allow_navigation) return true;
  // The one place where the engine tells the main frame's document from a
  // subframe's, before the document replaces the page.
  if (!webkit_response_policy_decision_is_main_frame_main_resource(decision)) return true;
  const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(decision));
  const std::string url = uri ? uri : "";
  bool allow = true;
  guarded("the navigation hook", [&] { allow = hooks_.allow_navigation(url); });
  if (!allow) {
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    return false;
  }
  document_allowed_ = true;
  return true;
}

GtkWidget* GtkWebWindow::on_create_cb(WebKitWebView*, WebKitNavigationAction* action,
                                      gpointer data) {
  // window.open: the page asks for a web view to fill; it never gets one.
  auto self = static_cast<GtkWebWindow*>(data)->shared_from_this();
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string url = uri ? uri : "";
  if (self->hooks_.on_new_window) {
    guarded("the new-window hook", [&] { self->hooks_.on_new_window(url); });
  }
  return nullptr;
}

void GtkWebWindow::on_load_changed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto self = static_cast<GtkWebWindow*>(data)->shared_from_this();
  self->handle_load_changed(event);
}

void GtkWebWindow::handle_load_changed(WebKitLoadEvent event) {
  // "load-changed" belongs to the main frame alone and is not raised for
  // same-document changes (fragments, history state). That makes STARTED the
  // one place where a new document of the main frame begins, unlike
  // "decide-policy", which also asks for subframes and fragment changes: work
  // that must happen once per document (resetting page state) hangs here.
  const char* uri = webkit_web_view_get_uri(view_);
  const std::string url = uri ? uri : "";
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      // For a navigation the page started, the view still names the page it
      // leaves until the new document commits.
      document_allowed_ = false;
      if (hooks_.on_page_load && !destroyed_) {
        guarded("the page-load hook", [&] { hooks_.on_page_load(*this, url, LoadEvent::Started); });
      }
      break;
    case WEBKIT_LOAD_COMMITTED:
      if (!admit_committed_document(url)) break;
      requested_load_.clear();
      // The previous document is gone for good (a failed or cancelled start
      // would have kept it): its listeners go with it.
      listeners_.clear();
      if (hooks_.on_document_navigation && !destroyed_) {
        guarded("the document hook", [&] { hooks_.on_document_navigation(url); });
      }
      break;
    case WEBKIT_LOAD_FINISHED:
      if (hooks_.on_page_load) {
        guarded("the page-load hook", [&] { hooks_.on_page_load(*this, url, LoadEvent::Finished); });
      }
      break;
    default:
      break;
  }
}

void GtkWebWindow::on_web_process_terminated_cb(WebKitWebView*,
                                                WebKitWebProcessTerminationReason reason,
                                                gpointer data) {
  auto self = static_cast<GtkWebWindow*>(data)->shared_from_this();
  self->handle_web_process_terminated(reason);
}

void GtkWebWindow::handle_web_process_terminated(WebKitWebProcessTerminationReason reason) {
  // A window being torn down, or a program past its loop (whose last steps
  // may end the engine's helpers), brings nothing back.
  auto core = core_.lock();
  if (destroyed_ || !core || core->loop_gone) return;
  WebProcessEnded end;
  switch (reason) {
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      end.reason = WebProcessEnded::Reason::ExceededMemoryLimit;
      break;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      end.reason = WebProcessEnded::Reason::Terminated;
      break;
    case WEBKIT_WEB_PROCESS_CRASHED:
    default:
      end.reason = WebProcessEnded::Reason::Crashed;
      break;
  }
  // The page's listeners went with its process; nothing is sent to the
  // view until a document of the new one listens.
  listeners_.clear();
  bool reload = false;
  if (end.reason != WebProcessEnded::Reason::Terminated) {
    const auto now = std::chrono::steady_clock::now();
    while (!process_reloads_.empty() && now - process_reloads_.front() >= kWebProcessReloadSpan) {
      process_reloads_.pop_front();
    }
    if (process_reloads_.size() < kWebProcessReloadLimit) {
      process_reloads_.push_back(now);
      reload = true;
    }
  }
  // The engine is still telling its own clients of the end when this runs:
  // the new load starts from the loop, once it has.
  std::weak_ptr<GtkWebWindow> weak = shared_from_this();
  post_to_gui([weak, end, reload]() mutable {
    auto window = weak.lock();
    if (!window || window->destroyed_) return;
    auto app = window->core_.lock();
    if (!app || app->loop_gone) return;
    end.reloaded = reload && window->reload_after_process_end();
    if (window->hooks_.on_web_process_ended) {
      guarded("the web-process hook", [&] { window->hooks_.on_web_process_ended(*window, end); });
    }
  });
}

bool GtkWebWindow::reload_after_process_end() {
  if (!requested_load_.empty()) {
    load(std::string(requested_load_));
    return true;
  }
  // The current history item is the last committed document, with the
  // fragment or history state it had last; the engine keeps it across the
  // process's end and loads it in a new process.
  if (!webkit_back_forward_list_get_current_item(webkit_web_view_get_back_forward_list(view_))) {
    return false;
  }
  webkit_web_view_reload(view_);
  return true;
}

bool GtkWebWindow::admit_committed_document(const std::string& url) {
  if (!hooks_.navigation_main_frame_only || !hooks_.allow_navigation) return true;
  if (!document_allowed_) {
    // A document without a response (about:blank, for one) was never asked
    // about. It has replaced the page already, so a refusal brings back the
    // last allowed document.
    bool allow = true;
    guarded("the navigation hook", [&] { allow = hooks_.allow_navigation(url); });
    if (!allow) {
      listeners_.clear();
      webkit_web_view_stop_loading(view_);
      if (!last_allowed_document_.empty()) load(last_allowed_document_);
      return false;
    }
  }
  document_allowed_ = false;
  last_allowed_document_ = url;
  return true;
}

gboolean GtkWebWindow::on_button_press_cb(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (event->type == GDK_BUTTON_PRESS) {
    if (self->last_button_press_) gdk_event_free(*self->last_button_press_);
    self->last_button_press_ = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
  }
  return FALSE;  // the page gets the click as usual
}

// Drags of files over the web view. The layer takes them whole and tells
// them only as window events: left to the engine, a drop of a file on a page
// that does not take it would open the file in place of the page. The page's
// own drags, and drags that offer no uri-list (text, for one), stay with the
// engine. Each trampoline runs before the engine's handler and keeps a drag
// of files from reaching it.

bool GtkWebWindow::is_file_drag(GdkDragContext* context) const {
  if (!view_) return false;
  GtkWidget* source = gtk_drag_get_source_widget(context);
  if (source && (source == GTK_WIDGET(view_) || gtk_widget_is_ancestor(source, GTK_WIDGET(view_)))) {
    return false;
  }
  return offers_uri_list(context);
}

GtkWebWindow::FileDrag& GtkWebWindow::begin_file_drag(GdkDragContext* context) {
  FileDrag drag;
  drag.context = GObjectPtr<GdkDragContext>::retain(context);
  drag.serial = next_drag_serial_++;
  file_drag_ = std::move(drag);
  return *file_drag_;
}

void GtkWebWindow::ask_drag_data(FileDrag& drag, guint time) {
  drag.data = FileDrag::Data::Asked;
  gtk_drag_get_data(GTK_WIDGET(view_), drag.context.get(),
                    gdk_atom_intern_static_string("text/uri-list"), time);
}

GtkWebWindow::FileDrag GtkWebWindow::end_file_drag() {
  FileDrag drag = std::move(*file_drag_);
  file_drag_.reset();
  if (drag.drop_wait_source != 0) g_source_remove(drag.drop_wait_source);
  drag.drop_wait_source = 0;
  return drag;
}

// The dropped drag's data is known: the source is told and the drop is told.
void GtkWebWindow::finish_file_drop() {
  FileDrag drag = end_file_drag();
  gtk_drag_finish(drag.context.get(), drag.paths.empty() ? FALSE : TRUE, FALSE, drag.drop_time);
  if (!drag.paths.empty()) {
    emit(window_event::DragDrop{window_event::DragDrop::Kind::Drop, std::move(drag.paths),
                                drag_position_});
  } else if (drag.entered) {
    emit(window_event::DragDrop{window_event::DragDrop::Kind::Leave, {}, {}});
  }
}

// The data of a drop did not come: the drop is refused and, when the drag was
// told, its end is told as a leave.
void GtkWebWindow::give_up_file_drop(std::uint64_t serial) {
  if (!file_drag_ || file_drag_->serial != serial || !file_drag_->dropped) return;
  FileDrag drag = end_file_drag();
  gtk_drag_finish(drag.context.get(), FALSE, FALSE, drag.drop_time);
  if (drag.entered) emit(window_event::DragDrop{window_event::DragDrop::Kind::Leave, {}, {}});
}

// Another drag came while this one was neither seen to leave nor finished: a
// drop of it still waiting for its data is refused, and a told drag ends.
void GtkWebWindow::abandon_file_drag() {
  FileDrag old = end_file_drag();
  if (old.dropped) gtk_drag_finish(old.context.get(), FALSE, FALSE, old.drop_time);
  if (old.entered) emit(window_event::DragDrop{window_event::DragDrop::Kind::Leave, {}, {}});
}

gboolean GtkWebWindow::on_drag_motion_cb(GtkWidget*, GdkDragContext* context, gint x, gint y,
                                         guint time, gpointer data) {
  auto self = static_cast<GtkWebWindow*>(data)->shared_from_this();
  return self->handle_drag_motion(context, x, y, time);
}

gboolean GtkWebWindow::handle_drag_motion(GdkDragContext* context, gint x, gint y, guint time) {
  if (destroyed_ || !is_file_drag(context)) return FALSE;
  drag_position_ = physical_point(x, y);
  if (file_drag_ && file_drag_->context.get() != context) abandon_file_drag();
  if (!file_drag_) ask_drag_data(begin_file_drag(context), time);
  FileDrag& drag = *file_drag_;
  if (drag.leave_pending) {
    // Left and came back within one turn; data that came in between was not told.
    drag.leave_pending = false;
    if (drag.data == FileDrag::Data::Known && !drag.paths.empty() && !drag.entered) {
      drag.entered = true;
      emit(window_event::DragDrop{window_event::DragDrop::Kind::Enter, drag.paths,
                                  drag_position_});
    }
  }
  // Files are only ever read, so copy is the one action taken. Until the data
  // is known the drag is taken, so that a quick drop is not refused.
  const bool refuse = (drag.data == FileDrag::Data::Known && drag.paths.empty()) ||
                      (gdk_drag_context_get_actions(context) & GDK_ACTION_COPY) == 0;
  gdk_drag_status(context, refuse ? static_cast<GdkDragAction>(0) : GDK_ACTION_COPY, time);
  if (drag.entered) {
    emit(window_event::DragDrop{window_event::DragDrop::Kind::Over, {}, drag_position_});
  }
  return TRUE;
}

void GtkWebWindow::on_drag_data_received_cb(GtkWidget* widget, GdkDragContext* context, gint,
                                            gint, GtkSelectionData* selection, guint, guint,
                                            gpointer data) {
  auto self = static_cast<GtkWebWindow*>(data)->shared_from_this();
  if (self->handle_drag_data(context, selection)) {
    g_signal_stop_emission_by_name(widget, "drag-data-received");
  }
}

bool GtkWebWindow::handle_drag_data(GdkDragContext* context, GtkSelectionData* selection) {
  // Late data of a drag of files that has ended is ours too: the engine never
  // saw that drag and must not take its data now.
  if (!file_drag_ || file_drag_->context.get() != context) return is_file_drag(context);
  FileDrag& drag = *file_drag_;
  if (!selection ||
      gtk_selection_data_get_target(selection) != gdk_atom_intern_static_string("text/uri-list")) {
    return true;
  }
  if (gtk_selection_data_get_length(selection) < 0) {
    // The source could not give it: asked again at the drop, given up there.
    if (drag.dropped) {
      give_up_file_drop(drag.serial);
    } else {
      drag.data = FileDrag::Data::Unknown;
    }
    return true;
  }
  std::vector<std::string> uris;
  if (gchar** list = gtk_selection_data_get_uris(selection)) {
    for (gchar** item = list; *item; ++item) uris.emplace_back(*item);
    g_strfreev(list);
  }
  drag.paths = paths_from_uri_list(uris);
  drag.data = FileDrag::Data::Known;
  if (drag.dropped) {
    finish_file_drop();
  } else if (!drag.paths.empty() && !drag.entered && !drag.leave_pending) {
    drag.entered = true;
    emit(window_event::DragDrop{window_event::DragDrop::Kind::Enter, drag.paths, drag_position_});
  }
  return true;
}

void GtkWebWindow::on_drag_leave_cb(GtkWidget* widget, GdkDragContext* context, guint,
                                    gpointer data) {
  auto self = static_cast<GtkWebWindow*>(data)->shared_from_this();
  if (self->handle_drag_leave(context)) g_signal_stop_emission_by_name(widget, "drag-leave");
}

bool GtkWebWindow::handle_drag_leave(GdkDragContext* context) {
  if (!file_drag_ || file_drag_->context.get() != context) return is_file_drag(context);
  if (file_drag_->dropped) return true;
  // GTK raises drag-leave right before drag-drop as well; the drag ends here
  // only when no drop follows within the same turn of the loop.
  file_drag_->leave_pending = true;
  std::weak_ptr<GtkWebWindow> weak = shared_from_this();
  post_to_gui([weak, serial = file_drag_->serial] {
    auto window = weak.lock();
    if (!window || !window->file_drag_ || window->file_drag_->serial != serial ||
        !window->file_drag_->leave_pending) {
      return;
    }
    FileDrag drag = window->end_file_drag();
    if (drag.entered) {
      window->emit(window_event::DragDrop{window_event::DragDrop::Kind::Leave, {}, {}});
    }
  });
  return true;
}

gboolean GtkWebWindow::on_drag_drop_cb(GtkWidget*, GdkDragContext* context, gint x, gint y,
                                       guint time, gpointer data) {
  auto self = static_cast<GtkWebWindow*>(data)->shared_from_this();
  return self->handle_drag_drop(context, x, y, time);
}

gboolean GtkWebWindow::handle_drag_drop(GdkDragContext* context, gint x, gint y, guint time) {
  if (destroyed_) return FALSE;
  if (!file_drag_ || file_drag_->context.get() != context) {
    if (!is_file_drag(context)) return FALSE;
    // Dropped before any motion reached the view.
    if (file_drag_) abandon_file_drag();
    begin_file_drag(context);
  }
  FileDrag& drag = *file_drag_;
  drag_position_ = physical_point(x, y);
  drag.leave_pending = false;
  drag.dropped = true;
  drag.drop_time = time;
  if (drag.data == FileDrag::Data::Known) {
    finish_file_drop();
    return TRUE;
  }
  const std::uint64_t serial = drag.serial;
  if (drag.data == FileDrag::Data::Unknown) ask_drag_data(drag, time);
  // A source in this process answers within that call, and the drop may be
  // over already.
  if (!file_drag_ || file_drag_->serial != serial) return TRUE;
  // The source normally answers at once; one that never does must not hold
  // the drag (and the source's user) for ever.
  struct Wait {
    std::weak_ptr<GtkWebWindow> window;
    std::uint64_t serial;
  };
  file_drag_->drop_wait_source = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kDropDataWaitMs,
      [](gpointer wait_data) -> gboolean {
        auto* wait = static_cast<Wait*>(wait_data);
        if (auto window = wait->window.lock()) {
          if (window->file_drag_ && window->file_drag_->serial == wait->serial) {
            window->file_drag_->drop_wait_source = 0;  // this source ends here
            window->give_up_file_drop(wait->serial);
          }
        }
        return G_SOURCE_REMOVE;
      },
      new Wait{weak_from_this(), serial},
      [](gpointer wait_data) { delete static_cast<Wait*>(wait_data); });
  return TRUE;
}

}  // namespace platform::detail
