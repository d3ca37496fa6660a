// The application object: builder, managed records, the run loop and its exit
// protocol, the GUI-thread primitives, the opener and the path resolver.
#include "platform/app.hpp"

#include <cxxabi.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "platform/app_core.hpp"
#include "platform/gtk_window.hpp"
#include "platform/thread.hpp"
#include "platform/web_engine.hpp"

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace platform {

namespace detail {

void guarded(const char* what, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& error) {
    fatal(std::string(what) + " failed: " + error.what());
  } catch (...) {
    fatal(std::string(what) + " failed");
  }
}

namespace {

using Closure = std::function<void()>;

#if defined(__SANITIZE_THREAD__)
// GLib hands the closure to the GUI thread under its own locks, which
// ThreadSanitizer cannot see (GLib is not built with it): tell it that
// whatever the posting thread did before posting happens before the closure.
void handed_over(Closure* closure) { __tsan_release(closure); }
void taken_over(Closure* closure) { __tsan_acquire(closure); }
#else
void handed_over(Closure*) {}
void taken_over(Closure*) {}
#endif

gboolean run_posted(gpointer data) {
  taken_over(static_cast<Closure*>(data));
  guarded("a closure on the GUI thread", *static_cast<Closure*>(data));
  return G_SOURCE_REMOVE;
}

void drop_posted(gpointer data) {
  taken_over(static_cast<Closure*>(data));
  delete static_cast<Closure*>(data);
}

}  // namespace

namespace {

// Runs the closure once from the source, on the default main context.
void attach_posted(GSource* source, std::function<void()> closure) {
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  auto* owned = new Closure(std::move(closure));
  handed_over(owned);
  g_source_set_callback(source, run_posted, owned, drop_posted);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace

void post_to_gui(std::function<void()> closure) {
  // Sources of one priority are dispatched in the order they were attached,
  // so closures run in the order they were posted.
  attach_posted(g_idle_source_new(), std::move(closure));
}

bool on_gui_thread() { return g_main_context_is_owner(g_main_context_default()); }

bool GuiGate::admit(const std::shared_ptr<Call>& call) {
  std::lock_guard lock(mutex);
  if (closed_) return false;
  pending_.push_back(call);
  return true;
}

void GuiGate::forget(const std::shared_ptr<Call>& call) {
  std::lock_guard lock(mutex);
  std::erase(pending_, call);
}

void GuiGate::close() {
  {
    std::lock_guard lock(mutex);
    closed_ = true;
    // Closures run on this thread only, so none is running now: whatever has
    // not started never will.
    for (const auto& call : pending_) {
      if (!call->started) call->finished = true;
    }
    pending_.clear();
  }
  finished_cv.notify_all();
}

bool run_on_gui(const std::function<void()>& closure, const std::shared_ptr<GuiGate>& gate) {
  if (on_gui_thread()) {
    closure();
    return true;
  }
  // Without an application (its gate gone) the wait is still released when
  // the queued closure is dropped unrun.
  auto own_gate = gate ? gate : std::make_shared<GuiGate>();
  auto call = std::make_shared<GuiGate::Call>();
  if (!own_gate->admit(call)) return false;
  // Marks the call finished when the posted closure is released, whether it
  // ran or was dropped with its source, so the caller never waits for nothing.
  struct Release {
    Release(std::shared_ptr<GuiGate> g, std::shared_ptr<GuiGate::Call> c)
        : gate(std::move(g)), call(std::move(c)) {}
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;
    std::shared_ptr<GuiGate> gate;
    std::shared_ptr<GuiGate::Call> call;
    ~Release() {
      {
        std::lock_guard lock(gate->mutex);
        call->finished = true;
      }
      gate->finished_cv.notify_all();
    }
  };
  auto release = std::make_shared<Release>(own_gate, call);
  post_to_gui([&closure, release] {
    {
      std::lock_guard lock(release->gate->mutex);
      // Given up when the loop ended: the caller has returned, and with it
      // the closure this refers to.
      if (release->call->finished) return;
      release->call->started = true;
    }
    closure();
  });
  release.reset();
  bool ran = false;
  {
    std::unique_lock lock(own_gate->mutex);
    own_gate->finished_cv.wait(lock, [&] { return call->finished; });
    ran = call->started;
  }
  own_gate->forget(call);
  return ran;
}

AppCore::~AppCore() {
  // Only reached when an application is dropped without running (tests):
  // a running one ends the process from its loop.
  std::map<std::string, std::shared_ptr<GtkWebWindow>, std::less<>> remaining;
  {
    std::lock_guard lock(windows_mutex);
    remaining.swap(windows);
  }
  for (auto& [label, window] : remaining) window->destroy_now();
  if (theme.portal_bus && theme.portal_subscription != 0) {
    g_dbus_connection_signal_unsubscribe(theme.portal_bus.get(), theme.portal_subscription);
  }
}

std::shared_ptr<GtkWebWindow> AppCore::window_for_view(WebKitWebView* view) const {
  if (!view) return nullptr;
  std::lock_guard lock(windows_mutex);
  for (const auto& [label, window] : windows) {
    if (window->web_view() == view) return window;
  }
  return nullptr;
}

std::vector<std::shared_ptr<GtkWebWindow>> AppCore::all_windows() const {
  std::lock_guard lock(windows_mutex);
  std::vector<std::shared_ptr<GtkWebWindow>> out;
  out.reserve(windows.size());
  for (const auto& entry : windows) out.push_back(entry.second);
  return out;
}

Result<WebKitWebContext*> AppCore::web_context(
    const std::shared_ptr<AppCore>& self, const std::optional<std::filesystem::path>& data_directory) {
  if (!data_directory) {
    // Made on first use: every web context starts a network process of its
    // own, which a program whose windows all keep their data never needs.
    if (!ephemeral_context) {
      ephemeral_context = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_ephemeral());
      register_schemes(self, ephemeral_context.get());
    }
    return ephemeral_context.get();
  }
  auto found = contexts.find(*data_directory);
  if (found != contexts.end()) return found->second.get();
  std::error_code error;
  std::filesystem::create_directories(*data_directory, error);
  if (error) {
    return fail("could not create the web view's data directory: " + error.message());
  }
  const std::string data = (*data_directory / "data").string();
  const std::filesystem::path cache = *data_directory / "cache";
  // The engine keeps no pages on disk (below): what an earlier run's engine
  // cached of them goes before the engine starts. A page's address may carry
  // what must not outlive the run, such as an access token in its fragment,
  // and the cache kept the address with the page.
  std::filesystem::remove_all(cache / "WebKitCache", error);  // what cannot go stays, unread
  // The cache directory is named even so: without one the engine would fall
  // back to a directory of its own under the user's cache home.
  auto manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  auto made = GObjectPtr<WebKitWebContext>::adopt(
      webkit_web_context_new_with_website_data_manager(manager.get()));
  // No cache of pages or their resources, on disk or in memory: the
  // application's own pages are served from memory anyway, and a window
  // shows one page, not a history to go back in. Website data (local
  // storage, IndexedDB) is kept under the data directory as before.
  webkit_web_context_set_cache_model(made.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_schemes(self, made.get());
  WebKitWebContext* raw = made.get();
  contexts.emplace(*data_directory, std::move(made));
  return raw;
}

namespace {

std::string demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                  &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

void manage_record(AppCore& core, std::type_index type, std::shared_ptr<void> record,
                   const char* name) {
  std::lock_guard lock(core.records_mutex);
  if (!core.records.emplace(type, std::move(record)).second) {
    fatal("state of type " + demangled(name) + " is already managed");
  }
}

}  // namespace

}  // namespace detail

using detail::AppCore;

// ---------------------------------------------------------------------------
// Application

namespace {

// Carried by the signal sources of run(): the application, to raise the event.
struct SignalSource {
  App app;
  std::function<void()> raise;
};

}  // namespace

void App::run(RunEventHandler on_run_event) {
  if (!core_) fatal("the application was not built");
  core_->run_handler = std::move(on_run_event);
  core_->loop = g_main_loop_new(nullptr, FALSE);

  // The setup hook goes first on the loop's first iteration, before anything
  // that was posted while the application was being put together.
  App self = *this;
  auto* setup = new std::function<void()>([self]() mutable {
    if (!self.core_->setup) return;
    auto result = self.core_->setup(self);
    if (!result) fatal("Failed to setup app: " + result.error());
  });
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        detail::guarded("the setup hook", *static_cast<std::function<void()>*>(data));
        return G_SOURCE_REMOVE;
      },
      setup, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });

  // The desktop asks the program to end (log-out, kill, Ctrl+C): that is an
  // exit request without a code, which the run-event handler may turn into
  // its own quit protocol.
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add_full(
        G_PRIORITY_HIGH, signal_number,
        [](gpointer data) -> gboolean {
          static_cast<App*>(data)->request_exit(std::nullopt);
          return G_SOURCE_CONTINUE;
        },
        new App(*this), [](gpointer data) { delete static_cast<App*>(data); });
  }

  g_main_loop_run(core_->loop);

  core_->loop_gone = true;
  core_->gui_gate->close();
  if (core_->run_handler) {
    RunEvent exit_event;
    exit_event.kind = RunEvent::Kind::Exit;
    exit_event.code = core_->exit_code;
    detail::guarded("the run-event handler", [&] { core_->run_handler(self, exit_event); });
  }
  // The web engine's helper processes follow the connection to this one; no
  // further clean-up runs, so nothing can hang or crash on the way out.
  std::fflush(nullptr);
  _exit(core_->exit_code);
}

void App::request_exit(std::optional<int> code) {
  RunEvent requested;
  requested.kind = RunEvent::Kind::ExitRequested;
  requested.code = code;
  if (core_->run_handler) {
    detail::guarded("the run-event handler", [&] { core_->run_handler(*this, requested); });
  }
  if (requested.prevented) return;
  core_->exit_code = code.value_or(0);
  if (core_->loop) g_main_loop_quit(core_->loop);
}

void App::exit(int code) {
  if (!core_) return;
  App self = *this;
  post([self, code]() mutable { self.request_exit(code); });
}

bool App::post(std::function<void()> closure) const {
  if (!core_ || core_->loop_gone) return false;
  detail::post_to_gui(std::move(closure));
  return true;
}

bool App::run_on_gui(const std::function<void()>& closure) const {
  return detail::run_on_gui(closure, core_ ? core_->gui_gate : nullptr);
}

bool App::on_gui_thread() { return detail::on_gui_thread(); }

std::size_t App::timers_waiting() const { return core_ ? core_->timers_waiting->load() : 0; }

// The timer's source, referenced so that it can still be taken back. A
// source that has run is destroyed already, and destroying it again does
// nothing.
struct GuiTimer::Waiting {
  GSource* source = nullptr;

  explicit Waiting(GSource* attached) : source(attached) {}
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  ~Waiting() {
    if (detail::on_gui_thread()) {
      g_source_destroy(source);
      g_source_unref(source);
      return;
    }
    // Destroying the source here would let go of its closure on this
    // thread; the GUI thread does both.
    detail::post_to_gui([source = source] {
      g_source_destroy(source);
      g_source_unref(source);
    });
  }
};

GuiTimer::GuiTimer() = default;
GuiTimer::GuiTimer(const App& app) : core_(app.core_) {}
GuiTimer::~GuiTimer() = default;
GuiTimer::GuiTimer(GuiTimer&&) noexcept = default;
GuiTimer& GuiTimer::operator=(GuiTimer&&) noexcept = default;

namespace {

// Counts a timer's closure out of the application's tally when the loop lets
// go of it: after it ran, when it was taken back, or with the loop.
class CountedWait {
 public:
  explicit CountedWait(std::shared_ptr<std::atomic<std::size_t>> tally) : tally_(std::move(tally)) {
    ++*tally_;
  }
  CountedWait(const CountedWait&) = delete;
  CountedWait& operator=(const CountedWait&) = delete;
  ~CountedWait() { --*tally_; }

 private:
  std::shared_ptr<std::atomic<std::size_t>> tally_;
};

}  // namespace

bool GuiTimer::start(std::chrono::milliseconds delay, std::function<void()> closure) {
  if (!detail::on_gui_thread()) return false;
  waiting_.reset();
  auto core = core_.lock();
  if (!core || core->loop_gone) return false;
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(delay.count(), 0, G_MAXUINT);
  GSource* source = g_timeout_source_new(static_cast<guint>(ms));
  waiting_ = std::make_unique<Waiting>(g_source_ref(source));
  detail::attach_posted(source, [body = std::move(closure),
                                 counted = std::make_shared<CountedWait>(core->timers_waiting)] {
    if (body) body();
  });
  return true;
}

void GuiTimer::reset() { waiting_.reset(); }

bool GuiTimer::pending() const { return waiting_ && !g_source_is_destroyed(waiting_->source); }

void App::manage_erased(std::type_index type, std::shared_ptr<void> record, const char* name) {
  detail::manage_record(*core_, type, std::move(record), name);
}

std::shared_ptr<void> App::state_erased(std::type_index type) const {
  if (!core_) return nullptr;
  std::lock_guard lock(core_->records_mutex);
  auto found = core_->records.find(type);
  return found == core_->records.end() ? nullptr : found->second;
}

Result<std::shared_ptr<Window>> App::create_window(WindowSettings settings) {
  if (!core_) return fail("the application was not built");
  std::optional<Result<std::shared_ptr<Window>>> out;
  (void)detail::run_on_gui([&] {
    auto created = detail::GtkWebWindow::create(core_, std::move(settings));
    if (created) {
      out.emplace(std::static_pointer_cast<Window>(std::move(created).value()));
    } else {
      out.emplace(fail(created.error()));
    }
  }, core_->gui_gate);
  if (!out) return fail("the event loop is gone");
  return std::move(*out);
}

std::shared_ptr<Window> App::get_window(const std::string& label) const {
  if (!core_) return nullptr;
  std::lock_guard lock(core_->windows_mutex);
  auto found = core_->windows.find(label);
  return found == core_->windows.end() ? nullptr : found->second;
}

Result<void> App::emit(const std::string& event, const Json& payload) const {
  if (!core_ || core_->loop_gone) return fail("the event loop is gone");
  return detail::emit_event(*core_, std::nullopt, event, payload);
}

Result<void> App::emit_to(const std::string& label, const std::string& event,
                          const Json& payload) const {
  if (!core_ || core_->loop_gone) return fail("the event loop is gone");
  return detail::emit_event(*core_, label, event, payload);
}

Result<void> App::open_url(const std::string& url) const {
  if (!core_ || !core_->opener_enabled) return fail("the opener is not enabled");
  GError* raw_error = nullptr;
  // No application is named: the desktop's default handler for the scheme.
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw_error)) {
    std::unique_ptr<GError, detail::GErrorDeleter> error(raw_error);
    return fail(error ? error->message : "no application could open the address");
  }
  return success();
}

Result<std::filesystem::path> App::executable_dir() const {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail("could not find the running executable: " + error.message());
  return exe.parent_path();
}

Result<std::filesystem::path> App::resource_dir() const {
  auto exe_dir = executable_dir();
  if (!exe_dir) return exe_dir;
  if (exe_dir->filename() == "bin") {
    return exe_dir->parent_path() / "lib" / context().config.product_name;
  }
  return exe_dir;
}

Result<std::filesystem::path> App::data_dir() const {
  const char* home = std::getenv("HOME");
  std::string home_text = home ? home : "";
  if (home_text.empty()) {
    // No HOME in the environment: the account's home directory.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir) {
      home_text = found->pw_dir;
    }
  }
  return xdg_data_dir(std::getenv("XDG_DATA_HOME"), home_text.empty() ? nullptr : home_text.c_str());
}

const AppContext& App::context() const {
  if (!core_) fatal("the application was not built");
  return core_->context;
}

std::vector<std::string> App::args() const { return core_ ? core_->args : std::vector<std::string>{}; }

Result<void> App::end_web_engine(std::chrono::milliseconds limit) {
  if (!core_ || !core_->loop_gone || !detail::on_gui_thread()) {
    return fail("the web engine is ended only on the GUI thread once the loop has ended");
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::map<std::string, std::shared_ptr<detail::GtkWebWindow>, std::less<>> remaining;
  {
    std::lock_guard lock(core_->windows_mutex);
    remaining.swap(core_->windows);
  }
  for (auto& [label, window] : remaining) window->destroy_now();
  remaining.clear();
  // The last reference to a website data manager ends the engine's session
  // for its directory, and the network process with it; the web process goes
  // with its view. Both are told so from this loop, so it runs while waiting.
  core_->ephemeral_context.reset();
  core_->contexts.clear();
  for (;;) {
    // Bounded too: a source that is always ready must not hold the exit.
    while (std::chrono::steady_clock::now() < deadline &&
           g_main_context_iteration(nullptr, FALSE)) {
    }
    if (running_web_engine_helpers().empty()) return success();
    if (std::chrono::steady_clock::now() >= deadline) break;
    g_usleep(5000);
  }
  return fail("a helper process of the web engine did not end in time");
}

Result<std::filesystem::path> xdg_data_dir(const char* xdg_data_home, const char* home) {
  if (xdg_data_home && xdg_data_home[0] == '/') return std::filesystem::path(xdg_data_home);
  if (home && home[0] != '\0') return std::filesystem::path(home) / ".local/share";
  return fail("unknown path");
}

// ---------------------------------------------------------------------------
// Builder

AppBuilder::AppBuilder() : core_(std::make_shared<AppCore>()) {}

void AppBuilder::manage_erased(std::type_index type, std::shared_ptr<void> record,
                               const char* name) {
  detail::manage_record(*core_, type, std::move(record), name);
}

AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
  core_->invoke_handler = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  core_->setup = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::opener() {
  core_->opener_enabled = true;
  return *this;
}

AppBuilder& AppBuilder::args(std::vector<std::string> args) {
  core_->args = std::move(args);
  return *this;
}

Result<App> AppBuilder::build(AppContext context) {
  if (!core_) return fail("the application was already built");
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail("could not initialise GTK: no display could be opened");
  }
  if (context.default_window_icon) {
    const Icon& icon = *context.default_window_icon;
    if (icon.width == 0 || icon.height == 0 ||
        icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
      return fail("the default window icon does not hold width x height RGBA pixels");
    }
    // The pixels stay where they lie; GBytes only refers to them.
    GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
    auto pixbuf = detail::GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
        static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
    g_bytes_unref(bytes);
    gtk_window_set_default_icon(pixbuf.get());
  }
  // The thread that builds the application is its GUI thread from here on.
  g_main_context_acquire(g_main_context_default());

  core_->context = std::move(context);
  return App(std::move(core_));
}

}  // namespace platform
