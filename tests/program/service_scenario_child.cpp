#include "service_scenario_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "config/app_configuration.hpp"
#include "ipc/invoke_handler.hpp"
#include "lifecycle/supervisor.hpp"
#include "main/lifecycle_update.hpp"
#include "main/main.hpp"
#include "main/setup_app.hpp"
#include "platform/app.hpp"
#include "platform/gtk_window.hpp"
#include "platform/window_test_support.hpp"
#include "window_close/window_close.hpp"

namespace kestrune::scenario {
namespace {

namespace fs = std::filesystem;
using platform::Json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The page records every "desktop:connection" event it receives; the state
// at any moment comes from desktop_bootstrap_state.
constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><script src=\"listen.js\"></script>"
    "</head><body><button>ok</button></body></html>";
constexpr const char* kListenScript =
    "window.__events = [];\n"
    "window.__listening = window.__KESTRUNE_IPC__.listen('desktop:connection',\n"
    "  (e) => window.__events.push(e.payload)).then(() => true);\n";

constexpr std::string_view kOwnedTitle = "Kestrune";
constexpr std::string_view kExistingTitle = "Kestrune — 已连接现有后台";
constexpr std::string_view kUnverifiedTitle = "Kestrune — 使用版本未匹配的现有后台";
constexpr std::string_view kEndedWindowTitle = "Kestrune — 后台已结束，页面保留";

class Report {
 public:
  explicit Report(const char* path)
      : fd_(path ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1) {}
  // One write per line, so a line is whole even when the process ends next.
  void line(const std::string& text) {
    const std::string whole = text + "\n";
    if (fd_ >= 0) (void)!write(fd_, whole.data(), whole.size());
  }

 private:
  int fd_;
};

struct JsCall {
  std::mutex mutex;
  std::condition_variable done_changed;
  bool done = false;
  std::string json;
};

void on_js_finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<JsCall>> holder(static_cast<std::shared_ptr<JsCall>*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  std::string json;
  if (value && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    json = text;
    g_free(text);
  } else {
    json = Json{{"error", error ? error->message : "no value"}}.dump();
  }
  if (value) g_object_unref(value);
  if (error) g_error_free(error);
  JsCall& call = **holder;
  std::lock_guard lock(call.mutex);
  call.json = std::move(json);
  call.done = true;
  call.done_changed.notify_all();
}

// The parent process id of `pid`, or -1.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  pid_t parent = -1;
  rest >> state >> parent;
  return parent;
}

// Drives the running program from a thread of its own.
class Driver {
 public:
  Driver(platform::App app, Report& report, Clock::time_point started)
      : setup_started(started), app_(std::move(app)), report_(report) {
    std::error_code ec;
    program_dir_ = fs::read_symlink("/proc/self/exe", ec).parent_path();
  }

  // Taken just before the setup ran.
  const Clock::time_point setup_started;
  // When the main window was first seen shown (a watcher from the setup on
  // notes it, for the scenario whose page never reports); 0 until then.
  std::shared_ptr<std::atomic<Clock::rep>> first_shown;

  void fail(const std::string& what) { report_.line("FAIL " + what); }
  void check(bool ok, const std::string& what) {
    if (!ok) fail(what);
  }
  template <class A, class B>
  void check_eq(const A& actual, const B& expected, const std::string& what) {
    if (!(actual == expected)) {
      std::ostringstream text;
      text << what << ": got [" << actual << "], expected [" << expected << "]";
      fail(text.str());
    }
  }
  void note(const std::string& key, const std::string& value) {
    report_.line("NOTE " + key + " " + value);
  }

  std::shared_ptr<platform::Window> main() const {
    return app_.get_window(std::string(kMainWindowLabel));
  }

  // Runs an async function body in the page; what it returns comes back as
  // JSON, a thrown error as {"error": text}.
  Json js(const std::string& body, std::chrono::milliseconds limit = 10s) {
    auto window = std::dynamic_pointer_cast<platform::detail::GtkWebWindow>(main());
    if (!window) return Json{{"error", "no main window"}};
    auto call = std::make_shared<JsCall>();
    const std::string wrapped = "try { return JSON.stringify(await (async () => {" + body +
                                "})() ?? null); } catch (e) { return JSON.stringify({error: String(e)}); }";
    const bool posted = app_.post([window, wrapped, call] {
      webkit_web_view_call_async_javascript_function(window->web_view(), wrapped.c_str(), -1,
                                                     nullptr, nullptr, nullptr, nullptr,
                                                     on_js_finished, new std::shared_ptr<JsCall>(call));
    });
    if (!posted) return Json{{"error", "the loop is gone"}};
    std::unique_lock lock(call->mutex);
    if (!call->done_changed.wait_for(lock, limit, [&] { return call->done; })) {
      return Json{{"error", "timed out"}};
    }
    return Json::parse(call->json, nullptr, false);
  }

  // A command over the page's IPC bridge: {"ok": value} or {"error": text}.
  Json invoke(const std::string& command, const Json& args = Json::object()) {
    return js("return {ok: await window.__KESTRUNE_IPC__.invoke('" + command + "', " + args.dump() +
              ") ?? null};");
  }

  // The connection state the page would read now; null when unreadable.
  Json connection() {
    Json reply = invoke("desktop_bootstrap_state");
    if (!reply.is_object() || !reply.contains("ok")) return Json();
    return reply["ok"].value("connection", Json());
  }

  Json events() {
    Json reply = js("return window.__events;");
    return reply.is_array() ? reply : Json::array();
  }

  std::string title() { return main() ? main()->title().value_or("") : ""; }

  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (done()) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
  }

  // Waits for the page's connection state `state` (and `also`, when given);
  // the state then, or null after a FAIL line.
  Json wait_for_state(const std::string& state, std::chrono::milliseconds limit,
                      const std::function<bool(const Json&)>& also = nullptr) {
    Json seen;
    const bool reached = wait_until(
        [&] {
          seen = connection();
          return seen.is_object() && seen.value("state", "") == state && (!also || also(seen));
        },
        limit);
    if (reached) return seen;
    fail("no \"" + state + "\" state; last: " + seen.dump());
    return Json();
  }

  // Waits until an event of `state` has reached the page; all events then.
  Json wait_for_event(const std::string& state, std::chrono::milliseconds limit) {
    Json all;
    const bool reached = wait_until(
        [&] {
          all = events();
          for (const auto& event : all) {
            if (event.value("state", "") == state) return true;
          }
          return false;
        },
        limit);
    if (!reached) fail("no \"" + state + "\" event; events: " + all.dump());
    return all;
  }

  // The page listens; then, unless `report_ready` is false, it tells the
  // shell it is ready, as the front end does, which reveals the window.
  bool page_ready(bool report_ready = true) {
    const bool ready = wait_until([&] { return js("return await window.__listening;") == Json(true); }, 20s);
    if (!ready) {
      fail("the test page never listened");
      return false;
    }
    if (report_ready) {
      const Json reply = invoke("desktop_app_ready",
                                {{"theme", "light"}, {"themePreference", "system"}, {"uiZoom", 1.0}});
      check(reply.contains("ok"), "desktop_app_ready: " + reply.dump());
    }
    // The services this program starts wait for this file before they get
    // ready, so the page hears of the first connection too.
    if (const char* gate = std::getenv(kReadyGateVariable)) std::ofstream(gate) << "listening\n";
    return true;
  }

  // The services this program has started that still run (or await reaping).
  std::vector<pid_t> own_services() const {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code link_ec;
      const fs::path exe = fs::read_symlink(entry.path() / "exe", link_ec);
      if (link_ec || exe != program_dir_ / "kestrune-web") continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (parent_of(pid) == getpid()) found.push_back(pid);
    }
    return found;
  }

  // The last checks are done: closes the main window as its user would.
  void close_window() {
    report_.line("CHECKED");
    auto window = main();
    if (!window) {
      fail("no main window to close");
      return;
    }
    // Closing a window that was never shown is a different path; the user
    // closes the revealed one.
    if (!wait_until([&] { return window->is_visible().value_or(false); }, 10s)) {
      fail("the main window was never revealed");
    }
    // Taken after the wait for the window, which is no part of the quit.
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        Clock::now().time_since_epoch());
    report_.line("CLOSING " + std::to_string(now.count()));
    if (auto closed = window->close(); !closed.ok()) fail("close: " + closed.error());
  }

 private:
  platform::App app_;
  Report& report_;
  fs::path program_dir_;
};

pid_t existing_pid() {
  const char* text = std::getenv(kExistingPidVariable);
  return text ? static_cast<pid_t>(std::atol(text)) : -1;
}

// Waits for "connected" in `mode` and checks the window's title for it.
Json expect_connected(Driver& d, const std::string& mode, std::string_view title,
                      std::chrono::milliseconds limit = 20s) {
  Json state = d.wait_for_state("connected", limit,
                                [&](const Json& s) { return s.value("mode", "") == mode; });
  if (state.is_null()) return state;
  d.check(state.value("serviceId", "").rfind("svc-", 0) == 0, "service id: " + state.dump());
  d.check(state.value("apiOrigin", "").rfind("http://127.0.0.1:", 0) == 0, "origin: " + state.dump());
  d.check(state.value("token", "").size() == 64, "token length");
  d.check(d.wait_until([&] { return d.title() == title; }, 5s), "title: " + d.title());
  const std::string url = d.main()->url().value_or("");
  d.check(url.rfind("kestrune-app://localhost/", 0) == 0, "the page stays the application's: " + url);
  return state;
}

// ---- Scenarios -----------------------------------------------------------

// The page never reports that it rendered, and an owned service's connection
// reveals nothing: only the reveal fallback shows the window, 1.8 s after the
// setup started it, at its size of 1280 x 800.
void fallback_reveal(Driver& d) {
  auto window = d.main();
  if (!window || !d.first_shown) return d.fail("no main window");
  if (!d.wait_until([&] { return d.first_shown->load() != 0; }, 10s)) {
    return d.fail("the window was never revealed");
  }
  const Clock::time_point shown_at{Clock::duration(d.first_shown->load())};
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(shown_at - d.setup_started);
  d.check(after >= 1800ms, "revealed " + std::to_string(after.count()) + " ms after the setup began");
  d.check(after < 6000ms, "revealed only " + std::to_string(after.count()) + " ms after the setup began");
  const auto size = window->inner_size().value_or(platform::PhysicalSize{});
  d.check_eq(std::to_string(size.width) + " x " + std::to_string(size.height), std::string("1280 x 800"),
             "inner size");
  // Nothing but the fallback could have shown it: the service connected as
  // owned, and no notice was sent.
  Json state = expect_connected(d, "owned", kOwnedTitle);
  if (!state.is_null()) d.note("service", state.value("serviceId", ""));
  for (const auto& event : d.events()) {
    d.check(event.value("state", "") == "connected", "an event that reveals: " + event.dump());
  }
  d.close_window();
}

// An owned service connects; the page learns it through its event; a close
// quits through the whole hand-off.
void connect(Driver& d) {
  Json state = expect_connected(d, "owned", kOwnedTitle);
  if (state.is_null()) return d.close_window();
  d.note("service", state.value("serviceId", ""));
  const Json events = d.wait_for_event("connected", 10s);
  d.check(!events.empty() && events.back() == state, "the last event is the state: " + events.dump());
  d.check_eq(d.own_services().size(), std::size_t{1}, "owned services");
  d.close_window();
}

// Every owned service crashes 1.5 s after it is ready: two recoveries, each
// with a new service and ready file, then the budget is spent.
void crashes(Driver& d) {
  Json first = expect_connected(d, "owned", kOwnedTitle);
  if (first.is_null()) return d.close_window();
  const Json events = d.wait_for_event("ended", 40s);
  std::vector<std::string> states;
  for (const auto& event : events) states.push_back(event.value("state", ""));
  const std::vector<std::string> expected{"connected", "recovering", "connected", "recovering",
                                          "connected", "error",      "ended"};
  d.check(states == expected, "event states: " + events.dump());
  if (states == expected) {
    // The state read above is one of the three connections (on a slow
    // machine the first may have passed before it was read).
    d.check(first == events[0] || first == events[2] || first == events[4],
            "the state read is a connection's event: " + first.dump());
    const Json* e = &events[1];
    const std::string a = events[0].value("serviceId", "");
    const std::string b = e[1].value("serviceId", "");
    const std::string c = e[3].value("serviceId", "");
    d.check_eq(e[0].value("previousServiceId", ""), a, "first recovery names the crashed service");
    d.check_eq(e[0].value("title", ""), std::string(kTitleRecovering), "recovering title");
    d.check_eq(e[0].value("message", ""), std::string(kRecovering), "recovering message");
    d.check(b != a && c != b && c != a, "three services: " + events.dump());
    d.check_eq(e[1].value("mode", ""), std::string("owned"), "reconnected mode");
    d.check_eq(e[2].value("previousServiceId", ""), b, "second recovery names the second service");
    d.check_eq(e[4].value("message", ""), std::string(kRecoveryExhausted), "exhausted notice");
    d.check_eq(e[5].value("serviceId", ""), c, "ended service");
    d.check_eq(e[5].value("code", ""), std::string("1"), "ended code");
    d.check_eq(e[5].value("message", ""), std::string(kRecoveryExhausted), "ended message");
    d.check_eq(e[5].value("title", ""), std::string(kEndedTitle), "ended title");
    d.note("services", a + "," + b + "," + c);
  }
  d.check(d.wait_until([&] { return d.title() == kEndedWindowTitle; }, 5s), "title: " + d.title());
  d.check_eq(d.connection().value("state", ""), std::string("ended"), "state after the end");
  d.check(d.own_services().empty(), "no service runs after the end");
  d.close_window();
}

// The owned service ends cleanly by itself: ended with code 0, nothing
// restarted, and the program keeps running until a close quits it at once.
void clean_end(Driver& d) {
  Json state = expect_connected(d, "owned", kOwnedTitle);
  if (state.is_null()) return d.close_window();
  const auto services = d.own_services();
  d.check_eq(services.size(), std::size_t{1}, "owned services");
  for (pid_t pid : services) kill(pid, SIGTERM);
  Json ended = d.wait_for_state("ended", 10s);
  d.check_eq(ended.value("code", ""), std::string("0"), "ended code");
  d.check_eq(ended.value("serviceId", ""), state.value("serviceId", ""), "ended service");
  d.check_eq(ended.value("message", ""), std::string(kEndedCleanMessage), "ended message");
  d.check(d.wait_until([&] { return d.title() == kEndedWindowTitle; }, 5s), "title: " + d.title());
  // Still running, with nothing started again.
  std::this_thread::sleep_for(500ms);
  d.check_eq(d.connection().value("state", ""), std::string("ended"), "state stays");
  d.check(d.own_services().empty(), "nothing restarted");
  d.close_window();
}

// A connected owned service; the parent judges what the quit left behind.
void connect_then_close(Driver& d) {
  Json state = expect_connected(d, "owned", kOwnedTitle);
  if (!state.is_null()) d.note("service", state.value("serviceId", ""));
  d.close_window();
}

// The window is closed while the service is still getting ready.
void quit_while_starting(Driver& d) {
  if (!d.wait_until([&] { return d.own_services().size() == 1; }, 10s)) d.fail("no service started");
  Json state = d.connection();
  d.check_eq(state.value("state", ""), std::string("connecting"), "state while starting");
  d.close_window();
}

// A service that ended before it was ready: the message names its exit code
// (`code`, "未知" for a signal), and the page keeps it until the user quits.
void expect_start_failure(Driver& d, const std::string& code) {
  Json state = d.wait_for_state("error", 20s);
  d.check_eq(state.value("message", ""),
             "本地服务在就绪前结束（退出码 " + code + "）；工作区可能由其他启动器持有，或私有目录无法打开。",
             "message");
  d.check_eq(state.value("title", ""), std::string(kTitleCannotOpen), "title");
  d.check_eq(d.title(), std::string(kOwnedTitle), "window title without a session");
  std::this_thread::sleep_for(500ms);
  d.check_eq(d.connection().value("state", ""), std::string("error"), "state stays");
  d.check(d.own_services().empty(), "the failed service was reaped");
  d.close_window();
}

// The service ends with code 3 before it is ready.
void early_exit(Driver& d) { expect_start_failure(d, "3"); }

// The service (which never gets ready here) is killed by a signal: no code
// to name.
void killed_before_ready(Driver& d) {
  std::vector<pid_t> services;
  if (!d.wait_until([&] { return (services = d.own_services()).size() == 1; }, 10s)) {
    d.fail("no service started");
    return d.close_window();
  }
  d.check_eq(d.connection().value("state", ""), std::string("connecting"), "state while starting");
  kill(services.front(), SIGKILL);
  expect_start_failure(d, "未知");
}

// A service of the same build already runs: attached, nothing spawned.
void existing_same(Driver& d) {
  Json state = expect_connected(d, "existing", kExistingTitle);
  if (!state.is_null()) d.note("service", state.value("serviceId", ""));
  d.check(d.own_services().empty(), "nothing spawned");
  d.close_window();
}

// Another build: the page is asked and answers "use it".
void existing_use(Driver& d) {
  Json asked = d.wait_for_state("installation_check", 20s);
  if (asked.is_null()) return d.close_window();
  d.check_eq(asked.value("matched", ""), std::string("different"), "matched");
  d.check_eq(asked.value("promptId", "").size(), std::size_t{32}, "prompt id");
  d.check(d.wait_until([&] { return d.title() == "Kestrune — 后台版本需要核对"; }, 5s),
          "title: " + d.title());
  Json reply = d.invoke("desktop_choose_existing_service",
                        {{"promptId", asked.value("promptId", "")}, {"useExisting", true}});
  d.check(reply.contains("ok"), "choice: " + reply.dump());
  Json state = expect_connected(d, "existing_unverified", kUnverifiedTitle);
  if (!state.is_null()) d.note("service", state.value("serviceId", ""));
  d.check(d.own_services().empty(), "nothing spawned");
  d.close_window();
}

// A service that predates the desktop page (no build endpoint), asked as
// unverifiable and used: the window shows the service's own page, opened
// with its token. False after a FAIL line.
bool show_legacy_page(Driver& d) {
  Json asked = d.wait_for_state("installation_check", 20s);
  if (asked.is_null()) return false;
  d.check_eq(asked.value("matched", ""), std::string("unverified"), "matched");
  Json reply = d.invoke("desktop_choose_existing_service",
                        {{"promptId", asked.value("promptId", "")}, {"useExisting", true}});
  d.check(reply.contains("ok"), "choice: " + reply.dump());
  std::string url;
  d.check(d.wait_until(
              [&] {
                url = d.main()->url().value_or("");
                return url.rfind("http://127.0.0.1:", 0) == 0;
              },
              10s),
          "the service's page was not shown: " + url);
  d.check(url.find("#token=") != std::string::npos, "the page is opened with its token");
  d.check(d.wait_until([&] { return d.title() == kUnverifiedTitle; }, 5s), "title: " + d.title());
  const bool loaded =
      d.wait_until([&] { return d.js("return document.readyState;") == Json("complete"); }, 10s);
  d.check(loaded, "the service's page did not load");
  return loaded;
}

// The service's own page gets no commands of the shell.
void existing_legacy(Driver& d) {
  if (!show_legacy_page(d)) return d.close_window();
  Json reply;
  // The page has the bridge object, and its calls reach the shell (they need
  // no preflight), but neither an answer nor an effect comes of them.
  reply = d.invoke("desktop_bootstrap_state");
  d.check(!reply.contains("ok"), "a command from the service's page: " + reply.dump());
  const fs::path appearance = fs::path(std::getenv(kPrivateStateVariable)) / "desktop-appearance.json";
  const auto read_appearance = [&] {
    std::ifstream in(appearance);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string saved = read_appearance();
  reply = d.invoke("desktop_set_appearance", {{"preference", "dark"}, {"resolved", "dark"}, {"uiZoom", 1.5}});
  d.check(!reply.contains("ok"), "a command from the service's page: " + reply.dump());
  std::this_thread::sleep_for(300ms);
  d.check_eq(read_appearance(), saved, "the appearance the service's page asked for");
  d.check(d.own_services().empty(), "nothing spawned");
  d.close_window();
}

// The service's own page, open for a few seconds as its user would have it
// (the engine stores what it keeps of a page a moment after the load), then
// closed.
void existing_legacy_kept_open(Driver& d) {
  if (show_legacy_page(d)) std::this_thread::sleep_for(3s);
  d.close_window();
}

// Another build, and the user closes the window instead of answering: the
// question ends with the program, and the service is left as it was.
void existing_close_while_asked(Driver& d) {
  (void)d.wait_for_state("installation_check", 20s);
  d.check(d.own_services().empty(), "nothing spawned");
  d.close_window();
}

// Another build, declined: asked again with a new prompt id, the old one no
// longer counts; declined again once the service has gone, the program
// starts its own.
void existing_decline(Driver& d) {
  Json first = d.wait_for_state("installation_check", 20s);
  if (first.is_null()) return d.close_window();
  const std::string first_id = first.value("promptId", "");
  Json reply = d.invoke("desktop_choose_existing_service", {{"promptId", first_id}, {"useExisting", false}});
  d.check(reply.contains("ok"), "decline: " + reply.dump());
  Json second = d.wait_for_state("installation_check", 10s, [&](const Json& s) {
    return s.value("promptId", "") != first_id;
  });
  if (second.is_null()) return d.close_window();
  const std::string second_id = second.value("promptId", "");
  reply = d.invoke("desktop_choose_existing_service", {{"promptId", first_id}, {"useExisting", true}});
  d.check(reply.contains("error"), "the first prompt id no longer counts: " + reply.dump());

  // The existing service goes away; the next "no" finds nothing to ask about.
  kill(existing_pid(), SIGTERM);
  const fs::path anchor = fs::path(std::getenv(kPrivateStateVariable)) / "web-service.json";
  d.check(d.wait_until([&] { return !fs::exists(anchor); }, 10s), "the anchor stayed");
  reply = d.invoke("desktop_choose_existing_service", {{"promptId", second_id}, {"useExisting", false}});
  d.check(reply.contains("ok"), "second decline: " + reply.dump());
  Json own = expect_connected(d, "owned", kOwnedTitle);
  if (!own.is_null()) d.note("service", own.value("serviceId", ""));
  d.check_eq(d.own_services().size(), std::size_t{1}, "own service started");
  d.close_window();
}

// The anchor names a service that was killed: the program starts its own.
void stale_anchor(Driver& d) {
  Json state = expect_connected(d, "owned", kOwnedTitle);
  if (!state.is_null()) d.note("service", state.value("serviceId", ""));
  d.close_window();
}

// The attached service ends by itself: its journal says the listener closed,
// so it ended normally.
void existing_ends(Driver& d) {
  Json state = expect_connected(d, "existing", kExistingTitle);
  if (state.is_null()) return d.close_window();
  kill(existing_pid(), SIGTERM);
  Json ended = d.wait_for_state("ended", 10s);
  d.check_eq(ended.value("code", ""), std::string("0"), "ended code");
  d.check_eq(ended.value("serviceId", ""), state.value("serviceId", ""), "ended service");
  d.check_eq(ended.value("message", ""), std::string(kEndedCleanMessage), "ended message");
  d.check(d.wait_until([&] { return d.title() == kEndedWindowTitle; }, 5s), "title: " + d.title());
  d.check(d.own_services().empty(), "nothing spawned");
  d.close_window();
}

// The attached service is killed: told once, at the third missed probe; the
// program neither restarts nor replaces it.
void existing_killed(Driver& d) {
  Json state = expect_connected(d, "existing", kExistingTitle);
  if (state.is_null()) return d.close_window();
  const auto killed_at = Clock::now();
  kill(existing_pid(), SIGKILL);
  Json lost = d.wait_for_state("error", 10s);
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed_at);
  d.check_eq(lost.value("message", ""), std::string(kExistingLost), "message");
  d.check(d.wait_until([&] { return d.title() == "Kestrune — 暂时无法打开工作台"; }, 5s),
          "title: " + d.title());
  // Three probes at a quarter of 2 s each: not before the third.
  d.check(after >= 1000ms, "told after " + std::to_string(after.count()) + " ms");
  // Further misses say nothing more.
  std::this_thread::sleep_for(1500ms);
  const Json events = d.events();
  int errors = 0;
  for (const auto& event : events) errors += event.value("state", "") == "error" ? 1 : 0;
  d.check_eq(errors, 1, "the loss is told once: " + events.dump());
  d.check(d.own_services().empty(), "nothing spawned");
  d.close_window();
}

const std::map<std::string, std::function<void(Driver&)>>& scenarios() {
  static const std::map<std::string, std::function<void(Driver&)>> table{
      {"connect", connect},
      {"fallback_reveal", fallback_reveal},
      {"crashes", crashes},
      {"clean_end", clean_end},
      {"connect_then_close", connect_then_close},
      {"quit_while_starting", quit_while_starting},
      {"early_exit", early_exit},
      {"killed_before_ready", killed_before_ready},
      {"existing_same", existing_same},
      {"existing_use", existing_use},
      {"existing_legacy", existing_legacy},
      {"existing_legacy_kept_open", existing_legacy_kept_open},
      {"existing_close_while_asked", existing_close_while_asked},
      {"existing_decline", existing_decline},
      {"stale_anchor", stale_anchor},
      {"existing_ends", existing_ends},
      {"existing_killed", existing_killed},
  };
  return table;
}

}  // namespace

int run_child(const std::string& name, double time_scale, std::vector<std::string> program_args) {
  auto found = scenarios().find(name);
  if (found == scenarios().end()) return 2;
  const std::function<void(Driver&)> scenario = found->second;

  // What the program entry makes, with the test page in place of the front end.
  auto channel = platform::channel<SupervisorCommand>();
  CommandSender command_tx = std::move(channel.first);
  auto exiting = std::make_shared<std::atomic<bool>>(false);
  auto prompt = std::make_shared<PromptIdCell>();
  auto window_close = new_window_close(command_tx, exiting, prompt);
  platform::AppBuilder builder;
  builder.manage(window_close);
  // The supervisor's waits, shortened where the scenario says so.
  builder.manage(std::make_shared<SupervisorTiming>(SupervisorTiming{time_scale}));
  auto binding = std::make_shared<InvokeAppBinding>();
  builder.invoke_handler(make_invoke_handler(binding));
  builder.opener();
  builder.args(std::move(program_args));
  auto carried = std::make_shared<SetupCarried>(
      SetupCarried{command_tx, std::move(channel.second), window_close, exiting, prompt, binding});
  auto report = std::make_shared<Report>(std::getenv(kReportVariable));
  // Only this scenario's page keeps quiet, so that nothing but the fallback
  // reveals the window.
  const bool report_ready = name != "fallback_reveal";
  builder.setup([carried, report, scenario, report_ready](platform::App& app) -> platform::Result<void> {
    const Clock::time_point setup_started = Clock::now();
    auto set_up = setup_app(std::move(*carried), app);
    if (!set_up) return set_up;
    auto first_shown = std::make_shared<std::atomic<Clock::rep>>(0);
    if (!report_ready) {
      // Asks from the start, so that a reveal before its time is seen as one.
      std::thread([app, first_shown] {
        const auto give_up = Clock::now() + 15s;
        while (Clock::now() < give_up) {
          auto window = app.get_window(std::string(kMainWindowLabel));
          const bool visible = window && window->is_visible().value_or(false);
          // Taken after the answer: the window was shown no later than this.
          if (visible) {
            first_shown->store(Clock::now().time_since_epoch().count());
            return;
          }
          std::this_thread::sleep_for(20ms);
        }
      }).detach();
    }
    std::thread([app, report, scenario, report_ready, setup_started, first_shown] {
      Driver driver(app, *report, setup_started);
      driver.first_shown = first_shown;
      if (driver.page_ready(report_ready)) {
        scenario(driver);
      } else {
        driver.close_window();
      }
    }).detach();
    return set_up;
  });

  platform::AppContext context = generated_context(frontend_asset_table());
  context.assets = std::make_shared<platform::test::MapAssets>(
      std::map<std::string, std::string>{{"/index.html", kPage}, {"/listen.js", kListenScript}});
  auto app = builder.build(std::move(context));
  if (!app.ok()) {
    report->line("FAIL the application could not be built: " + app.error());
    return 3;
  }
  app.value().run([window_close, keep_sender = std::move(command_tx)](
                      platform::App& running, const platform::RunEvent& event) {
    on_run_event(window_close, running, event);
  });
}

}  // namespace kestrune::scenario
