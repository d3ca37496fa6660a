// Starts the built kestrune-desktop with a temporary data directory and checks
// what a user sees when the start fails: the exit code and the one line on
// standard error.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

struct Outcome {
  int code = -1;  // exit code, or -1 when ended by a signal or timed out
  std::string stderr_text;
  bool timed_out = false;
};

extern "C" char** environ;

// Runs the program with `args`, the test's environment changed by `env`
// (an empty value unsets), and waits at most `limit`.
Outcome run_program(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    auto eq = text.find('=');
    if (eq != std::string::npos) merged[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const auto& [key, value] : env) {
    if (value.empty()) {
      merged.erase(key);
    } else {
      merged[key] = value;
    }
  }
  std::vector<std::string> env_text;
  for (const auto& [key, value] : merged) env_text.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_text{KESTRUNE_DESKTOP_EXE};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int err_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err_pipe[1], STDERR_FILENO);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(err_pipe[1]);

  Outcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd pfd{err_pipe[0], POLLIN, 0};
    int ready = poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready <= 0) continue;
    ssize_t n = read(err_pipe[0], buffer, sizeof buffer);
    if (n <= 0) break;
    outcome.stderr_text.append(buffer, static_cast<size_t>(n));
  }
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!outcome.timed_out && WIFEXITED(status)) outcome.code = WEXITSTATUS(status);
  return outcome;
}

class ProgramExit : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-program-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "tmp");
    base_env_ = {{"XDG_DATA_HOME", (root_ / "data").string()},
                 {"HOME", (root_ / "home").string()},
                 {"TMPDIR", (root_ / "tmp").string()},
                 {"XDG_CACHE_HOME", (root_ / "cache").string()},
                 {"XDG_CONFIG_HOME", (root_ / "config").string()},
                 // No session bus, whatever the test's own environment names.
                 {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
  }
  void TearDown() override { fs::remove_all(root_); }

  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    auto merged = base_env_;
    for (auto& [key, value] : extra) merged[key] = value;
    return merged;
  }

  fs::path root_;
  std::map<std::string, std::string> base_env_;
};

TEST_F(ProgramExit, RefusedLaunchOptionsEndWith101AndTheSetupLine) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--project", "bad.id"},
       "Project 标识须为 1–64 位字母、数字、横线或下划线，并以字母或数字开头。"},
      {{"--smoke", "--smoke"},
       "支持 --workspace、--private-state、--project、--agent-config-root 或独立的 --smoke。"},
      {{"--smoke", "--project", "p1"}, "--smoke 必须单独使用，不能连接真实工作区。"},
      {{"--project"}, "启动参数缺少值。"},
      {{"--project", "a", "--project", "b"}, "启动参数重复。"},
      {{"--agent-config-root", "relative/dir"}, "渠道目录必须是没有上级跳转的绝对路径。"},
      {{"positional"},
       "支持 --workspace、--private-state、--project、--agent-config-root 或独立的 --smoke。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    Outcome outcome = run_program(c.args, env());
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.code, 101);
    // The one line, byte for byte: nothing else is written before the end.
    EXPECT_EQ(outcome.stderr_text, "Failed to setup app: " + c.message + "\n");
  }
  // A refused project id creates no directory at all.
  EXPECT_FALSE(fs::exists(root_ / "data" / "Kestrune" / "workspaces"));
  EXPECT_FALSE(fs::exists(root_ / "data" / "Kestrune" / "state"));
}

TEST_F(ProgramExit, NoWindowSystemEndsWith1AndTheOneFixedLine) {
  Outcome outcome = run_program({}, env({{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}));
  ASSERT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.code, 1);
  EXPECT_EQ(outcome.stderr_text,
            "Kestrune Desktop: 无法创建桌面窗口；请确认已安装 WebKitGTK / GTK Runtime，"
            "且桌面资源完整。\n");
}

// Starts the program, waits until `started` holds, asks it to end with
// SIGTERM as the desktop would, and returns its exit status.
// Standard error goes to `stderr_file` when one is given.
int run_until_then_terminate(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env,
                             const std::function<bool()>& started,
                             const fs::path& stderr_file = {}) {
  pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [key, value] : env) setenv(key.c_str(), value.c_str(), 1);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    if (!stderr_file.empty()) {
      int err_fd = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err_fd, STDERR_FILENO);
    }
    std::vector<std::string> argv_text{KESTRUNE_DESKTOP_EXE};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!started() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const bool was_started = started();
  kill(pid, SIGTERM);
  int status = 0;
  pid_t done = 0;
  const auto wait_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < wait_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -2;
  }
  if (!was_started) return -3;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ProgramExit, SignalToARunningProgramQuitsItWithZero) {
  // Started normally, the program makes its private directories and opens its
  // hidden window; the desktop asking it to end runs the program's own quit.
  const fs::path state = root_ / "data" / "Kestrune" / "state" / "first-trune";
  EXPECT_EQ(run_until_then_terminate({}, env(), [&] { return fs::exists(state); }), 0);
  EXPECT_EQ(fs::status(state).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(state.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_directory(root_ / "data" / "Kestrune" / "workspaces" / "first-trune"));
}

TEST_F(ProgramExit, SmokeRootLivesUntilTheProgramEnds) {
  const fs::path tmp = root_ / "tmp";
  auto smoke_root_present = [&] {
    for (const auto& entry : fs::directory_iterator(tmp)) {
      if (entry.path().filename().string().rfind("kestrune-desktop-smoke-", 0) == 0 &&
          fs::exists(entry.path() / "state" / "desktop-smoke")) {
        return true;
      }
    }
    return false;
  };
  const fs::path log = root_ / "smoke-stderr.log";
  EXPECT_EQ(run_until_then_terminate({"--smoke"}, env(), smoke_root_present, log), 0);
  EXPECT_TRUE(fs::is_empty(tmp)) << "the smoke root must be removed at the end";
  // In the sanitizer build this run is the check that the real program starts
  // and ends cleanly: no sanitizer report, no critical warning, no escaped exception.
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* bad : {"Sanitizer", "CRITICAL", "terminate called"}) {
    EXPECT_EQ(text.find(bad), std::string::npos) << text;
  }
  EXPECT_FALSE(fs::exists(root_ / "data" / "Kestrune")) << "smoke mode never touches real data";
}


// What xwininfo says of the window named "Kestrune" on the test's display;
// empty while there is none.
std::string kestrune_window_info() {
  FILE* pipe = popen("xwininfo -name Kestrune 2>/dev/null", "r");
  if (pipe == nullptr) return {};
  std::string text;
  char buffer[1024];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  pclose(pipe);
  return text;
}

TEST_F(ProgramExit, HiddenMainWindowIsRevealedAtItsDefaultSize) {
  // The window is created hidden; the embedded page reports that it rendered
  // (or, failing that, the reveal fallback shows it), and the window becomes
  // viewable at its logical size of 1280 x 800. The fallback on its own, with
  // a page that never reports, is a service scenario.
  std::string info;
  auto viewable = [&] {
    info = kestrune_window_info();
    return info.find("Map State: IsViewable") != std::string::npos;
  };
  EXPECT_EQ(run_until_then_terminate({}, env(), viewable), 0) << info;
  EXPECT_NE(info.find("Width: 1280"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 800"), std::string::npos) << info;
}

}  // namespace
