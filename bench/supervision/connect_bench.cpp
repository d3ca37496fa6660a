// One start of the program's own setup with its real front end, run from an
// installation (the service, its companion and web/ beside this executable),
// timing the step the user waits for: from the service's ready file to the
// page showing the connection. For a service the program started, the page
// is not navigated anywhere; the connection reaches it as the
// "desktop:connection" event, and the front end marks it on the document
// ("data-connection" = "connected"). The program binary itself offers no way
// to watch its page from outside, so this is the program entry's records and
// `setup_app`, as the program tests' harness makes them, with the embedded
// front end left in place.
//
// Prints one JSON line: readyWallUs (the ready file's appearance: the change
// time its rename into the watched directory gave it, wall clock),
// connectedWallMs (the page's wall clock, Date.now(), at the change, to the
// millisecond) and readyToPageConnectedMs. Then closes the window (the close
// preference says "quit") and waits for the service to be stopped. Started by
// kestrune-bench-supervision; needs a display.
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "config/app_configuration.hpp"
#include "ipc/invoke_handler.hpp"
#include "main/setup_app.hpp"
#include "platform/app.hpp"
#include "platform/gtk_window.hpp"
#include "platform/main_loop_support.hpp"
#include "program/page_script.hpp"
#include "window_close/window_close.hpp"

namespace fs = std::filesystem;
using platform::Json;

namespace {

std::int64_t wall_us() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

[[noreturn]] void give_up(const std::string& why) {
  std::printf("{\"error\":%s}\n", Json(why).dump().c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

using platform::test::spin_until;

// Watches the private-state directory for the ready file on a thread of its
// own and stores the wall-clock time it was first seen in `seen`.
void watch_ready(fs::path dir, std::shared_ptr<std::atomic<std::int64_t>> seen) {
  const int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0 || inotify_add_watch(fd, dir.c_str(), IN_MOVED_TO) < 0) return;
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    const ssize_t length = read(fd, buffer, sizeof buffer);
    const std::int64_t now = wall_us();
    if (length <= 0) return;
    for (ssize_t offset = 0; offset < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      const std::string name = event->len ? event->name : "";
      if (name.rfind("web-ready-desktop-", 0) == 0 && name.size() > 5 &&
          name.compare(name.size() - 5, 5, ".json") == 0) {
        // The change time the rename gave the file, unless it lies after the
        // event was read: this thread may be woken late on a loaded machine.
        std::int64_t appeared = now;
        struct stat info {};
        if (stat((dir / name).c_str(), &info) == 0) {
          const std::int64_t changed =
              static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000 + info.st_ctim.tv_nsec / 1000;
          if (changed > 0 && changed <= now) appeared = changed;
        }
        std::int64_t none = 0;
        seen->compare_exchange_strong(none, appeared);
      }
    }
  }
}

// Whether a child of this process runs the service ("kestrune-web").
bool service_running() {
  const std::string self = std::to_string(getpid());
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_error;
    if (fs::read_symlink(entry.path() / "exe", link_error).filename() != "kestrune-web") continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    std::string ppid;
    rest >> state >> ppid;
    if (ppid == self && state != "Z") return true;
  }
  return false;
}

// Installed before any script of the page runs, so that a connection shown
// while the page boots is seen as well: the wall-clock time at which the
// document first says "connected".
constexpr const char* kObserverScript = R"JS(
(() => {
  let resolve = null;
  const bench = {connectedAt: 0, watchedFrom: Date.now()};
  Object.defineProperty(bench, 'connected', {value: new Promise((r) => { resolve = r; })});
  window.__bench = bench;
  const look = () => {
    const root = document.documentElement;
    if (!bench.connectedAt && root && root.dataset.connection === 'connected') {
      bench.connectedAt = Date.now();
      resolve();
    }
  };
  new MutationObserver(look).observe(document, {subtree: true, attributes: true, attributeFilter: ['data-connection']});
  look();
})();
)JS";

}  // namespace

int main() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home == nullptr || *data_home != '/') give_up("XDG_DATA_HOME must name a directory");
  const fs::path private_state = fs::path(data_home) / "Kestrune" / "state" / "first-trune";
  if (!fs::is_directory(private_state)) give_up("the private-state directory must exist");
  auto ready_seen = std::make_shared<std::atomic<std::int64_t>>(0);
  std::thread(watch_ready, private_state, ready_seen).detach();

  // The records of the program entry, the real dispatcher and grant, the
  // embedded front end; then the setup hook, as the event loop's first
  // iteration runs it.
  auto channel = platform::channel<kestrune::SupervisorCommand>();
  auto exiting = std::make_shared<std::atomic<bool>>(false);
  auto prompt = std::make_shared<kestrune::PromptIdCell>();
  auto window_close = kestrune::new_window_close(channel.first, exiting, prompt);
  platform::AppBuilder builder;
  builder.manage(window_close);
  auto binding = std::make_shared<kestrune::InvokeAppBinding>();
  builder.invoke_handler(kestrune::make_invoke_handler(binding));
  builder.opener();
  builder.args({});
  auto built = builder.build(kestrune::generated_context(kestrune::frontend_asset_table()));
  if (!built) give_up(built.error());
  platform::App app = std::move(built).value();
  auto set_up = kestrune::setup_app(kestrune::SetupCarried{channel.first, std::move(channel.second),
                                                           window_close, exiting, prompt, binding},
                                    app);
  if (!set_up) give_up(set_up.error());
  auto main_window = app.get_window("main");
  if (!main_window) give_up("no main window");
  WebKitWebView* view = std::dynamic_pointer_cast<platform::detail::GtkWebWindow>(main_window)->web_view();

  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  WebKitUserScript* script =
      webkit_user_script_new(kObserverScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  // One call that the page answers when the document shows the connection
  // (or after 40 s), so that nothing polls the page meanwhile.
  const std::string await_connected = R"JS(
    const bench = window.__bench;
    if (!bench) return {missing: true};
    await Promise.race([bench.connected, new Promise((resolve) => setTimeout(resolve, 40000))]);
    return bench;)JS";
  const bool loaded = spin_until(
      [&] { return !webkit_web_view_is_loading(view) && main_window->url().ok(); },
      std::chrono::seconds(20));
  if (!loaded) give_up("the front end did not load");
  const Json state = kestrune::test::run_page_script(view, await_connected, std::chrono::seconds(45));
  if (!state.is_object()) give_up("the page did not answer");
  if (state.contains("error")) give_up("the page did not answer: " + state["error"].dump());
  if (state.value("missing", false)) give_up("the observer script did not run in the page");
  if (state.value("connectedAt", 0.0) <= 0) give_up("the page did not show the connection within 40 s");
  const double connected_ms = state.value("connectedAt", 0.0);
  const std::int64_t ready_us = ready_seen->load();
  if (ready_us == 0) give_up("no ready file seen");
  Json line{{"readyWallUs", ready_us},
            {"connectedWallMs", connected_ms},
            {"readyToPageConnectedMs", connected_ms - static_cast<double>(ready_us) / 1000.0},
            {"watchedFromWallMs", state.value("watchedFrom", 0.0)}};
  std::printf("%s\n", line.dump().c_str());
  std::fflush(stdout);

  // Quit through the window's close, so the service is stopped as on a real
  // quit; the layer's exit needs its run loop, which this program does not
  // run, so it ends itself once the supervisor has seen its service end (the
  // supervisor reaps it, so it leaves the process table).
  // GTK ignores a close of a window that is not realized yet: the window is
  // first shown when the page says it is ready (or by the reveal fallback).
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (!spin_until([&] { return gtk_widget_get_mapped(toplevel) != FALSE; }, std::chrono::seconds(5))) {
    std::_Exit(1);
  }
  gtk_window_close(GTK_WINDOW(toplevel));
  const bool stopped = spin_until([] { return !service_running(); }, std::chrono::seconds(20));
  std::_Exit(stopped ? 0 : 1);
}
