// Window geometry persistence: the file format, the restore onto monitor
// layouts, the recording of samples and the debounced writer, with real files
// in a temporary directory and a fake window (see fake_window.hpp for why).
#include "window_state/window_geometry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "close_preference/state_json.hpp"
#include "close_preference/temp_dir.hpp"
#include "window_state/fake_window.hpp"

namespace kestrune {
// Readable failures.
void PrintTo(const WindowState& s, std::ostream* out) {
  *out << "{" << s.x << ", " << s.y << ", " << s.width << "x" << s.height
       << (s.maximized ? ", maximized" : "") << ", scale "
       << (s.scale_factor ? std::to_string(*s.scale_factor) : "none") << "}";
}
}  // namespace kestrune

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrune::WindowState;
using store_test::TempDir;
using window_test::FakeWindow;
using window_test::monitor;

// Name of the state file inside each test's own temporary directory; several tests list the
// directory afterwards to show that nothing but this name is left beside it.
constexpr const char* kFileName = "desktop-window-state.json";
// Long enough that the writer never writes on its own during a test.
constexpr auto kNever = std::chrono::milliseconds(3600 * 1000);

// Copies the sample recorded but perhaps not yet on disk. It reads under state_mutex because the
// writer thread may be touching the same record, and it returns a copy so the lock is let go on
// return.
std::optional<WindowState> pending(kestrune::WindowStateStore& store) {
  auto guard = store.shared->state_mutex.lock();
  return store.shared->state.pending;
}

// Copies the state last known to be on disk. A test compares it with pending to tell whether the
// store still has anything to write; after a restore, both hold the same value.
std::optional<WindowState> written(kestrune::WindowStateStore& store) {
  auto guard = store.shared->state_mutex.lock();
  return store.shared->state.written;
}

// Gives 0 when stat fails. Tests use the inode to show that a file was not replaced, since the
// writer puts a new file in place by a rename, which gives the path a new inode.
ino_t inode_of(const fs::path& path) {
  struct stat entry {};
  return ::stat(path.c_str(), &entry) == 0 ? entry.st_ino : 0;
}

// Waits until the file exists, at most five seconds.
bool wait_for_file(const fs::path& path) {
  // Polls every 2 ms. Returning false at the deadline lets ASSERT_TRUE end a test whose write
  // never comes, instead of leaving it waiting.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

TEST(WindowStateFile, IsWrittenPrettyInKeyOrder) {
  EXPECT_EQ(kestrune::serialize_window_state({120, 80, 1440, 900, false, 1.25}),
            "{\n  \"x\": 120,\n  \"y\": 80,\n  \"width\": 1440,\n  \"height\": 900,\n"
            "  \"maximized\": false,\n  \"scale_factor\": 1.25\n}");
  EXPECT_EQ(kestrune::serialize_window_state({-1920, 0, 640, 480, true, 1.0}),
            "{\n  \"x\": -1920,\n  \"y\": 0,\n  \"width\": 640,\n  \"height\": 480,\n"
            "  \"maximized\": true,\n  \"scale_factor\": 1.0\n}");
  EXPECT_EQ(kestrune::serialize_window_state({1, 2, 3, 4, false, std::nullopt}),
            "{\n  \"x\": 1,\n  \"y\": 2,\n  \"width\": 3,\n  \"height\": 4,\n"
            "  \"maximized\": false\n}");
}

// The full form and the compact array form are both read back. Keys may come in any order, and an
// unknown key is ignored. A missing or null scale gives an absent scale, and the full int32 and
// uint32 ranges are taken.
TEST(WindowStateFile, ReadsItsFormsAndRefusesTheRest) {
  const WindowState full{120, 80, 1440, 900, false, 1.25};
  const WindowState no_scale{120, 80, 1440, 900, true, std::nullopt};
  struct Case {
    std::string text;
    std::optional<WindowState> expected;
  };
  // The refusals: a repeated key, a missing "maximized", integers out of range or written as 120.0
  // or 1e10, a number for the flag, an infinite or quoted scale, arrays of five or seven items,
  // trailing text, bytes before the opening brace, empty text and null.
  const std::vector<Case> cases = {
      {kestrune::serialize_window_state(full), full},
      {R"({"scale_factor":1.25,"maximized":false,"height":900,"width":1440,"y":80,"x":120,"z":[]})",
       full},
      {R"({"x":120,"y":80,"width":1440,"height":900,"maximized":true})", no_scale},
      {R"({"x":120,"y":80,"width":1440,"height":900,"maximized":true,"scale_factor":null})",
       no_scale},
      {R"( [120, 80, 1440, 900, false, 1.25] )", full},
      {R"([120,80,1440,900,true,null])", no_scale},
      {R"({"x":-2147483648,"y":2147483647,"width":4294967295,"height":0,"maximized":false,"scale_factor":2})",
       WindowState{std::numeric_limits<std::int32_t>::min(),
                   std::numeric_limits<std::int32_t>::max(), 4294967295u, 0, false, 2.0}},
      {R"({"x":120,"y":80,"width":1440,"height":900,"maximized":false,"scale_factor":1.25,"x":1})",
       std::nullopt},
      {R"({"x":120,"y":80,"width":1440,"height":900,"scale_factor":1.25})", std::nullopt},
      {R"({"x":2147483648,"y":80,"width":1440,"height":900,"maximized":false})", std::nullopt},
      {R"({"x":120,"y":80,"width":-1,"height":900,"maximized":false})", std::nullopt},
      {R"({"x":120,"y":80,"width":4294967296,"height":900,"maximized":false})", std::nullopt},
      {R"({"x":1e10,"y":80,"width":1440,"height":900,"maximized":false})", std::nullopt},
      {R"({"x":120.0,"y":80,"width":1440,"height":900,"maximized":false})", std::nullopt},
      {R"({"x":120,"y":80,"width":1440,"height":900,"maximized":0})", std::nullopt},
      {R"({"x":120,"y":80,"width":1440,"height":900,"maximized":false,"scale_factor":1e999})",
       std::nullopt},
      {R"({"x":120,"y":80,"width":1440,"height":900,"maximized":false,"scale_factor":"1"})",
       std::nullopt},
      {R"([120,80,1440,900,false])", std::nullopt},
      {R"([120,80,1440,900,false,1.25,0])", std::nullopt},
      {kestrune::serialize_window_state(full) + "\n}", std::nullopt},
      {"\xEF\xBB\xBF" + kestrune::serialize_window_state(full), std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
  };
  // SCOPED_TRACE prints the input text with any failure, so a refused case shows which text it
  // was.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kestrune::parse_window_state(c.text), c.expected);
  }
}

// Each value is compared with plain double equality. Absent against present is unequal, and a NaN
// scale makes a value unequal even to itself.
TEST(WindowStateEquality, ScalesMustBothBeAbsentOrEqual) {
  const WindowState a{1, 2, 640, 480, false, 1.0};
  WindowState b = a;
  EXPECT_EQ(a, b);
  b.scale_factor.reset();
  EXPECT_NE(a, b);
  b.scale_factor = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(b, b);
  b = a;
  b.maximized = true;
  EXPECT_NE(a, b);
}

// Both monitors are 1920 wide and the window is 640 wide, so the trailing comments give the
// horizontal overlap with each monitor. An overlap under 50 in either direction does not count: at
// x 3790 the window still covers 50 of the second monitor, at 3791 only 49.
TEST(MonitorChoice, LargestOverlapOfAtLeastFiftyPixelsLaterOnTies) {
  const std::vector<platform::Monitor> pair = {monitor(0, 0, 1920, 1080),
                                               monitor(1920, 0, 1920, 1080)};
  EXPECT_EQ(kestrune::pick_monitor_by_overlap(pair, {1600, 100, 640, 480}), 1u);  // 320 each
  EXPECT_EQ(kestrune::pick_monitor_by_overlap(pair, {1500, 100, 640, 480}), 0u);  // 420 vs 220
  EXPECT_EQ(kestrune::pick_monitor_by_overlap(pair, {1871, 100, 640, 480}), 1u);  // 49 vs 591
  EXPECT_EQ(kestrune::pick_monitor_by_overlap(pair, {3790, 100, 640, 480}), 1u);  // exactly 50
  EXPECT_EQ(kestrune::pick_monitor_by_overlap(pair, {3791, 100, 640, 480}), std::nullopt);
  // The window spans y 1031 to 1511 and the monitor ends at 1080, so the vertical overlap is 49.
  // That alone excludes the monitor, even though the window covers 640 of it across.
  EXPECT_EQ(kestrune::pick_monitor_by_overlap(pair, {100, 1031, 640, 480}), std::nullopt);
  EXPECT_EQ(kestrune::pick_monitor_by_overlap({}, {0, 0, 640, 480}), std::nullopt);
  // Rectangles far out of range do not overflow.
  const std::int64_t huge = std::numeric_limits<std::int32_t>::max();
  // A corner at minus int32 max plus 16384 must be worked out without wrapping around. It lies far
  // from both monitors, so no index is chosen.
  EXPECT_EQ(kestrune::pick_monitor_by_overlap(pair, {-huge, -huge, 16384, 16384}), std::nullopt);
}

// One restore scenario: what file to place, what monitors the fake reports, and what the window
// must be told and the store must hold afterwards.
struct RestoreCase {
  std::string name;
  std::optional<std::string> file;  // none: no file
  std::vector<platform::Monitor> monitors;
  // Copied into fail_monitors, so that available_monitors returns an error instead of the list.
  bool monitors_fail;
  std::vector<std::string> calls;   // what the window is told
  bool maximized;                   // the answer
  // The store's pending and written values must both equal this; none when the default placement
  // was used.
  std::optional<WindowState> restored;  // pending and written afterwards
};

// Builds a state file through the serializer, not maximized and at scale 1.0 unless told
// otherwise.
std::string state_file(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                       bool maximized = false, std::optional<double> scale = 1.0) {
  return kestrune::serialize_window_state({x, y, w, h, maximized, scale});
}

TEST(RestoreWindowState, FitsTheSavedGeometryToAMonitorThatShowsIt) {
  // The default placement: a 1280x800 logical size, then centering. The store then holds no sample
  // at all.
  const std::vector<std::string> fallback = {"logical 1280x800", "center"};
  const auto one = std::vector<platform::Monitor>{monitor(0, 0, 1920, 1080)};
  // A file that cannot be used at all also answers not maximized, even when it says maximized. A
  // file that reads well but fits no monitor, or arrives with no monitor list, still answers its
  // maximized flag, with the default placement.
  const std::vector<RestoreCase> cases = {
      {"no file", std::nullopt, one, false, fallback, false, std::nullopt},
      {"corrupt", "{\"x\":", one, false, fallback, false, std::nullopt},
      {"width 0", state_file(10, 10, 0, 800, true), one, false, fallback, false, std::nullopt},
      {"coordinates too large", R"({"x":1e10,"y":0,"width":800,"height":600,"maximized":true})",
       one, false, fallback, false, std::nullopt},
      {"as saved", state_file(120, 80, 1440, 900), one, false,
       {"outer 120,80", "inner 1440x900"}, false, WindowState{120, 80, 1440, 900, false, 1.0}},
      {"array form, maximized", R"([120, 80, 1440, 900, true, 1.0])", one, false,
       {"outer 120,80", "inner 1440x900"}, true, WindowState{120, 80, 1440, 900, true, 1.0}},
      {"too small and too large", state_file(0, 0, 100, 20000),
       {monitor(0, 0, 20000, 20000)}, false, {"outer 0,0", "inner 640x16384"}, false,
       WindowState{0, 0, 640, 16384, false, 1.0}},
      {"larger than the monitor", state_file(100, 100, 3000, 2000), one, false,
       {"outer 0,0", "inner 1920x1080"}, false, WindowState{0, 0, 1920, 1080, false, 1.0}},
      {"half on a monitor that is gone", state_file(1800, 100, 1000, 700), one, false,
       {"outer 920,100", "inner 1000x700"}, false, WindowState{920, 100, 1000, 700, false, 1.0}},
      {"on no monitor, maximized", state_file(5000, 100, 1000, 700, true), one, false, fallback,
       true, std::nullopt},
      {"no monitor list", state_file(120, 80, 1440, 900, true), one, true, fallback, true,
       std::nullopt},
      {"equal overlap: the later monitor", state_file(1600, 100, 640, 480),
       {monitor(0, 0, 1920, 1080), monitor(1920, 0, 1920, 1080)}, false,
       {"outer 1920,100", "inner 640x480"}, false, WindowState{1920, 100, 640, 480, false, 1.0}},
      {"monitor left of the primary", state_file(-1800, 100, 1280, 800),
       {monitor(-1920, 0, 1920, 1080), monitor(0, 0, 1920, 1080)}, false,
       {"outer -1800,100", "inner 1280x800"}, false,
       WindowState{-1800, 100, 1280, 800, false, 1.0}},
      {"scale 1.0 to 2.0", state_file(0, 0, 1000, 700), {monitor(0, 0, 3840, 2160, 2.0)}, false,
       {"outer 0,0", "inner 2000x1400"}, false, WindowState{0, 0, 2000, 1400, false, 2.0}},
      {"scale 2.0 to 1.0, then clamped", state_file(0, 0, 1000, 700, false, 2.0), one, false,
       {"outer 0,0", "inner 640x480"}, false, WindowState{0, 0, 640, 480, false, 1.0}},
      {"scale 1.0 to 2.0, fitted", state_file(0, 0, 1000, 700), {monitor(0, 0, 1920, 1080, 2.0)},
       false, {"outer 0,0", "inner 1920x1080"}, false, WindowState{0, 0, 1920, 1080, false, 2.0}},
      {"scale 1.25 to 1.5 rounds", state_file(0, 0, 1001, 701, false, 1.25),
       {monitor(0, 0, 3840, 2160, 1.5)}, false, {"outer 0,0", "inner 1201x841"}, false,
       WindowState{0, 0, 1201, 841, false, 1.5}},
      {"scales 1.0 and 1.0005 are equal", state_file(0, 0, 1000, 700),
       {monitor(0, 0, 1920, 1080, 1.0005)}, false, {"outer 0,0", "inner 1000x700"}, false,
       WindowState{0, 0, 1000, 700, false, 1.0005}},
      {"no saved scale: none applied", state_file(0, 0, 1000, 700, false, std::nullopt),
       {monitor(0, 0, 3840, 2160, 2.0)}, false, {"outer 0,0", "inner 1000x700"}, false,
       WindowState{0, 0, 1000, 700, false, 2.0}},
      {"saved scale out of range", state_file(0, 0, 1000, 700, false, 100.0),
       {monitor(0, 0, 3840, 2160, 2.0)}, false, {"outer 0,0", "inner 1000x700"}, false,
       WindowState{0, 0, 1000, 700, false, 2.0}},
      {"monitor without a usable scale", state_file(0, 0, 1000, 700, false, 1.5),
       {monitor(0, 0, 1920, 1080, std::numeric_limits<double>::quiet_NaN())}, false,
       {"outer 0,0", "inner 1000x700"}, false, WindowState{0, 0, 1000, 700, false, 1.5}},
  };
  // Each case gets a fresh directory, store and window, so nothing carries over between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Only cases with file text get a file; "no file" leaves the path empty.
    if (c.file) store_test::write_bytes(dir / kFileName, *c.file);
    // kNever keeps the writer from writing on its own while the case is checked.
    auto store = kestrune::new_window_state_store(dir / kFileName, kNever);
    FakeWindow window;
    window.monitors = c.monitors;
    window.fail_monitors = c.monitors_fail;

    EXPECT_EQ(kestrune::restore_window_state(*store, window), c.maximized);
    EXPECT_EQ(window.calls, c.calls);
    EXPECT_EQ(pending(*store), c.restored);
    EXPECT_EQ(written(*store), c.restored);
    // Restoring writes nothing, and neither does releasing the store then.
    const std::string before = c.file.value_or("");
    // Releasing the store runs its exit write. That write must find nothing to do, because restore
    // set written equal to pending.
    store.reset();
    // The file must still hold exactly the text the case put there.
    EXPECT_EQ(store_test::read_bytes(dir / kFileName), before);
  }
}

// What restore_window_state did in a child process: the answer and the
// window's calls, or why there is none. The restore runs in a child so that one
// that blocks or reads without end can be stopped: the child is killed when it
// takes longer than `limit` or holds more than kChildMemoryLimit.
struct ChildRestore {
  // Set by the parent on a timeout, on too much memory, or on output that is not an answer.
  std::string failure;  // empty when the child answered
  bool maximized = false;
  std::vector<std::string> calls;
};

// 128 MiB in bytes; resident_bytes is measured against this.
constexpr long kChildMemoryLimit = 128L << 20;

// The second field of /proc/<pid>/statm is the resident size in pages, so it is multiplied by the
// page size. If the file cannot be read, for example once the child has gone, both fields stay 0
// and the result is 0.
long resident_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  long pages = 0;
  long resident = 0;
  in >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Builds a result that carries only a reason.
ChildRestore failed(std::string why) {
  ChildRestore result;
  result.failure = std::move(why);
  return result;
}

// The child runs the restore with one 1920x1080 monitor and sends back its answer as lines over a
// pipe: "maximized" or "normal" first, then one window call per line. The parent enforces the time
// and memory limits.
ChildRestore restore_in_child(const fs::path& path, std::chrono::milliseconds limit = 5s) {
  int answer_pipe[2];
  // O_CLOEXEC keeps the pipe from being passed on to anything else the process might start.
  if (::pipe2(answer_pipe, O_CLOEXEC) != 0) return failed("no pipe");
  const pid_t pid = ::fork();
  if (pid < 0) return failed("no child");
  // The child closes its read end so that only the parent can read the answer.
  if (pid == 0) {
    ::close(answer_pipe[0]);
    // Left to _exit: releasing the store would start its exit write.
    std::shared_ptr<kestrune::WindowStateStore> store;
    std::string answer;
    try {
      // Any exception becomes a "threw:" line, which the parent then reports as "no answer" rather
      // than losing it.
      store = kestrune::new_window_state_store(path, kNever);
      FakeWindow window;
      window.monitors = {monitor(0, 0, 1920, 1080)};
      answer = kestrune::restore_window_state(*store, window) ? "maximized\n" : "normal\n";
      for (const auto& call : window.calls) answer += call + "\n";
    } catch (const std::exception& error) {
      answer = std::string("threw: ") + error.what() + "\n";
    }
    (void)!::write(answer_pipe[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(answer_pipe[1]);
  // The parent closed its write end just before this. Without that, read would never see end of
  // file once the child exits.
  ChildRestore result;
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Each pass checks the deadline and the child's memory before waiting, then waits at most 10 ms
  // for output, so a stuck child is caught within about 10 ms of crossing a limit.
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) {
      result.failure = "still running after " + std::to_string(limit.count()) + " ms";
    } else if (resident_bytes(pid) > kChildMemoryLimit) {
      result.failure = "holds more than 128 MiB";
    }
    if (!result.failure.empty()) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd ready{answer_pipe[0], POLLIN, 0};
    // A timeout or a poll error both go back round to the limit checks.
    if (::poll(&ready, 1, 10) <= 0) continue;
    char buffer[512];
    const ssize_t got = ::read(answer_pipe[0], buffer, sizeof buffer);
    // 0 means the child closed the pipe by exiting; a negative value stops the loop too, and the
    // text so far is judged below.
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(answer_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!result.failure.empty()) return result;
  std::istringstream lines(answer);
  std::string line;
  std::getline(lines, line);
  // A "threw:" line, empty output from a child that died, or anything else, becomes a failure that
  // carries the whole text.
  if (line != "maximized" && line != "normal") return failed("no answer: " + answer);
  result.maximized = line == "maximized";
  while (std::getline(lines, line)) result.calls.push_back(line);
  return result;
}

// Every case except the last must give the default placement. The child must answer within 5 s and
// under 128 MiB, so a restore that waited on the FIFO or read the device to its end would fail the
// case instead of hanging the run.
TEST(RestoreWindowState, AnythingButASmallRegularFileGivesTheDefaultPlacementAtOnce) {
  // The file is read during setup, on the GUI thread: a FIFO must not be
  // waited on, a device or a huge file not read to its end, a directory not
  // end the setup, and a link not lead to a file elsewhere.
  const std::vector<std::string> fallback = {"logical 1280x800", "center"};
  // Maximized, so an answer of true shows that the saved geometry was used.
  const std::string saved = state_file(120, 80, 1440, 900, true);
  const std::size_t cap = kestrune::kSmallStateFileLimit;
  struct Case {
    std::string name;
    std::function<void(const TempDir&, const fs::path&)> make;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [](const TempDir&, const fs::path& path) { ::mkfifo(path.c_str(), 0600); },
       fallback},
      {"a link to /dev/zero",
       [](const TempDir&, const fs::path& path) { fs::create_symlink("/dev/zero", path); },
       fallback},
      {"a file of 1 GiB",
       [](const TempDir&, const fs::path& path) {
         store_test::write_bytes(path, "");
         // resize_file lengthens the empty file to 1 GiB without writing its bytes.
         fs::resize_file(path, 1UL << 30);  // sparse: no disk space taken
       },
       fallback},
      {"one byte over the cap",
       [&](const TempDir&, const fs::path& path) {
         // The same valid text padded to one byte past the cap. The size alone must make the
         // restore turn it down.
         store_test::write_bytes(path, store_test::padded(saved, cap + 1));
       },
       fallback},
      {"a directory", [](const TempDir&, const fs::path& path) { fs::create_directory(path); },
       fallback},
      {"a link to a valid file elsewhere",
       [&](const TempDir& dir, const fs::path& path) {
         // The target holds a valid state, so only refusing to follow the link gives the default
         // placement.
         store_test::write_bytes(dir / "elsewhere" / kFileName, saved);
         fs::create_symlink(dir / "elsewhere" / kFileName, path);
       },
       fallback},
      // The cap keeps room for far more than the writer's largest file.
      {"exactly at the cap",
       [&](const TempDir&, const fs::path& path) {
         // At exactly the cap the file is still read, so the limit is inclusive.
         store_test::write_bytes(path, store_test::padded(saved, cap));
       },
       {"outer 120,80", "inner 1440x900"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Each case builds its odd entry under the very name the store reads.
    c.make(dir, dir / kFileName);
    const ChildRestore restored = restore_in_child(dir / kFileName);
    EXPECT_EQ(restored.failure, "");
    EXPECT_EQ(restored.calls, c.calls);
    // Only the last case uses the saved, maximized state; every refused file answers not
    // maximized.
    EXPECT_EQ(restored.maximized, c.calls != fallback);
  }
  // The longest text the serializer can produce: both coordinates at the int32 minimum, both sizes
  // at the uint32 maximum, and a scale whose shortest exact form needs 17 digits.
  const std::string largest = kestrune::serialize_window_state(
      {std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::min(),
       std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint32_t>::max(),
       false, 0.30000000000000004});
  // The longest text must stay under a sixteenth of the cap, so padding never comes near the
  // limit.
  EXPECT_LT(largest.size(), cap / 16) << largest;
}

// A store restored from a file at (120, 80) 1440 x 900, scale 1.0, and the
// window it was restored onto, which now reports that geometry.
struct Recording {
  TempDir dir;
  // Members are set up in declaration order, so dir must come before path, which is built from it.
  fs::path path = dir / kFileName;
  FakeWindow window;
  std::shared_ptr<kestrune::WindowStateStore> store;

  // The default never writes on its own, so each test decides when a write happens.
  explicit Recording(std::chrono::milliseconds debounce = kNever) {
    // The file is in place before the store is made, so the restore below finds it.
    store_test::write_bytes(path, state_file(120, 80, 1440, 900));
    store = kestrune::new_window_state_store(path, debounce);
    window.monitors = {monitor(0, 0, 1920, 1080)};
    // The restore sets the fake's outer position to 120,80 and its inner size to 1440x900. Pending
    // and written then both equal the file's state.
    EXPECT_FALSE(kestrune::restore_window_state(*store, window));
  }
  // Sends only the event; the fake's own outer position stays at 120,80.
  void move(std::int32_t x, std::int32_t y) {
    kestrune::on_geometry_event(*store, window, platform::window_event::Moved{{x, y}});
  }
};

TEST(RecordWindowGeometry, TakesSamplesFromEventsAndTheWindow) {
  Recording r;
  // Position from the event, size and scale from the window.
  r.move(200, 150);
  EXPECT_EQ(pending(*r.store), (WindowState{200, 150, 1440, 900, false, 1.0}));
  // The fake still reports 120,80, because move changes only the event. The event's 100 width is
  // raised to 640; 5000 lies within the 16384 limit and stays.
  kestrune::on_geometry_event(*r.store, r.window, platform::window_event::Resized{{100, 5000}});
  EXPECT_EQ(pending(*r.store), (WindowState{120, 80, 640, 5000, false, 1.0}))
      << "position from the window, size clamped";
  // Size and scale both come from the event; the window's own scale is still 1.0 here.
  kestrune::on_geometry_event(*r.store, r.window,
                              platform::window_event::ScaleFactorChanged{2.0, {2880, 1800}});
  EXPECT_EQ(pending(*r.store), (WindowState{120, 80, 2880, 1800, false, 2.0}));
  // 40 is outside the accepted scale range, so the sample keeps its geometry but has no scale.
  r.window.scale = 40.0;
  r.move(10, 10);
  EXPECT_EQ(pending(*r.store), (WindowState{10, 10, 1440, 900, false, std::nullopt}))
      << "a scale out of range is left out";
  // A failed scale query also leaves the scale out; the 1.0 set after it is never read.
  r.window.fail_scale = true;
  r.window.scale = 1.0;
  r.move(11, 11);
  EXPECT_EQ(pending(*r.store), (WindowState{11, 11, 1440, 900, false, std::nullopt}));
  // Events that carry no geometry change nothing.
  kestrune::on_geometry_event(*r.store, r.window, platform::window_event::Focused{true});
  EXPECT_EQ(pending(*r.store), (WindowState{11, 11, 1440, 900, false, std::nullopt}));
}

TEST(RecordWindowGeometry, IgnoresWindowsThatAreNotOnScreen) {
  const WindowState restored{120, 80, 1440, 900, false, 1.0};
  struct Case {
    std::string name;
    // A plain function pointer: the captureless lambdas in the table convert to it.
    void (*prepare)(FakeWindow&);
    platform::PhysicalPosition moved_to;
  };
  const std::vector<Case> cases = {
      {"hidden", [](FakeWindow& w) { w.visible = false; }, {200, 200}},
      {"visibility unknown", [](FakeWindow& w) { w.fail_visible = true; }, {200, 200}},
      {"minimized", [](FakeWindow& w) { w.minimized = true; }, {200, 200}},
      {"parked at -32000", [](FakeWindow&) {}, {-32000, -32000}},
      {"size unknown", [](FakeWindow& w) { w.fail_inner = true; }, {200, 200}},
      {"size 0", [](FakeWindow& w) { w.inner = {0, 800}; }, {200, 200}},
  };
  // A fresh restored store per case, so every case starts from the file's state.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recording r;
    c.prepare(r.window);
    r.move(c.moved_to.x, c.moved_to.y);
    // No sample was taken, so pending still equals the restored state.
    EXPECT_EQ(pending(*r.store), restored);
    // The writer slot is read under writer_mutex. A move that records nothing must not start a
    // writer.
    auto guard = r.store->writer_mutex.lock();
    EXPECT_FALSE(r.store->writer.has_value()) << "no writer for nothing to write";
  }
  // One coordinate far out is still a window on screen; a failed minimized
  // query counts as not minimized.
  Recording r;
  // A failed minimized query is read as not minimized, so the move below is still recorded.
  r.window.fail_minimized = true;
  // Only both coordinates at -32000 count as parked; this one is recorded.
  r.move(-32000, 10);
  EXPECT_EQ(pending(*r.store), (WindowState{-32000, 10, 1440, 900, false, 1.0}));
}

TEST(RecordWindowGeometry, WhileMaximizedTheNormalBoundsAreKept) {
  Recording r;
  r.move(300, 200);
  // From here on the window reports itself maximized.
  r.window.maximized = true;
  // While maximized, Resized and Moved keep the last normal position and size and only set the
  // flag.
  kestrune::on_geometry_event(*r.store, r.window, platform::window_event::Resized{{1920, 1050}});
  r.move(0, 0);
  EXPECT_EQ(pending(*r.store), (WindowState{300, 200, 1440, 900, true, 1.0}));
  // After leaving the maximized state, a sample again takes the event's position and the window's
  // size.
  r.window.maximized = false;
  r.window.inner = {1000, 700};
  r.move(310, 210);
  EXPECT_EQ(pending(*r.store), (WindowState{310, 210, 1000, 700, false, 1.0}));

  // The flush writes pending at once; the file must read back to the same state.
  kestrune::flush_window_state(*r.store);
  EXPECT_EQ(kestrune::parse_window_state(store_test::read_bytes(r.path)), pending(*r.store));
}

// With no normal sample to keep, the maximized window's own outer position and inner size are
// recorded as they are.
TEST(RecordWindowGeometry, MaximizedWithoutAnEarlierSampleRecordsWhatItSees) {
  TempDir dir;
  auto store = kestrune::new_window_state_store(dir / kFileName, kNever);
  FakeWindow window;
  window.maximized = true;
  window.outer = {0, 0};
  window.inner = {1920, 1050};
  kestrune::on_geometry_event(*store, window, platform::window_event::Moved{{0, 0}});
  EXPECT_EQ(pending(*store), (WindowState{0, 0, 1920, 1050, true, 1.0}));
}

TEST(WindowStateWriter, ABurstIsWrittenOnceAfterTheRealQuietPeriod) {
  TempDir dir;
  // The state directory does not exist yet; the first write must make it.
  const fs::path path = dir / "state" / kFileName;  // the directory is made on writing
  auto store = kestrune::new_window_state_store(path, kestrune::kWindowGeometryDebounce);
  FakeWindow window;
  // last is set before each event, so after the loop it holds the time of the final move.
  auto last = std::chrono::steady_clock::now();
  // Ten moves 20 ms apart, from x 100 to 190. The size comes from the fake's 1280x800 default.
  for (int i = 0; i < 10; ++i) {
    last = std::chrono::steady_clock::now();
    kestrune::on_geometry_event(*store, window,
                                platform::window_event::Moved{{100 + i * 10, 100}});
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(wait_for_file(path));
  const auto waited = std::chrono::steady_clock::now() - last;
  // The write comes no sooner than 350 ms after the final move, measured from when that move was
  // sent.
  EXPECT_GE(waited, 350ms);
  EXPECT_EQ(kestrune::parse_window_state(store_test::read_bytes(path)),
            (WindowState{190, 100, 1280, 800, false, 1.0}));
  // After the write, written catches up with pending, so there is nothing left to write.
  EXPECT_EQ(written(*store), pending(*store));

  // Nothing more is written while nothing changes, not even on release.
  const ino_t inode = inode_of(path);
  std::this_thread::sleep_for(400ms);
  store.reset();
  EXPECT_EQ(inode_of(path), inode);
  // No file under the fixed temporary name is left in the state directory.
  EXPECT_FALSE(fs::exists(dir / "state" / (std::string(kFileName) + ".tmp")));
}

TEST(WindowStateWriter, EachChangeRestartsTheQuietPeriod) {
  TempDir dir;
  const fs::path path = dir / kFileName;
  // A 150 ms quiet period, with moves sent 50 ms apart.
  auto store = kestrune::new_window_state_store(path, 150ms);
  FakeWindow window;
  const auto start = std::chrono::steady_clock::now();
  // The sixth move comes at about 250 ms, so no write may come before about 400 ms; a write timed
  // from the first move would come near 150 ms.
  for (int i = 0; i < 6; ++i) {
    kestrune::on_geometry_event(*store, window, platform::window_event::Moved{{i, 0}});
    std::this_thread::sleep_for(50ms);
  }
  // Six moves 50 ms apart: nothing may be written before the last one is 150 ms old.
  ASSERT_TRUE(wait_for_file(path));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms + 150ms);
  // The last move's x, 5, is the one on disk.
  EXPECT_EQ(kestrune::parse_window_state(store_test::read_bytes(path))->x, 5);
}

TEST(WindowStateWriter, MovingAwayAndBackBeforeTheWriteWritesNothing) {
  // Recording with a 40 ms quiet period.
  Recording r(40ms);
  const std::string before = store_test::read_bytes(r.path);
  const ino_t inode = inode_of(r.path);
  r.move(500, 500);
  // Back to the written position, so pending again equals written before the quiet period is up.
  r.move(120, 80);
  // Five quiet periods pass, and no write replaces the file.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(inode_of(r.path), inode);
  // Release writes nothing either, and the bytes stay as the restore found them.
  r.store.reset();
  EXPECT_EQ(inode_of(r.path), inode);
  EXPECT_EQ(store_test::read_bytes(r.path), before);
}

TEST(WindowStateWriter, DestroyAndFlushWriteAtOnce) {
  Recording r;
  r.move(400, 300);
  // Destroyed writes at once, in this call: the file is read right after it, with no wait.
  kestrune::on_geometry_event(*r.store, r.window, platform::window_event::Destroyed{});
  EXPECT_EQ(kestrune::parse_window_state(store_test::read_bytes(r.path)),
            (WindowState{400, 300, 1440, 900, false, 1.0}));
  EXPECT_FALSE(fs::exists(r.path.string() + ".tmp"));

  r.move(410, 300);
  const auto start = std::chrono::steady_clock::now();
  // The flush writes the newer move and must come back within 2 s, even though the quiet period is
  // kNever.
  kestrune::flush_window_state(*r.store);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(kestrune::parse_window_state(store_test::read_bytes(r.path))->x, 410);
  {
    // The flush also ends the writer and empties its slot.
    auto guard = r.store->writer_mutex.lock();
    EXPECT_FALSE(r.store->writer.has_value());
  }
  // After the flush nothing more is recorded.
  r.move(420, 300);
  EXPECT_EQ(pending(*r.store)->x, 410);
}

TEST(WindowStateWriter, ReleasingTheStoreWritesWhatIsPending) {
  TempDir dir;
  {
    // Created with no file and never restored.
    auto store = kestrune::new_window_state_store(dir / kFileName, kNever);
    FakeWindow window;
    kestrune::on_geometry_event(*store, window, platform::window_event::Moved{{7, 8}});
  }
  EXPECT_EQ(kestrune::parse_window_state(store_test::read_bytes(dir / kFileName)),
            (WindowState{7, 8, 1280, 800, false, 1.0}));
}

TEST(WindowStateWriter, AFailedWriteIsTriedAgainAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path path = dir / kFileName;
  // A directory at the target path makes the final rename fail.
  fs::create_directory(path);  // the rename cannot replace a directory
  auto store = kestrune::new_window_state_store(path, kNever);
  FakeWindow window;
  kestrune::on_geometry_event(*store, window, platform::window_event::Moved{{7, 8}});
  // The write is called directly on the shared record, with no writer thread involved.
  kestrune::write_window_state_file(*store->shared);
  EXPECT_TRUE(fs::is_directory(path));
  // written stays empty after the failure, so the state still counts as unwritten and will be
  // tried again.
  EXPECT_EQ(written(*store), std::nullopt);
  // The directory is the only entry; the temporary file of the failed write was removed.
  EXPECT_EQ(store_test::names_in(dir.path()), std::vector<std::string>{kFileName});

  fs::remove(path);
  // With the obstacle gone, the same call writes the pending state.
  kestrune::write_window_state_file(*store->shared);
  EXPECT_EQ(kestrune::parse_window_state(store_test::read_bytes(path)), pending(*store));
}

TEST(WindowStateWriter, PoisonedLocksStopRecordingButNotTheProgram) {
  Recording r;
  // With state_mutex poisoned, the move below cannot take a sample.
  r.store->shared->state_mutex.poison();
  r.move(500, 500);
  // pending reads through the same lock helper and still returns the restored state.
  EXPECT_EQ(pending(*r.store), (WindowState{120, 80, 1440, 900, false, 1.0}));
  // Both calls need only return, without throwing or ending the process.
  kestrune::write_window_state_now(*r.store);
  kestrune::flush_window_state(*r.store);
}

TEST(WindowStateWriter, ASleepingWriterEndsWhenItsLockIsPoisoned) {
  Recording r;
  // The first change starts a writer, which then sleeps through kNever.
  r.move(500, 500);  // starts the writer, which now waits out the long quiet period
  {
    // Confirms the writer exists, under writer_mutex.
    auto guard = r.store->writer_mutex.lock();
    ASSERT_TRUE(r.store->writer.has_value());
  }
  // Leaves the writer thread time to reach its wait before the poisoning.
  std::this_thread::sleep_for(20ms);
  r.store->shared->state_mutex.poison();
  const auto start = std::chrono::steady_clock::now();
  // Under 2 s shows the sleeping writer woke on the poisoning and ended, rather than sleeping out
  // kNever.
  kestrune::flush_window_state(*r.store);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// Runs `body` on a thread of its own and waits at most `limit` for it. When it
// is still running then, `release` is called to let it end, and the answer is
// false.
bool ends_within(std::chrono::milliseconds limit, const std::function<void()>& body,
                 const std::function<void()>& release) {
  // The promise is set only after body returns, so the future tells whether body has ended.
  std::promise<void> done;
  auto finished = done.get_future();
  // The lambda captures this frame's locals, which is why join below must run before the function
  // returns.
  std::thread runner([&] {
    body();
    done.set_value();
  });
  const bool in_time = finished.wait_for(limit) == std::future_status::ready;
  // release must let body end; otherwise the join below waits for good.
  if (!in_time) release();
  runner.join();
  return in_time;
}

TEST(WindowStateWriter, WhatStandsUnderTheFixedTemporaryNameIsNeverOpened) {
  // "desktop-window-state.json.tmp", as earlier versions named their temporary
  // file: a FIFO there must not block the write (and the exit waiting for
  // it), a hard link there must not have another file overwritten.
  for (const bool fifo : {true, false}) {
    // A FIFO would block an open for writing until a reader comes; a hard link written through
    // would change the other file as well.
    SCOPED_TRACE(fifo ? "a FIFO" : "a hard link to another file");
    Recording r;
    // The fixed temporary name, next to the state file.
    const fs::path fixed = r.path.string() + ".tmp";
    const fs::path other = r.dir / "other.txt";
    if (fifo) {
      ASSERT_EQ(::mkfifo(fixed.c_str(), 0600), 0);
    } else {
      store_test::write_bytes(other, "keep me");
      // other now has two links, one of them under the fixed name.
      fs::create_hard_link(other, fixed);
    }
    r.move(400, 300);
    // What the program's end runs: the quit preparation, then the release.
    EXPECT_TRUE(ends_within(
        10s,
        [&] {
          // The two steps the program's end runs, on a thread of their own with a 10 s limit.
          kestrune::write_window_state_now(*r.store);
          kestrune::flush_window_state(*r.store);
        },
        [&] {
          // A reader lets a writer blocked in opening the FIFO go on.
          const int reader = ::open(fixed.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
          std::this_thread::sleep_for(1s);
          if (reader >= 0) ::close(reader);
        }));
    // The state reaches the file anyway, written without touching the fixed name.
    EXPECT_EQ(kestrune::parse_window_state(store_test::read_bytes(r.path)),
              (WindowState{400, 300, 1440, 900, false, 1.0}));
    if (fifo) {
      // symlink_status looks at the entry itself, which must still be the FIFO.
      EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fixed)));
    } else {
      EXPECT_EQ(store_test::read_bytes(other), "keep me");
      // Two links remain: other itself and the fixed name, neither of them replaced.
      EXPECT_EQ(fs::hard_link_count(other), 2u);
    }
    // With the FIFO, the state file plus the FIFO; with the hard link, the state file, other and
    // the link.
    EXPECT_EQ(store_test::names_in(r.dir.path()).size(), fifo ? 2u : 3u)
        << "no temporary file is left";
  }
}

TEST(WindowStateWriter, AStuckWriteHoldsUpTheEndOnceAndOnlyForTheExitWait) {
  // A write that does not come back (a hung disk, a stalled network mount)
  // holds `write_lock` for as long as it hangs; here the test holds it. This
  // runs with the real exit wait.
  Recording r;
  const std::string before = store_test::read_bytes(r.path);
  // The guard sits in an optional so that reset can let the lock go at any point, here or in the
  // release step.
  std::optional<kestrune::PoisonMutex::Guard> hanging(r.store->shared->write_lock.lock());
  // The writer starts but sleeps through kNever, so the only write that runs is the one the steps
  // below ask for.
  r.move(400, 300);  // the writer starts and sleeps through the long quiet period
  // Returns how long one step took.
  const auto timed = [](const std::function<void()>& step) {
    const auto start = std::chrono::steady_clock::now();
    step();
    return std::chrono::steady_clock::now() - start;
  };
  std::chrono::steady_clock::duration quit{};
  std::chrono::steady_clock::duration loop_end{};
  std::chrono::steady_clock::duration release{};
  // The program's end: the quit preparation, the end of the run loop, the
  // store's release; none of them may wait for good.
  ASSERT_TRUE(ends_within(
      30s,
      [&] {
        // The first write waits on the held lock, up to kWindowGeometryExitWait, then gives up.
        quit = timed([&] { kestrune::write_window_state_now(*r.store); });
        // A second call behind the same stuck write must not wait again.
        loop_end = timed([&] { kestrune::write_window_state_now(*r.store); });
        // The release must not wait either.
        release = timed([&] { kestrune::flush_window_state(*r.store); });
      },
      [&] { hanging.reset(); }));
  EXPECT_GE(quit, kestrune::kWindowGeometryExitWait) << "the write is waited for, up to the limit";
  EXPECT_LT(quit, kestrune::kWindowGeometryExitWait + 3s);
  EXPECT_LT(loop_end, 1s) << "no second wait behind the same stuck write";
  EXPECT_LT(release, 1s);
  // While the lock is held, nothing reaches the file.
  EXPECT_EQ(store_test::read_bytes(r.path), before);

  // Once the write comes loose the geometry still lands, and every thread
  // lets go of the shared record.
  hanging.reset();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Waits until every thread has dropped its copy of the shared record, at most 5 s.
  while (r.store->shared.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(r.store->shared.use_count(), 1);
  EXPECT_EQ(kestrune::parse_window_state(store_test::read_bytes(r.path)),
            (WindowState{400, 300, 1440, 900, false, 1.0}));
  // The state file is the only entry left, with no temporary file beside it.
  EXPECT_EQ(store_test::names_in(r.dir.path()), std::vector<std::string>{kFileName});
}

}  // namespace
