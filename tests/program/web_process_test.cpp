// The program's setup in a real application (virtual display) when the main
// window's web process is killed under it: the page comes back, and once it
// reports ready it is told the window's state and the connection again, as a
// page that starts is; a page whose process keeps ending is given up with one
// line on standard error.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>

#include "platform/web_process_support.hpp"
#include "program_harness.hpp"

namespace kestrune::test {
namespace {

using namespace std::chrono_literals;
using platform::test::kill_web_processes;
using platform::test::spin_for;
using platform::test::web_processes;

[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ProgramEnvironment());

constexpr const char* kGivenUpLine =
    "Kestrune Desktop: the web view's process ended too often; the page is not reloaded again.\n";

// When the first test saw its reloaded page come back, if it ran in this
// process (the window counted that reload before).
std::optional<std::chrono::steady_clock::time_point> reload_seen;

// One program for the whole binary, as there is one per process.
const Program& program() {
  static Program* once = new Program(start_program({}));
  return *once;
}

// An event of the test's own, sent by the shell after everything posted
// before it (see told_everything_sent).
constexpr const char* kMarkEvent = "test:mark";

// The page keeps what "desktop:connection", "desktop:window-state" and the
// test's mark bring it.
bool listen_for_state(const Program& p) {
  return p.run("window.__got = [];"
               "for (const name of ['desktop:connection', 'desktop:window-state', '" +
               std::string(kMarkEvent) +
               "']) {"
               "  await window.__KESTRUNE_IPC__.listen(name,"
               "    (e) => window.__got.push({event: e.event, payload: e.payload}));"
               "}"
               "return true;") == Json(true);
}

Json got(const Program& p) { return p.run("return window.__got;"); }

Json report_ready(const Program& p) {
  return p.invoke("desktop_app_ready",
                  {{"theme", "light"}, {"themePreference", "system"}, {"uiZoom", 1.0}});
}

bool has_event(const Json& events, const std::string& name) {
  return events.is_array() && std::any_of(events.begin(), events.end(), [&](const Json& e) {
           return e.value("event", "") == name;
         });
}

// True once the page has been told every event of the work the shell had
// posted to the GUI thread by now (a command's closures among them). Posted
// closures run in the order they were posted and events reach the page in
// the order they are sent, so the mark, sent by a closure posted now, comes
// after any event such work sends; a ready report's events are sent by a
// closure it posts before it answers.
bool told_everything_sent(const Program& p) {
  const platform::App app = p.app;
  if (!app.post([app] { (void)app.emit(kMarkEvent, Json(nullptr)); })) return false;
  return spin_until([&] { return has_event(got(p), kMarkEvent); }, 10s);
}

// Standard error into a file while it lives.
class StderrCapture {
 public:
  StderrCapture() : path_(std::filesystem::temp_directory_path() / "stderr.txt") {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    FILE* file = std::fopen(path_.c_str(), "w");
    ::dup2(::fileno(file), STDERR_FILENO);
    std::fclose(file);
  }
  ~StderrCapture() { restore(); }
  std::string text() const {
    std::fflush(stderr);
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  std::filesystem::path path_;
  int saved_ = -1;
};

TEST(ProgramWebProcess, ThePageThatComesBackIsToldTheWindowStateAndTheConnectionWhenReady) {
  const Program& p = program();
  ASSERT_TRUE(page_ready(p));
  // No service lies beside the test program: the state settles on an error.
  Json connection;
  ASSERT_TRUE(spin_until(
      [&] {
        const Json reply = p.invoke("desktop_bootstrap_state");
        connection = reply.contains("ok") ? reply["ok"]["connection"] : Json();
        return connection.is_object() && connection["state"] == "error";
      },
      10s))
      << connection.dump();

  // A ready report of a page that simply started says nothing of the
  // connection: the page has asked for it itself.
  ASSERT_TRUE(listen_for_state(p));
  ASSERT_TRUE(report_ready(p).contains("ok"));
  ASSERT_TRUE(told_everything_sent(p)) << got(p).dump();
  EXPECT_FALSE(has_event(got(p), "desktop:connection")) << got(p).dump();

  ASSERT_EQ(p.run("window.__before = true; return true;"), Json(true));
  ASSERT_GE(kill_web_processes(), 1u);
  ASSERT_TRUE(spin_until([&] { return p.run("return window.__before === undefined;") == Json(true); },
                         20s))
      << "the page did not come back";
  reload_seen = std::chrono::steady_clock::now();
  ASSERT_TRUE(page_ready(p));
  EXPECT_EQ(p.main->url().value_or(""), "kestrune-app://localhost/index.html");

  // The page that came back listens, pulls its state and reports ready, as
  // the front end does; then the shell tells it both again.
  ASSERT_TRUE(listen_for_state(p));
  ASSERT_TRUE(p.invoke("desktop_bootstrap_state").contains("ok"));
  ASSERT_TRUE(report_ready(p).contains("ok"));
  Json events;
  ASSERT_TRUE(spin_until(
      [&] {
        events = got(p);
        return has_event(events, "desktop:connection") && has_event(events, "desktop:window-state");
      },
      5s))
      << events.dump();
  for (const Json& event : events) {
    if (event["event"] == "desktop:connection") {
      EXPECT_EQ(event["payload"], connection);
    }
    if (event["event"] == "desktop:window-state") {
      EXPECT_TRUE(event["payload"].contains("maximized")) << event.dump();
      EXPECT_TRUE(event["payload"].contains("focused")) << event.dump();
    }
  }

  // Told once: a further ready report is an ordinary one.
  ASSERT_EQ(p.run("window.__got.length = 0; return true;"), Json(true));
  ASSERT_TRUE(report_ready(p).contains("ok"));
  ASSERT_TRUE(told_everything_sent(p)) << got(p).dump();
  EXPECT_FALSE(has_event(got(p), "desktop:connection")) << got(p).dump();
}

// Last: the page stays given up. Its ctest entry runs it alone, in a program
// whose window has reloaded nothing yet.
TEST(ProgramWebProcess, APageWhoseProcessKeepsEndingIsGivenUpWithOneLine) {
  const Program& p = program();
  ASSERT_TRUE(page_ready(p));
  // After the first test in the same process, its reload counts for 30 s:
  // waited out (with a margin), so that the count below starts from none.
  if (reload_seen) {
    spin_for(std::chrono::ceil<std::chrono::milliseconds>(*reload_seen + 32s -
                                                          std::chrono::steady_clock::now()));
  }
  // Each new web process is killed as soon as its page starts to load, until
  // one is left dead: three reloads within 30 s, and the fourth end is given
  // up with the line.
  std::size_t load_starts = 0;
  const gulong handler = g_signal_connect(
      p.view(), "load-changed",
      G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer starts) {
        if (event == WEBKIT_LOAD_STARTED) ++*static_cast<std::size_t*>(starts);
      }),
      &load_starts);
  StderrCapture captured;
  std::optional<std::size_t> killed_at;
  std::optional<std::size_t> reloads_before_line;
  const bool given_up = spin_until(
      [&] {
        if (!killed_at || load_starts > *killed_at) {
          killed_at = load_starts;
          (void)kill_web_processes();
        }
        if (captured.text().find(kGivenUpLine) == std::string::npos) return false;
        reloads_before_line = load_starts;
        return true;
      },
      30s);
  spin_for(1500ms);
  const std::string err = captured.text();
  captured.restore();
  g_signal_handler_disconnect(p.view(), handler);
  ASSERT_TRUE(given_up) << err;
  EXPECT_EQ(reloads_before_line, 3u);
  // Only the one line of the program's own (the engine may add its own).
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = err.find("Kestrune Desktop: ", at)) != std::string::npos; ++at) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << err;
  EXPECT_EQ(load_starts, 3u) << "loaded again after the line";
  EXPECT_TRUE(web_processes().empty()) << "nothing was loaded again";
}

}  // namespace
}  // namespace kestrune::test
