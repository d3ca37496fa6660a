// The real program's smoke run against the stand-in service, installed beside
// it as a user's installation would be: the service is the stand-in's test
// variant under the name "kestrune-web", its faults chosen through the
// environment that the program passes on to its child unchanged.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

extern "C" char** environ;

struct Outcome {
  int code = -1;  // -1: ended by a signal, or killed at the time limit
  bool timed_out = false;
  std::string out;
  std::string err;
  std::chrono::steady_clock::time_point ended_at;  // when the program's end was seen
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every process whose executable lies under `dir`.
std::vector<pid_t> processes_under(const fs::path& dir) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", link_ec);
    if (link_ec) continue;
    if (exe.string().rfind(dir.string() + "/", 0) == 0) found.push_back(std::stoi(name));
  }
  return found;
}

class SmokeScenarios : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-smoke-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    install_ = root_ / "install";
    fs::create_directories(install_);
    fs::create_directories(root_ / "tmp");
    const fs::path app = KESTRUNE_APP_DIR;
    fs::copy_file(app / "kestrune-desktop", install_ / "kestrune-desktop");
    fs::copy_file(KESTRUNE_WEB_TEST_EXE, install_ / "kestrune-web");
    fs::copy_file(app / "kestrune-bridge", install_ / "kestrune-bridge");
    fs::copy(app / "web", install_ / "web", fs::copy_options::recursive);
  }

  void TearDown() override {
    EXPECT_TRUE(processes_under(install_).empty()) << "a process of the run survived it";
    for (pid_t pid : processes_under(install_)) kill(pid, SIGKILL);
    fs::remove_all(root_);
  }

  Outcome run_smoke(const std::map<std::string, std::string>& faults,
                    std::chrono::seconds limit = std::chrono::seconds(90)) {
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text(*entry);
      const auto eq = text.find('=');
      if (eq != std::string::npos) env[text.substr(0, eq)] = text.substr(eq + 1);
    }
    env["TMPDIR"] = (root_ / "tmp").string();
    env["HOME"] = (root_ / "home").string();
    env["XDG_DATA_HOME"] = (root_ / "data").string();
    // No session bus, whatever the test's own environment names.
    env["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
    for (const auto& [key, value] : faults) env[key] = value;
    std::vector<std::string> env_text;
    for (const auto& [key, value] : env) env_text.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    const std::string exe = (install_ / "kestrune-desktop").string();
    const std::string out_path = (root_ / "stdout").string();
    const std::string err_path = (root_ / "stderr").string();
    const pid_t pid = fork();
    if (pid == 0) {
      const int null_fd = open("/dev/null", O_RDONLY);
      const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(null_fd, STDIN_FILENO);
      dup2(out_fd, STDOUT_FILENO);
      dup2(err_fd, STDERR_FILENO);
      char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("--smoke"), nullptr};
      execve(argv[0], argv, envp.data());
      _exit(127);
    }
    Outcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        outcome.timed_out = true;
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    outcome.ended_at = std::chrono::steady_clock::now();
    if (!outcome.timed_out && WIFEXITED(status)) outcome.code = WEXITSTATUS(status);
    outcome.out = read_file(out_path);
    outcome.err = read_file(err_path);
    // A child the program failed to stop would still be running now; give a
    // stopping one a moment to be reaped by the system.
    for (int i = 0; i < 50 && !processes_under(install_).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return outcome;
  }

  // No smoke root left in the run's TMPDIR once the program has ended: the
  // web engine's helpers, which write the web view's storage into it, ended
  // before it was removed. (Other programs of the run may leave their own
  // files there.)
  bool no_smoke_root() const {
    for (const auto& entry : fs::directory_iterator(root_ / "tmp")) {
      if (entry.path().filename().string().rfind("kestrune-desktop-smoke-", 0) == 0) {
        ADD_FAILURE() << "left behind: " << entry.path();
        return false;
      }
    }
    return true;
  }

  // No exit record anywhere under the run's root (the smoke run's private
  // state lies in a temporary directory there).
  bool no_exit_record() const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (it->path().filename() == "desktop-last-exit.json") return false;
    }
    return true;
  }

  // Puts a script in the service's place that notes every start of it in a
  // file, then runs the service itself.
  void note_service_starts() {
    fs::rename(install_ / "kestrune-web", install_ / "kestrune-web-real");
    std::ofstream(install_ / "kestrune-web") << "#!/bin/sh\necho started >> '" << starts_file().string()
                                             << "'\nexec \"$0-real\" \"$@\"\n";
    fs::permissions(install_ / "kestrune-web", fs::perms::owner_all);
  }
  int service_starts() const {
    std::istringstream lines(read_file(starts_file()));
    int count = 0;
    for (std::string line; std::getline(lines, line);) ++count;
    return count;
  }

  fs::path root_;
  fs::path install_;

 private:
  fs::path starts_file() const { return root_ / "service-starts"; }
};

constexpr const char* kReadyLine =
    "smoke: owned sidecar ready; authenticated workspace identity verified\n";
constexpr const char* kRenderedLine = "smoke: WebView page loaded and React main/button rendered\n";
constexpr const char* kStoppedLine = "smoke: owned sidecar shutdown confirmed\n";

// The requests of a run as "METHOD path", in the order the service took
// them, with every run of status probes in a row as one "status" entry.
std::vector<std::string> request_order(const fs::path& log) {
  std::vector<std::string> order;
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);) {
    const auto entry = nlohmann::json::parse(line, nullptr, false);
    if (!entry.is_object()) {
      order.push_back("unreadable: " + line);
      continue;
    }
    std::string request = entry.value("method", "") + " " + entry.value("path", "");
    if (request == "GET /api/v1/service") request = "status";
    if (request == "status" && !order.empty() && order.back() == "status") continue;
    order.push_back(request);
  }
  return order;
}

TEST_F(SmokeScenarios, AHealthyServiceGivesTheThreeLinesAndExitZero) {
  const fs::path log = root_ / "requests.jsonl";
  const Outcome outcome = run_smoke({{"KESTRUNE_WEB_TEST_REQUEST_LOG", log.string()}});
  ASSERT_FALSE(outcome.timed_out) << outcome.err;
  EXPECT_EQ(outcome.code, 0) << outcome.err;
  EXPECT_EQ(outcome.out, std::string(kReadyLine) + kRenderedLine + kStoppedLine) << outcome.err;

  // Ready once the status answers; then the hand-off: asked to shut down,
  // polled until ready to exit, and the finish under the command id.
  const std::vector<std::string> order = request_order(log);
  ASSERT_EQ(order.size(), 4u) << read_file(log);
  EXPECT_EQ(order[0], "status");
  EXPECT_EQ(order[1], "POST /api/v1/service/shutdown");
  EXPECT_EQ(order[2], "status");
  const std::string finish_prefix = "POST /api/v1/service/shutdown/";
  ASSERT_EQ(order[3].rfind(finish_prefix, 0), 0u) << order[3];
  const std::string finish = order[3].substr(finish_prefix.size());
  EXPECT_EQ(finish.size(), 32 + std::string("/finish").size()) << finish;
  EXPECT_EQ(finish.find_first_not_of("0123456789abcdef"), 32u) << finish;
  EXPECT_EQ(finish.substr(32), "/finish");
  // At least one poll between the readiness probe and the shutdown request.
  std::istringstream lines(read_file(log));
  int probes_before_shutdown = 0;
  for (std::string line; std::getline(lines, line) && line.find("\"POST\"") == std::string::npos;) {
    ++probes_before_shutdown;
  }
  EXPECT_GE(probes_before_shutdown, 2) << read_file(log);
  EXPECT_TRUE(no_exit_record()) << "a confirmed stop leaves no record";
  EXPECT_TRUE(no_smoke_root());
}

// A stop that is not confirmed, every time: the service ends with code 3
// after the whole hand-off. The third line says so and the run ends with 1.
TEST_F(SmokeScenarios, AnUnconfirmedStopIsTheThirdLineAndTheRunEndsWithOne) {
  const Outcome outcome = run_smoke({{"KESTRUNE_WEB_TEST_END_EXIT_CODE", "3"}});
  ASSERT_FALSE(outcome.timed_out) << outcome.err;
  EXPECT_EQ(outcome.code, 1) << outcome.err;
  EXPECT_EQ(outcome.out, std::string(kReadyLine) + kRenderedLine +
                             "smoke: owned sidecar shutdown unconfirmed\n")
      << outcome.err;
  EXPECT_TRUE(no_smoke_root());
}

// Each fault ends the run by itself with code 1, before the page is counted
// as rendered and without the line of a confirmed stop.
TEST_F(SmokeScenarios, AFailingServiceEndsTheRunWithOne) {
  const std::vector<std::map<std::string, std::string>> faults = {
      {{"KESTRUNE_WEB_TEST_EXIT_BEFORE_READY", "3"}},
      {{"KESTRUNE_WEB_TEST_STATUS_SERVICE_ID", "someone-else"}},
      {{"KESTRUNE_WEB_TEST_PHASE", "warming_up"}},
      {{"KESTRUNE_WEB_TEST_CRASH_AFTER_READY_MS", "0"}},
  };
  for (const auto& fault : faults) {
    const std::string name = fault.begin()->first;
    const Outcome outcome = run_smoke(fault);
    ASSERT_FALSE(outcome.timed_out) << name << "\n" << outcome.err;
    EXPECT_EQ(outcome.code, 1) << name << "\n" << outcome.out << outcome.err;
    EXPECT_EQ(outcome.out.find(kStoppedLine), std::string::npos) << name << "\n" << outcome.out;
    EXPECT_TRUE(no_smoke_root()) << name;
  }
}

// Real times: the run waits the whole 30 s for a ready file that never
// comes, then stops the service and ends with 1.
TEST_F(SmokeScenarios, RealTimesAReadyFileThatNeverComesEndsTheRunAtTheDeadline) {
  // When the service was first seen running: the deadline counts from its
  // start, while the program's own start before it takes what the machine
  // gives (seconds on a loaded one).
  const fs::path service = install_ / "kestrune-web";
  std::atomic<bool> stop_watching = false;
  std::optional<std::chrono::steady_clock::time_point> service_seen;
  std::thread watcher([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stop_watching && !service_seen && std::chrono::steady_clock::now() < until) {
      for (pid_t pid : processes_under(install_)) {
        std::error_code ec;
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == service) {
          service_seen = std::chrono::steady_clock::now();
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto started = std::chrono::steady_clock::now();
  const Outcome outcome = run_smoke({{"KESTRUNE_WEB_TEST_NO_READY", "1"}});
  stop_watching = true;
  watcher.join();
  ASSERT_FALSE(outcome.timed_out) << outcome.err;
  EXPECT_EQ(outcome.code, 1) << outcome.out << outcome.err;
  EXPECT_EQ(outcome.out.find(kReadyLine), std::string::npos) << outcome.out;
  EXPECT_GE(outcome.ended_at - started, std::chrono::seconds(30));
  ASSERT_TRUE(service_seen) << "the service never ran";
  // The deadline, the service's stop (it ends as soon as it is asked) and the
  // program's end: 31 s or so; the bound leaves room for a loaded machine,
  // and a second wait of the deadline would pass it.
  EXPECT_LT(outcome.ended_at - *service_seen, std::chrono::seconds(45));
}

// A service killed by a signal before it is ready ends the run at once with
// 1, not at the readiness deadline.
TEST_F(SmokeScenarios, AServiceKilledBeforeReadyEndsTheRunWithOneAtOnce) {
  const fs::path service = install_ / "kestrune-web";
  std::atomic<bool> killed = false;
  std::thread killer([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!killed && std::chrono::steady_clock::now() < until) {
      for (pid_t pid : processes_under(install_)) {
        std::error_code ec;
        if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == service) {
          killed = ::kill(pid, SIGKILL) == 0;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto started = std::chrono::steady_clock::now();
  const Outcome outcome = run_smoke({{"KESTRUNE_WEB_TEST_NO_READY", "1"}});
  const auto took = std::chrono::steady_clock::now() - started;
  killer.join();
  ASSERT_TRUE(killed) << "the service never ran";
  ASSERT_FALSE(outcome.timed_out) << outcome.err;
  EXPECT_EQ(outcome.code, 1) << outcome.out << outcome.err;
  EXPECT_EQ(outcome.out, "");
  EXPECT_LT(took, std::chrono::seconds(25));
}

// The service crashes 200 ms after its ready file: connected first, then
// the run ends with 1 (by the crash itself, or through an unconfirmed stop
// when the page was quicker), and a smoke run never starts it again.
TEST_F(SmokeScenarios, ACrashRightAfterReadyEndsTheRunWithOneWithoutARecovery) {
  note_service_starts();
  const Outcome outcome = run_smoke({{"KESTRUNE_WEB_TEST_CRASH_AFTER_READY_MS", "200"}});
  ASSERT_FALSE(outcome.timed_out) << outcome.err;
  EXPECT_EQ(outcome.code, 1) << outcome.out << outcome.err;
  EXPECT_EQ(outcome.out.rfind(kReadyLine, 0), 0u) << outcome.out;
  EXPECT_EQ(outcome.out.find(kStoppedLine), std::string::npos) << outcome.out;
  EXPECT_EQ(service_starts(), 1);
}

TEST_F(SmokeScenarios, AMissingCompanionStartsNoServiceAndEndsWithOne) {
  fs::remove(install_ / "kestrune-bridge");
  note_service_starts();
  const Outcome outcome = run_smoke({});
  ASSERT_FALSE(outcome.timed_out) << outcome.err;
  EXPECT_EQ(outcome.code, 1) << outcome.out << outcome.err;
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(service_starts(), 0);
}

}  // namespace
