// A drop of files that lie outside the workspace, through the program's real
// drop path, against the same bytes posted to the same stand-in by libcurl
// alone. One run per process; drop.sh alternates the two and prints medians.
//
//   kestrune-bench-drop program  FILE...   the program's drop path
//   kestrune-bench-drop baseline FILE...   libcurl in process, no shell
//
// Both run from an installation: the stand-in "kestrune-web", its companion
// and web/ beside this executable, so that the program's own supervisor finds,
// starts and connects to the service the way the installed program does.
// Everything the run writes goes under $HOME and $XDG_DATA_HOME, which
// drop.sh points into a fresh temporary root.
//
// program: the program entry's records, the real dispatcher and grant and
// `setup_app` itself, with a small page of its own in place of the front end
// (what the front end draws on a drop is not the drop path's cost). Once the
// supervisor reports the service connected, the page registers its listener
// and sets its drop context (the service's project and workspace, files
// accepted). Then a Drop event with the files goes to `on_drag_drop_event`
// on the GUI thread, with the drop state and the application's emitter, as
// the window-event handler hands it on. The time runs from just before that
// call to the arrival of the page's report: its listener for
// "desktop:drop-files" calls the bench's own command with the payload, so
// the event has crossed to the page and one IPC request has come back.
//
// baseline: the same service started by this program with the command line
// the supervisor uses, its ready file read for the address and token, then
// for each file what a plain `curl --data-binary @FILE` does: the file read
// whole, one fresh client and connection, the shell's headers
// (Authorization, an empty Expect, Content-Type application/octet-stream).
// libcurl is initialised before the clock starts, as the shell's is by its
// supervisor's first request.
//
// Memory, in both: VmHWM of this process. The high-water mark is reset
// (/proc/self/clear_refs, "5") once the process is at rest, read after one
// more second of rest (the resting peak) and again when the batch has ended
// (the batch's peak). A thread also samples VmRSS every millisecond during
// the batch, which tells one file held at a time from all of them.
//
// Prints one JSON line; exits 1 with {"error": ...} when the run could not be
// measured (no display, no connection, a file not uploaded intact).
#include <curl/curl.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "config/app_configuration.hpp"
#include "drag_drop/drag_drop.hpp"
#include "ipc/invoke_handler.hpp"
#include "launch_options/launch_options.hpp"
#include "platform/channel.hpp"
#include "main/setup_app.hpp"
#include "platform/app.hpp"
#include "platform/gtk_window.hpp"
#include "platform/main_loop_support.hpp"
#include "program/page_script.hpp"
#include "shell_state/shell_state.hpp"
#include "window_close/window_close.hpp"

namespace fs = std::filesystem;
using platform::Json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

extern "C" char** environ;

namespace {

constexpr std::chrono::seconds kBatchLimit{120};

[[noreturn]] void give_up(const std::string& why) {
  std::printf("%s\n", Json{{"error", why}}.dump().c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS"); -1 when unreadable.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// Lowers the high-water mark to the current resident size; false when the
// kernel does not allow it (the peaks are then the process's whole life's).
bool reset_peak() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
}

// The largest VmRSS seen while it runs, read every millisecond.
class RssSampler {
 public:
  RssSampler() : thread_([this] { run(); }) {}
  ~RssSampler() { stop(); }
  RssSampler(const RssSampler&) = delete;
  RssSampler& operator=(const RssSampler&) = delete;
  long stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return max_kib_.load();
  }

 private:
  void run() {
    while (!stop_.load()) {
      max_kib_.store(std::max(max_kib_.load(), status_kib("VmRSS")));
      std::this_thread::sleep_for(1ms);
    }
    max_kib_.store(std::max(max_kib_.load(), status_kib("VmRSS")));
  }
  std::atomic<bool> stop_{false};
  std::atomic<long> max_kib_{0};
  std::thread thread_;
};

struct Memory {
  bool peak_reset = false;
  long rest_hwm_kib = 0;
  long rest_rss_kib = 0;
  long batch_hwm_kib = 0;
  long batch_rss_max_kib = 0;
};

Json memory_json(const Memory& m) {
  return Json{{"peakReset", m.peak_reset},
              {"restPeakMiB", mib(m.rest_hwm_kib)},
              {"batchPeakMiB", mib(m.batch_hwm_kib)},
              {"peakGrowthMiB", mib(m.batch_hwm_kib - m.rest_hwm_kib)},
              {"restRssMiB", mib(m.rest_rss_kib)},
              {"batchRssMaxMiB", mib(m.batch_rss_max_kib)},
              {"rssRiseMiB", mib(m.batch_rss_max_kib - m.rest_rss_kib)}};
}

// The whole file in one buffer of its size (one byte more, so that its end is
// seen without growing it), read in large pieces, as curl reads a
// --data-binary @FILE.
std::optional<std::string> read_whole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  std::error_code error;
  const auto size = fs::file_size(path, error);
  bytes.resize(error ? 1 : static_cast<std::size_t>(size) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) bytes.resize(bytes.size() + 65536);
    const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(fd);
      if (got < 0) return std::nullopt;
      bytes.resize(filled);
      return bytes;
    }
    filled += static_cast<std::size_t>(got);
  }
}

// Every uploaded file holds exactly the bytes of the file it came from.
void check_uploads(const std::vector<fs::path>& files, const std::vector<std::string>& stored) {
  if (stored.size() != files.size()) {
    give_up(std::to_string(stored.size()) + " of " + std::to_string(files.size()) +
            " files uploaded");
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto sent = read_whole(files[i]);
    const auto kept = read_whole(stored[i]);
    if (!sent || !kept || *sent != *kept) give_up("the upload of " + files[i].string() + " differs");
  }
}

std::uintmax_t total_bytes(const std::vector<fs::path>& files) {
  std::uintmax_t bytes = 0;
  for (const auto& file : files) bytes += fs::file_size(file);
  return bytes;
}

fs::path executable_dir() {
  std::error_code error;
  const fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error) give_up("the running executable is unknown");
  return exe.parent_path();
}

// ---------------------------------------------------------------- program --

// The bench's page: the IPC bridge is injected by the layer; the bench adds
// its listener through scripts run in the view.
constexpr const char* kBenchPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>drop bench</title></head>"
    "<body>drop bench</body></html>";

class PageAssets final : public platform::AssetProvider {
 public:
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override {
    if (key != "/index.html") return std::nullopt;
    const std::string_view page = kBenchPage;
    return std::vector<std::uint8_t>(page.begin(), page.end());
  }
  void iterate(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& visit)
      const override {
    const std::string_view page = kBenchPage;
    visit("/index.html", std::span(reinterpret_cast<const std::uint8_t*>(page.data()), page.size()));
  }
  std::vector<std::string_view> script_hashes(std::string_view) const override { return {}; }
};

using platform::test::spin_for;
using platform::test::spin_until;

// What the page's scripts give back; {"error": text} when they threw or did
// not answer within 10 s.
Json run_script(WebKitWebView* view, const std::string& body) {
  return kestrune::test::run_page_script(view, body, 10s);
}
Json invoke(WebKitWebView* view, const std::string& command, const Json& args = Json::object()) {
  return kestrune::test::invoke_in_page(view, command, args, 10s);
}

// What the page reported; set by the bench's command on the GUI thread.
struct PageReport {
  bool arrived = false;
  Clock::time_point at;
  Json payload;
};

int run_program(const std::vector<fs::path>& files) {
  // The records of the program entry, as in main(): the supervisor's channel,
  // the exiting flag, the close coordinator, the one dispatcher.
  auto channel = platform::channel<kestrune::SupervisorCommand>();
  auto exiting = std::make_shared<std::atomic<bool>>(false);
  auto prompt = std::make_shared<kestrune::PromptIdCell>();
  auto window_close = kestrune::new_window_close(channel.first, exiting, prompt);
  auto binding = std::make_shared<kestrune::InvokeAppBinding>();
  platform::InvokeHandler dispatcher = kestrune::make_invoke_handler(binding);

  auto report = std::make_shared<PageReport>();
  platform::AppBuilder builder;
  builder.manage(window_close);
  // The bench's one command in front of the real dispatcher.
  builder.invoke_handler([dispatcher, report](platform::IpcCall call) {
    if (call.command != "bench_drop_report") return dispatcher(std::move(call));
    const auto arrived = Clock::now();
    if (!report->arrived) {
      report->arrived = true;
      report->at = arrived;
      if (const auto* args = std::get_if<Json>(&call.payload); args && args->is_object()) {
        report->payload = args->value("payload", Json());
      }
    }
    call.resolver->resolve(Json(nullptr));
    return true;
  });
  builder.opener();
  builder.args({});
  platform::AppContext context = kestrune::generated_context(kestrune::frontend_asset_table());
  context.assets = std::make_shared<PageAssets>();
  auto built = builder.build(std::move(context));
  if (!built) give_up(built.error());
  platform::App app = std::move(built).value();
  auto set_up = kestrune::setup_app(
      kestrune::SetupCarried{channel.first, std::move(channel.second), window_close, exiting,
                             prompt, binding},
      app);
  if (!set_up) give_up(set_up.error());
  std::shared_ptr<platform::Window> main_window = app.get_window("main");
  if (!main_window) give_up("no main window");
  WebKitWebView* view =
      std::dynamic_pointer_cast<platform::detail::GtkWebWindow>(main_window)->web_view();

  if (!spin_until([&] { return !webkit_web_view_is_loading(view) && main_window->url().ok(); },
                  20s) ||
      run_script(view, "return typeof window.__KESTRUNE_IPC__;") != Json("object")) {
    give_up("the page did not load");
  }
  // The program's supervisor starts the stand-in beside this executable.
  // Only the state's name and message are ever shown: a connected state
  // carries the service's token.
  Json state;
  const auto shown = [&state] {
    if (!state.is_object()) return std::string("no answer");
    const Json connection = state.value("/ok/connection"_json_pointer, Json());
    if (!connection.is_object()) return state.value("error", Json("no answer")).dump();
    return connection.value("state", "") + ": " + connection.value("message", "");
  };
  if (!spin_until(
          [&] {
            state = invoke(view, "desktop_bootstrap_state");
            const Json name = state.value("/ok/connection/state"_json_pointer, Json());
            if (name == "error") give_up("the service: " + shown());
            return name == "connected";
          },
          40s)) {
    give_up("the service did not connect: " + shown());
  }
  if (state.value("/ok/capabilities/drop"_json_pointer, Json()) != true) give_up("drops are off");

  const auto shell = app.state<kestrune::ShellAppState>();
  const auto options = app.state<kestrune::LaunchOptions>();
  if (!shell || !shell->drop_state || !options) give_up("the shell's state is missing");
  for (const auto& file : files) {
    if (fs::weakly_canonical(file).string().rfind(options->workspace.string() + "/", 0) == 0) {
      give_up("the files must lie outside the workspace");
    }
  }

  const Json listening = run_script(
      view,
      "await window.__KESTRUNE_IPC__.listen('desktop:drop-files', (e) =>"
      "  window.__KESTRUNE_IPC__.invoke('bench_drop_report', {payload: e.payload}));"
      "return true;");
  if (listening != Json(true)) give_up("no listener: " + listening.dump());
  const Json context_set = invoke(
      view, "desktop_set_drop_context",
      {{"context",
        {{"projectId", options->project},
         {"workspace", options->workspace.string()},
         {"canAttachFiles", true}}}});
  if (!context_set.contains("ok")) give_up("no drop context: " + context_set.dump());

  // Files are dropped on a window the user sees.
  if (!main_window->show().ok() ||
      !spin_until([&] { return main_window->is_visible().value_or(false); }, 10s)) {
    give_up("the main window was not shown");
  }

  // At rest: the page idle, the service connected.
  Memory memory;
  spin_for(1000ms);
  memory.peak_reset = reset_peak();
  spin_for(1000ms);
  memory.rest_hwm_kib = status_kib("VmHWM");
  memory.rest_rss_kib = status_kib("VmRSS");

  const std::uintmax_t bytes = total_bytes(files);
  std::optional<RssSampler> sampler;
  sampler.emplace();
  // The application's own emitter; the bench only notes when the worker
  // hands it the batch's outcome, to tell the uploads from the delivery.
  auto emitted_ns = std::make_shared<std::atomic<std::int64_t>>(0);
  kestrune::DropEmitter emit = [app_emit = kestrune::app_drop_emitter(app), emitted_ns](
                                   const std::string& event, const Json& payload) {
    if (event == kestrune::kDropFilesEvent) {
      emitted_ns->store(Clock::now().time_since_epoch() / std::chrono::nanoseconds(1));
    }
    app_emit(event, payload);
  };
  const auto dropped = Clock::now();
  kestrune::on_drag_drop_event(
      *shell->drop_state, kestrune::DropWindow{main_window, std::move(emit)},
      platform::window_event::DragDrop{platform::window_event::DragDrop::Kind::Drop, files, {}});
  const bool reported = spin_until([&] { return report->arrived; }, kBatchLimit);
  memory.batch_rss_max_kib = sampler->stop();
  memory.batch_hwm_kib = status_kib("VmHWM");
  if (!reported) give_up("the page heard nothing within " + std::to_string(kBatchLimit.count()) + " s");

  const Json& payload = report->payload;
  const Json uploaded = payload.is_object() ? payload.value("uploaded", Json()) : Json();
  if (!uploaded.is_array() || payload.value("errors", Json()) != Json::array() ||
      payload.value("workspaceFiles", Json()) != Json::array()) {
    give_up("the drop failed: " + payload.dump());
  }
  std::vector<std::string> stored;
  for (const Json& path : uploaded) {
    if (!path.is_string()) give_up("the drop failed: " + payload.dump());
    stored.push_back(path.get<std::string>());
  }
  check_uploads(files, stored);

  const double total_ms = ms_between(dropped, report->at);
  const Clock::time_point emitted{std::chrono::nanoseconds(emitted_ns->load())};
  Json line{{"mode", "program"},
            {"files", files.size()},
            {"bytes", bytes},
            {"totalMs", total_ms},
            {"dropToEmitMs", ms_between(dropped, emitted)},
            {"emitToPageMs", ms_between(emitted, report->at)},
            {"mibPerS", static_cast<double>(bytes) / (1024.0 * 1024.0) / (total_ms / 1000.0)}};
  line.update(memory_json(memory));
  std::printf("%s\n", line.dump().c_str());
  std::fflush(stdout);
  // The service ends when its standard input, this process's pipe, closes.
  std::_Exit(0);
}

// --------------------------------------------------------------- baseline --

// The stand-in started as the supervisor starts it, with a pipe for its
// standard input (closing it asks the service to end).
class Service {
 public:
  Service(const fs::path& exe, const fs::path& web_dir, const fs::path& root) {
    workspace_ = root / "workspace";
    const fs::path state = root / "state";
    const fs::path agents = root / "agent-config";
    for (const auto& dir : {workspace_, state, agents}) fs::create_directories(dir);
    ready_ = state / "web-ready-desktop-bench.json";
    const std::vector<std::string> args = {exe.string(),
                                           "--workspace", workspace_.string(),
                                           "--private-state", state.string(),
                                           "--project", project_,
                                           "--web-dir", web_dir.string(),
                                           "--port", "0",
                                           "--ready-file", ready_.string(),
                                           "--parent-stdin",
                                           "--agent-config-root", agents.string()};
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) give_up("no pipe");
    stdin_fd_ = pipe_fds[1];
    const std::string log = (root / "service.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int spawned = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[0]);
    if (spawned != 0) give_up("the stand-in could not be started");
  }
  ~Service() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    if (pid_ <= 0) return;
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The origin and token of the ready file, once it is there (15 s at most).
  void wait_ready() {
    const auto deadline = Clock::now() + 15s;
    while (Clock::now() < deadline) {
      if (const auto text = read_whole(ready_)) {
        const Json record = Json::parse(*text, nullptr, false);
        const std::string url = record.is_object() ? record.value("url", "") : "";
        const auto hash = url.find("/#token=");
        if (hash != std::string::npos) {
          origin_ = url.substr(0, hash);
          token_ = url.substr(hash + 8);
          return;
        }
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        give_up("the stand-in ended before it was ready");
      }
      std::this_thread::sleep_for(10ms);
    }
    give_up("the stand-in was not ready within 15 s");
  }

  const std::string& origin() const { return origin_; }
  const std::string& token() const { return token_; }
  const std::string& project() const { return project_; }

 private:
  std::string project_ = "first-trune";
  fs::path workspace_;
  fs::path ready_;
  std::string origin_;
  std::string token_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
};

std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// One file as `curl --data-binary @FILE` posts it; the stored path, or why not.
std::string post_file(const Service& service, const fs::path& file, bool& ok) {
  ok = false;
  const auto bytes = read_whole(file);
  if (!bytes || bytes->empty()) return "unreadable: " + file.string();
  CURL* h = curl_easy_init();
  if (h == nullptr) return "no client";
  char* name = curl_easy_escape(h, file.filename().c_str(), 0);
  if (name == nullptr) {
    curl_easy_cleanup(h);
    return "no name";
  }
  const std::string url =
      service.origin() + "/api/v1/projects/" + service.project() + "/attachments?name=" + name;
  curl_free(name);
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Authorization: Bearer " + service.token()).c_str());
  headers = curl_slist_append(headers, "Expect:");
  headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, bytes->data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->size()));
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &keep_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  const CURLcode result = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (result != CURLE_OK || status != 200) {
    return "the upload failed (" + std::to_string(static_cast<int>(result)) + ", status " +
           std::to_string(status) + ")";
  }
  const Json reply = Json::parse(body, nullptr, false);
  if (!reply.is_object() || !reply.contains("path") || !reply["path"].is_string()) {
    return "no path in the answer";
  }
  ok = true;
  return reply["path"].get<std::string>();
}

int run_baseline(const std::vector<fs::path>& files) {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home == nullptr || *data_home != '/') give_up("XDG_DATA_HOME must name a directory");
  const fs::path here = executable_dir();
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) give_up("libcurl did not start");
  Service service(here / "kestrune-web", here / "web", fs::path(data_home) / "baseline");
  service.wait_ready();

  Memory memory;
  std::this_thread::sleep_for(1000ms);
  memory.peak_reset = reset_peak();
  std::this_thread::sleep_for(1000ms);
  memory.rest_hwm_kib = status_kib("VmHWM");
  memory.rest_rss_kib = status_kib("VmRSS");

  const std::uintmax_t bytes = total_bytes(files);
  std::vector<std::string> stored;
  std::optional<RssSampler> sampler;
  sampler.emplace();
  const auto started = Clock::now();
  for (const auto& file : files) {
    bool ok = false;
    std::string path = post_file(service, file, ok);
    if (!ok) give_up(path);
    stored.push_back(std::move(path));
  }
  const auto ended = Clock::now();
  memory.batch_rss_max_kib = sampler->stop();
  memory.batch_hwm_kib = status_kib("VmHWM");
  check_uploads(files, stored);

  const double total_ms = ms_between(started, ended);
  Json line{{"mode", "baseline"},
            {"files", files.size()},
            {"bytes", bytes},
            {"totalMs", total_ms},
            {"mibPerS", static_cast<double>(bytes) / (1024.0 * 1024.0) / (total_ms / 1000.0)}};
  line.update(memory_json(memory));
  std::printf("%s\n", line.dump().c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // as the program does
  // No session bus, whatever the session names: the figures must not depend
  // on the desktop's bus, nor on GTK and WebKit trying to start one.
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  const std::string mode = argc > 1 ? argv[1] : "";
  std::vector<fs::path> files;
  for (int i = 2; i < argc; ++i) files.emplace_back(fs::absolute(argv[i]));
  if ((mode != "program" && mode != "baseline") || files.empty()) {
    std::fprintf(stderr, "usage: kestrune-bench-drop program|baseline FILE...\n");
    return 2;
  }
  for (const auto& file : files) {
    if (!fs::is_regular_file(file)) give_up(file.string() + " is not a regular file");
  }
  return mode == "program" ? run_program(files) : run_baseline(files);
}
