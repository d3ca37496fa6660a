// The application's shared core and the GUI-thread primitives (private to the
// platform layer; the shell never sees this header).
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "platform/app.hpp"
#include "platform/gobject_ptr.hpp"

namespace platform::detail {

class GtkWebWindow;

// The one way onto the GUI thread: queues the closure on the default main
// context, behind everything queued before it. Never runs it inline.
void post_to_gui(std::function<void()> closure);
// Releases the threads that wait for the GUI thread once its loop has ended.
// A closure queued behind the end of the loop is never dispatched, so a worker
// waiting for it would wait for ever, and with it whoever joins that worker
// during the exit (the run-event handler, for one).
class GuiGate {
 public:
  struct Call {
    bool started = false;  // the closure began on the GUI thread
    bool finished = false;  // the waiter may go
  };
  // False once the loop has ended: the closure must not be queued.
  bool admit(const std::shared_ptr<Call>& call);
  void forget(const std::shared_ptr<Call>& call);
  // GUI thread, after the loop has ended: every admitted call whose closure
  // has not started is finished without running; later calls are refused.
  void close();

  std::mutex mutex;  // guards the fields of every admitted Call, too
  std::condition_variable finished_cv;

 private:
  bool closed_ = false;
  std::vector<std::shared_ptr<Call>> pending_;
};

// Runs the closure on the GUI thread and waits for it; inline when the caller
// is the GUI thread already. False when the closure did not run because the
// loop behind the gate had ended (or its source was dropped unrun).
bool run_on_gui(const std::function<void()>& closure, const std::shared_ptr<GuiGate>& gate);
// True on the thread that owns the default main context (the one that built
// the application and runs its loop).
bool on_gui_thread();

// Calls a hook or handler of the program from a GTK callback. An exception
// must not unwind through GTK's C frames: it ends the process with its text.
void guarded(const char* what, const std::function<void()>& body);

struct AppCore : std::enable_shared_from_this<AppCore> {
  // Fixed once build() has returned.
  AppContext context;
  InvokeHandler invoke_handler;
  SetupHook setup;
  bool opener_enabled = false;
  std::vector<std::string> args;

  mutable std::mutex records_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> records;

  // Windows by label; read from any thread, changed on the GUI thread.
  mutable std::mutex windows_mutex;
  std::map<std::string, std::shared_ptr<GtkWebWindow>, std::less<>> windows;

  // GUI thread only from here on.
  // Web contexts: the ephemeral one for windows without a data directory (made
  // on first use) and one per data directory, each with both schemes
  // registered before its first load.
  GObjectPtr<WebKitWebContext> ephemeral_context;
  std::map<std::filesystem::path, GObjectPtr<WebKitWebContext>> contexts;
  RunEventHandler run_handler;
  GMainLoop* loop = nullptr;
  int exit_code = 0;
  std::atomic<bool> loop_gone{false};
  // The closures of GuiTimers waiting on the loop; shared with each, which
  // counts itself out when the loop lets go of it.
  std::shared_ptr<std::atomic<std::size_t>> timers_waiting =
      std::make_shared<std::atomic<std::size_t>>(0);
  // Closed when the loop has ended; shared with the windows.
  std::shared_ptr<GuiGate> gui_gate = std::make_shared<GuiGate>();
  // The session bus (session_bus.hpp): the connection once made, or when the
  // last attempt failed and why.
  GObjectPtr<GDBusConnection> session_bus;
  std::optional<std::chrono::steady_clock::time_point> session_bus_failed_at;
  std::string session_bus_error;
  // The desktop's colour scheme and the forced theme (desktop_theme.hpp).
  struct ThemeState {
    bool started = false;
    // GTK's dark preference as the desktop configured it, before any write of ours.
    bool gtk_prefer_dark = false;
    // The settings portal's colour scheme (0, 1 or 2); none without a portal.
    std::optional<std::uint32_t> portal_scheme;
    GObjectPtr<GDBusConnection> portal_bus;
    guint portal_subscription = 0;
    std::optional<Theme> forced;
    std::optional<Theme> last_told;  // the desktop theme windows last heard of
  } theme;

  ~AppCore();

  // The window whose web view this is; null when none.
  std::shared_ptr<GtkWebWindow> window_for_view(WebKitWebView* view) const;
  std::vector<std::shared_ptr<GtkWebWindow>> all_windows() const;

  // A web context with both schemes registered; data_directory none gives the
  // ephemeral one.
  Result<WebKitWebContext*> web_context(const std::shared_ptr<AppCore>& self,
                                        const std::optional<std::filesystem::path>& data_directory);
};

// Registers the application and IPC schemes on a web context.
void register_schemes(const std::shared_ptr<AppCore>& core, WebKitWebContext* context);

// A resolver that hands its one answer to `deliver` on the GUI thread,
// together with the object it holds; the object's reference goes with the
// answer, so it is released on the GUI thread whichever thread answers or
// drops the resolver.
std::shared_ptr<IpcResolver> gui_resolver(
    GObjectPtr<GObject> held,
    std::function<void(GObject* held, bool ok, const std::string& body)> deliver);

// The largest IPC request body taken: far above what any command needs, so a
// page cannot make the native side hold (and parse) any amount of memory.
inline constexpr std::size_t kMaxIpcBodyBytes = 4 * 1024 * 1024;
// The refusal of a body over the limit.
std::string ipc_body_too_large(std::size_t limit);

// The whole body of an IPC request; an error when the stream fails part-way,
// and ipc_body_too_large(limit) as soon as it holds more than `limit` bytes
// (nothing beyond the limit is kept).
Result<RawBytes> read_request_body(GInputStream* stream, std::size_t limit = kMaxIpcBodyBytes);

// Scheme handlers (GUI thread).
void handle_app_request(AppCore& core, WebKitURISchemeRequest* request);
void handle_ipc_request(AppCore& core, WebKitURISchemeRequest* request);

// Sends an event to the listeners of every window's web view, or of one
// window's. Any thread: the delivery is posted to the GUI thread.
Result<void> emit_event(AppCore& core, const std::optional<std::string>& label,
                        const std::string& event, const Json& payload);

// Event names: letters, digits and "-", "/", ":", "_", not empty.
bool is_valid_event_name(std::string_view name);

// The script that defines the page's bridge object.
const char* bridge_script();

}  // namespace platform::detail
