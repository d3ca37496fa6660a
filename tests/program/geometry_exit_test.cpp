// The window geometry at the program's end, through the program itself. Each
// case runs in a child process of its own (one program per process), with the
// program's setup and event loop as its entry runs them, a test page and a
// real window under a window manager. A thread of the child moves and resizes
// the window, waits until the program has recorded that, and ends the program
// as the desktop does (SIGTERM) or as the program itself does (an exit), well
// inside the pause before the geometry would be written on its own. The
// parent checks what the file holds and that the program ended.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/app_configuration.hpp"
#include "ipc/invoke_handler.hpp"
#include "main/main.hpp"
#include "main/setup_app.hpp"
#include "platform/app.hpp"
#include "platform/window_test_support.hpp"
#include "window_close/window_close.hpp"
#include "window_state/window_geometry.hpp"

namespace kestrune {
// Readable failures.
void PrintTo(const WindowState& s, std::ostream* out) { *out << serialize_window_state(s); }
}  // namespace kestrune

namespace kestrune::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>ok</body></html>";

// Where the child's thread moves the window to (inner size; outer position).
const WindowState kMoved{300, 200, 900, 650, false, 1.0};

enum class Ending {
  quit,       // the desktop asks the program to end (SIGTERM)
  exit,       // the program ends itself with a code
  fifo,       // SIGTERM, with a FIFO where the old temporary file was named
  stuck,      // SIGTERM, while a write of the geometry hangs
};

// The child's report to the parent, one line per write:
//   "FAIL <text>"    a check that did not hold
//   "FILE <path>"    the geometry file
//   "MOVED <ns>"     the steady clock when the move was recorded, just before the end began
//   "EARLY"          the file held the move already then (written by the pause)
class Report {
 public:
  explicit Report(int fd) : fd_(fd) {}
  void line(const std::string& text) const {
    const std::string whole = text + "\n";
    (void)!::write(fd_, whole.data(), whole.size());
  }

 private:
  int fd_;
};

std::optional<WindowState> pending_of(WindowStateStore& store) {
  auto guard = store.shared->state_mutex.lock();
  return store.shared->state.pending;
}

std::optional<WindowState> written_of(WindowStateStore& store) {
  auto guard = store.shared->state_mutex.lock();
  return store.shared->state.written;
}

bool wait_until(const std::function<bool()>& condition, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::string text_of(const std::optional<WindowState>& state) {
  return state ? serialize_window_state(*state) : "none";
}

// The child's driving thread.
void drive(platform::App app, const std::shared_ptr<WindowClose>& window_close, Ending ending,
           const Report& report) {
  auto fail = [&](const std::string& what) {
    report.line("FAIL " + what);
    window_close->request_exit(app, 3);
  };
  auto store = app.state<WindowStateStore>();
  auto main = app.get_window("main");
  if (!store || !main) return fail("no geometry store or main window");
  report.line("FILE " + store->shared->path.string());

  // No service lies beside the test program: its error notice reveals the
  // window, whose first geometry is recorded and written after the pause.
  if (!wait_until([&] { return main->is_visible().value_or(false); }, 20s)) {
    return fail("the window was not revealed");
  }
  if (!wait_until([&] { return written_of(*store) == pending_of(*store); }, 10s)) {
    return fail("the first geometry was not written: " + text_of(pending_of(*store)));
  }

  const fs::path fixed_temporary = store->shared->path.string() + ".tmp";
  if (ending == Ending::fifo && ::mkfifo(fixed_temporary.c_str(), 0600) != 0) {
    return fail("no FIFO");
  }
  // A write that hangs holds the write lock as long as it hangs; here this
  // thread holds it until the process ends.
  std::optional<PoisonMutex::Guard> hanging;
  if (ending == Ending::stuck) hanging.emplace(store->shared->write_lock.lock());

  (void)main->set_outer_position({kMoved.x, kMoved.y});
  (void)main->set_inner_size({kMoved.width, kMoved.height});
  if (!wait_until([&] { return pending_of(*store) == kMoved; }, 10s)) {
    return fail("the move was not recorded: " + text_of(pending_of(*store)));
  }
  report.line("MOVED " + std::to_string(Clock::now().time_since_epoch().count()));
  {
    std::ifstream in(store->shared->path);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    if (parse_window_state(text) == kMoved) report.line("EARLY");
  }

  if (ending == Ending::exit) {
    window_close->request_exit(app, 0);
  } else {
    ::kill(::getpid(), SIGTERM);
  }
  // The event loop ends the process; until then the hanging write stays.
  if (hanging) std::this_thread::sleep_for(120s);
}

// The program as its entry runs it, with the test page; never returns.
[[noreturn]] void run_program(Ending ending, int report_fd) {
  auto channel = platform::channel<SupervisorCommand>();
  CommandSender command_tx = std::move(channel.first);
  auto exiting = std::make_shared<std::atomic<bool>>(false);
  auto prompt = std::make_shared<PromptIdCell>();
  auto window_close = new_window_close(command_tx, exiting, prompt);
  platform::AppBuilder builder;
  builder.manage(window_close);
  auto binding = std::make_shared<InvokeAppBinding>();
  builder.invoke_handler(make_invoke_handler(binding));
  builder.args({});
  auto carried = std::make_shared<SetupCarried>(
      SetupCarried{command_tx, std::move(channel.second), window_close, exiting, prompt, binding});
  const Report report(report_fd);
  builder.setup([carried, window_close, ending, report](platform::App& app) -> platform::Result<void> {
    auto set_up = setup_app(std::move(*carried), app);
    if (!set_up) return set_up;
    std::thread([app, window_close, ending, report] { drive(app, window_close, ending, report); })
        .detach();
    return set_up;
  });
  platform::AppContext context = generated_context(frontend_asset_table());
  context.assets = std::make_shared<platform::test::MapAssets>(
      std::map<std::string, std::string>{{"/index.html", kPage}});
  auto app = builder.build(std::move(context));
  if (!app.ok()) {
    report.line("FAIL the application could not be built: " + app.error());
    ::_exit(4);
  }
  app.value().run([window_close, keep_sender = std::move(command_tx)](
                      platform::App& running, const platform::RunEvent& event) {
    on_run_event(window_close, running, event);
  });
}

struct Ended {
  bool timed_out = false;
  int code = -1;  // the exit code; -1 when ended by a signal
  Clock::time_point at;
  std::vector<std::string> failures;
  fs::path file;
  std::optional<Clock::time_point> moved;
  bool early = false;
};

// Runs the program in a child with its own data directory under `root` and
// waits at most `limit` for it to end.
Ended run_child(Ending ending, const fs::path& root, Clock::duration limit = 60s) {
  for (const char* dir : {"data", "home", "tmp", "cache", "config"}) fs::create_directories(root / dir);
  int report_pipe[2];
  Ended ended;
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) {
    ended.failures.push_back("no pipe");
    return ended;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report_pipe[0]);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    run_program(ending, report_pipe[1]);
  }
  ::close(report_pipe[1]);
  std::string text;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      ended.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd ready{report_pipe[0], POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::min<long>(left.count(), 100))) <= 0) continue;
    char buffer[1024];
    const ssize_t got = ::read(report_pipe[0], buffer, sizeof buffer);
    if (got <= 0) break;  // the child and everything it started have let go of the pipe
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(report_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ended.at = Clock::now();
  if (!ended.timed_out && WIFEXITED(status)) ended.code = WEXITSTATUS(status);

  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("FAIL ", 0) == 0) ended.failures.push_back(line.substr(5));
    if (line.rfind("FILE ", 0) == 0) ended.file = line.substr(5);
    if (line == "EARLY") ended.early = true;
    if (line.rfind("MOVED ", 0) == 0) {
      ended.moved = Clock::time_point(Clock::duration(std::stoll(line.substr(6))));
    }
  }
  return ended;
}

std::optional<WindowState> saved_in(const fs::path& file) {
  std::ifstream in(file);
  return parse_window_state(std::string((std::istreambuf_iterator<char>(in)), {}));
}

class GeometryAtTheEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/kestrune-geometry-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // The end came inside the pause after the move, so the pause's own write
  // cannot have put the move into the file: only the end's write can have.
  static void expect_written_by_the_end(const Ended& ended) {
    ASSERT_TRUE(ended.moved);
    EXPECT_FALSE(ended.early) << "the pause had written the move before the end began";
    const auto after_move = ended.at - *ended.moved;
    if (after_move >= kWindowGeometryDebounce) {
      std::printf("note: the program took %lld ms to end; this run cannot tell the end's write "
                  "from the pause's\n",
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(after_move).count()));
    }
  }

  fs::path root_;
};

TEST_F(GeometryAtTheEnd, AQuitOrExitInsideThePauseWritesTheMove) {
  for (const Ending ending : {Ending::quit, Ending::exit}) {
    SCOPED_TRACE(ending == Ending::quit ? "SIGTERM" : "exit");
    const Ended ended = run_child(ending, root_ / (ending == Ending::quit ? "quit" : "exit"));
    ASSERT_FALSE(ended.timed_out);
    EXPECT_EQ(ended.failures, std::vector<std::string>{});
    EXPECT_EQ(ended.code, 0);
    expect_written_by_the_end(ended);
    EXPECT_EQ(saved_in(ended.file), kMoved);
  }
}

TEST_F(GeometryAtTheEnd, AFifoUnderTheOldTemporaryNameNeitherBlocksTheWriteNorTheEnd) {
  const Ended ended = run_child(Ending::fifo, root_);
  ASSERT_FALSE(ended.timed_out) << "the program did not end";
  EXPECT_EQ(ended.failures, std::vector<std::string>{});
  EXPECT_EQ(ended.code, 0);
  expect_written_by_the_end(ended);
  EXPECT_EQ(saved_in(ended.file), kMoved);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(ended.file.string() + ".tmp")));
}

TEST_F(GeometryAtTheEnd, AHangingWriteDelaysTheEndOnlyByTheExitWait) {
  const Ended ended = run_child(Ending::stuck, root_);
  ASSERT_FALSE(ended.timed_out) << "the program did not end";
  EXPECT_EQ(ended.failures, std::vector<std::string>{});
  EXPECT_EQ(ended.code, 0);
  ASSERT_TRUE(ended.moved);
  const auto took = ended.at - *ended.moved;
  std::printf("the end took %lld ms with a hanging write\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_GE(took, kWindowGeometryExitWait) << "the write is waited for, up to the limit";
  EXPECT_LT(took, kWindowGeometryExitWait + 15s);
  // The move is lost: the write never got the file.
  EXPECT_NE(saved_in(ended.file), kMoved);
}

}  // namespace
}  // namespace kestrune::test
