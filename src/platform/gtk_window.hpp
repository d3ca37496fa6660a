// The GTK implementation of platform::Window: a GtkWindow holding one
// WebKitWebView (private to the platform layer).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app_core.hpp"
#include "platform/window.hpp"

namespace platform::detail {

class GtkWebWindow final : public Window, public std::enable_shared_from_this<GtkWebWindow> {
 public:
  // GUI thread. Builds the window and its web view and starts the first load.
  static Result<std::shared_ptr<GtkWebWindow>> create(const std::shared_ptr<AppCore>& core,
                                                      WindowSettings settings);
  ~GtkWebWindow() override;

  const std::string& label() const override { return label_; }
  Result<std::string> url() const override;
  Result<void> navigate(const std::string& url) override;
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> set_focus() override;
  Result<void> minimize() override;
  Result<void> unminimize() override;
  Result<void> maximize() override;
  Result<void> unmaximize() override;
  Result<void> close() override;
  Result<void> start_dragging() override;
  Result<void> start_resize_dragging(ResizeEdge edge) override;
  Result<bool> is_maximized() const override;
  void when_maximized(bool wanted, std::chrono::milliseconds bound,
                      std::function<void()> then) override;
  Result<bool> is_minimized() const override;
  Result<bool> is_focused() const override;
  Result<bool> is_visible() const override;
  Result<void> set_title(const std::string& title) override;
  Result<std::string> title() const override;
  Result<void> set_always_on_top(bool on_top) override;
  Result<void> set_zoom(double factor) override;
  Result<void> set_theme(std::optional<Theme> theme) override;
  Result<void> set_background_color(Rgba color) override;
  Result<double> scale_factor() const override;
  Result<PhysicalSize> inner_size() const override;
  Result<PhysicalPosition> outer_position() const override;
  Result<void> set_inner_size(PhysicalSize size) override;
  Result<void> set_outer_position(PhysicalPosition position) override;
  Result<std::vector<Monitor>> available_monitors() const override;
  Result<std::optional<Monitor>> current_monitor() const override;
  Result<std::optional<Monitor>> primary_monitor() const override;
  Result<void> set_inner_size_logical(double width, double height) override;
  Result<void> center() override;
  Result<void> request_user_attention() override;
  Result<void> set_badge_count(std::optional<std::int64_t> count) override;
  Result<void> set_progress(LauncherProgress status, std::optional<std::uint64_t> value) override;
  void on_event(std::function<void(const WindowEvent&)> handler) override;

  // GUI thread only from here on.
  WebKitWebView* web_view() const { return view_; }
  // Event listeners of the page now shown; their ids are never reused within
  // this web view, so a late event for a listener of an earlier document
  // finds no handler in the new one.
  std::uint64_t add_listener(const std::string& event);
  void remove_listener(const std::string& event, std::uint64_t id);
  void deliver(const std::string& event, const std::string& payload_json);
  // Destroys the GTK window now, without a close request (teardown).
  void destroy_now();
  // Tells the window's handler that the desktop's theme is now this one.
  void tell_desktop_theme(Theme theme);

 private:
  GtkWebWindow(std::weak_ptr<AppCore> core, std::string label, WebViewHooks hooks);

  template <class F>
  auto on_gui(F&& body) const -> decltype(body());
  // Runs an action that cannot fail on the GUI thread, unless the window is gone.
  Result<void> on_live_window(const std::function<void()>& action) const;
  struct DragStart {
    int button = 1;
    int x = 0, y = 0;
    guint32 time = GDK_CURRENT_TIME;
  };
  Result<DragStart> drag_start() const;
  void emit(const WindowEvent& event);
  void apply_background(Rgba color);
  void disconnect_all();

  // Trampolines: cast the user data and forward to a member.
  static gboolean on_delete_event_cb(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy_cb(GtkWidget*, gpointer self);
  static gboolean on_configure_event_cb(GtkWidget*, GdkEventConfigure*, gpointer self);
  static void on_is_active_cb(GObject*, GParamSpec*, gpointer self);
  static void on_is_maximized_cb(GObject*, GParamSpec*, gpointer self);
  static gboolean on_maximized_wait_timeout_cb(gpointer data);
  static void on_scale_factor_cb(GObject*, GParamSpec*, gpointer self);
  static void on_theme_setting_cb(GObject*, GParamSpec*, gpointer self);
  static gboolean on_decide_policy_cb(WebKitWebView*, WebKitPolicyDecision*,
                                      WebKitPolicyDecisionType, gpointer self);
  static GtkWidget* on_create_cb(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void on_load_changed_cb(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void on_web_process_terminated_cb(WebKitWebView*, WebKitWebProcessTerminationReason,
                                           gpointer self);
  static gboolean on_button_press_cb(GtkWidget*, GdkEventButton*, gpointer self);
  static gboolean on_drag_motion_cb(GtkWidget*, GdkDragContext*, gint x, gint y, guint time,
                                    gpointer self);
  static void on_drag_data_received_cb(GtkWidget*, GdkDragContext*, gint x, gint y,
                                       GtkSelectionData*, guint info, guint time, gpointer self);
  static void on_drag_leave_cb(GtkWidget*, GdkDragContext*, guint time, gpointer self);
  static gboolean on_drag_drop_cb(GtkWidget*, GdkDragContext*, gint x, gint y, guint time,
                                  gpointer self);

  void handle_destroy();
  // Settles the waits of when_maximized whose state the window now has.
  void handle_maximized_changed();
  // Settles one wait whose bound has passed, unless it is settled already.
  void handle_maximized_wait_timeout(std::uint64_t id);
  // Removes every wait and calls its callback (the window is going).
  void settle_all_maximized_waits();
  void handle_configure();
  void handle_load_changed(WebKitLoadEvent event);
  // The web process ended: the page is loaded again within the bound, and
  // the hook is told.
  void handle_web_process_terminated(WebKitWebProcessTerminationReason reason);
  // Starts loading again what the view showed when its process ended; false
  // when there is nothing to load.
  bool reload_after_process_end();
  // Loads a URL the program asked for (GUI thread).
  void load(const std::string& url);
  // Main-frame-only navigation policy: asks the hook about a main-frame
  // document at its response (false: refused), and about a committed
  // document that had none (false: refused, the last allowed one reloads).
  bool decide_response(WebKitResponsePolicyDecision* decision);
  bool admit_committed_document(const std::string& url);
  PhysicalPosition physical_point(gint x, gint y) const;
  // Drags of files: ours when they offer a uri-list and do not come from the
  // page itself; the engine never sees them. A drag's context is held: the
  // engine frees a finished drag's context and may give the next drag the
  // same address, so only a held one tells one drag from the next.
  struct FileDrag {
    GObjectPtr<GdkDragContext> context;
    std::uint64_t serial = 0;
    // Unknown: not asked for, or the source could not give it.
    enum class Data { Unknown, Asked, Known } data = Data::Unknown;
    std::vector<std::filesystem::path> paths;
    bool entered = false;  // Enter was told
    bool leave_pending = false;
    bool dropped = false;  // the drop came first: told when the data arrives
    guint drop_time = 0;
    guint drop_wait_source = 0;  // the bound on that wait
  };
  bool is_file_drag(GdkDragContext* context) const;
  FileDrag& begin_file_drag(GdkDragContext* context);
  void ask_drag_data(FileDrag& drag, guint time);
  // Forgets the drag in progress and hands it back (its context still held).
  FileDrag end_file_drag();
  void finish_file_drop();
  void give_up_file_drop(std::uint64_t serial);
  void abandon_file_drag();
  gboolean handle_drag_motion(GdkDragContext* context, gint x, gint y, guint time);
  bool handle_drag_data(GdkDragContext* context, GtkSelectionData* selection);
  bool handle_drag_leave(GdkDragContext* context);
  gboolean handle_drag_drop(GdkDragContext* context, gint x, gint y, guint time);

  std::weak_ptr<AppCore> core_;
  std::shared_ptr<GuiGate> gui_gate_;  // the application's
  const std::string label_;
  WebViewHooks hooks_;

  GtkWidget* window_ = nullptr;  // one reference of ours
  WebKitWebView* view_ = nullptr;  // one reference of ours
  GtkCssProvider* background_css_ = nullptr;
  bool destroyed_ = false;
  std::vector<std::pair<gpointer, gulong>> signal_handlers_;  // instance, handler id

  std::function<void(const WindowEvent&)> handler_;
  std::optional<PhysicalSize> last_size_;
  std::optional<PhysicalPosition> last_position_;
  std::optional<GdkEvent*> last_button_press_;  // owned copy

  // The drag of files over the web view that is in progress.
  std::optional<FileDrag> file_drag_;
  std::uint64_t next_drag_serial_ = 1;
  PhysicalPosition drag_position_;

  // The main frame's document in progress was allowed at its response; the
  // URL of the last document that was allowed.
  bool document_allowed_ = false;
  std::string last_allowed_document_;

  // A load the program asked for that has not committed yet: what a view
  // whose process ends meanwhile loads again, as the engine would not.
  std::string requested_load_;
  // When the page was last loaded again after its process ended, oldest
  // first, within kWebProcessReloadSpan.
  std::deque<std::chrono::steady_clock::time_point> process_reloads_;

  std::map<std::uint64_t, std::string> listeners_;
  std::uint64_t next_listener_id_ = 1;

  // The callers of when_maximized still waiting for the window manager.
  struct MaximizedWait {
    std::uint64_t id = 0;
    bool wanted = false;
    guint timeout_source = 0;
    std::function<void()> then;
  };
  std::vector<MaximizedWait> maximized_waits_;
  std::uint64_t next_maximized_wait_id_ = 1;
};

template <class F>
auto GtkWebWindow::on_gui(F&& body) const -> decltype(body()) {
  using R = decltype(body());
  std::optional<R> out;
  (void)run_on_gui([&] { out.emplace(body()); }, gui_gate_);
  if (!out) return fail("the event loop is gone");
  return std::move(*out);
}

}  // namespace platform::detail
