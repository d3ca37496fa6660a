// The program against the stand-in service in normal mode, end to end: each
// scenario runs in a process of its own (one application per process), a
// copy of this executable installed beside the stand-in's test variant (as
// "kestrune-web"), the companion and the web directory, as a user's
// installation is laid out. The copy runs the real setup and event loop with
// a test page and drives it (service_scenario_child.cpp); this side chooses
// the service's faults, starts an existing service where a scenario needs
// one, and judges the exit code, the time a close took to quit, the files
// left behind and the processes: no scenario may leave one running.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/stand_in.hpp"
#include "service_scenario_child.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

extern "C" char** environ;

namespace {

using Faults = std::map<std::string, std::string>;

constexpr const char* kProject = "demo-project";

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

struct ChildRun {
  int code = -1;  // -1: ended by a signal, or killed at the time limit
  bool timed_out = false;
  std::vector<std::string> failures;
  std::map<std::string, std::string> notes;
  std::string note(const std::string& key) const {
    const auto found = notes.find(key);
    return found == notes.end() ? std::string() : found->second;
  }
  bool checked = false;
  // From the close of the window to the end of the process; none when the
  // window was not closed.
  std::optional<std::chrono::milliseconds> quit_took;
  std::string report;
  std::string output;  // the child's standard output and error
};

// The exit record's exact bytes.
std::string exit_record(bool forced, const std::string& service_id, bool interrupted_entry) {
  std::string text = std::string("{\n  \"forced\": ") + (forced ? "true" : "false") +
                     ",\n"
                     "  \"message\": \"桌面拥有的服务未完整确认正常退出；请重新打开后核对中断任务。\",\n"
                     "  \"service_id\": \"" + service_id + "\",\n";
  if (!interrupted_entry) return text + "  \"unconfirmed\": []\n}";
  return text +
         "  \"unconfirmed\": [\n"
         "    {\n"
         "      \"conversation_id\": \"conv-interrupted-1\",\n"
         "      \"error_code\": \"turn_interrupted\",\n"
         "      \"project_id\": \"demo-project\"\n"
         "    }\n"
         "  ]\n"
         "}";
}

class ServiceScenarios : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-scenarios-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    install_ = root_ / "install";
    run_ = root_ / "run";
    for (const char* dir : {"install", "tmp", "home", "data", "run/workspace", "run/state",
                            "run/web", "run/agent-config"}) {
      fs::create_directories(root_ / dir);
    }
    const fs::path app = KESTRUNE_APP_DIR;
    fs::copy_file(fs::read_symlink("/proc/self/exe"), install_ / "kestrune-scenario");
    fs::copy_file(KESTRUNE_WEB_TEST_EXE, install_ / "kestrune-web");
    fs::copy_file(app / "kestrune-bridge", install_ / "kestrune-bridge");
    fs::copy(app / "web", install_ / "web", fs::copy_options::recursive);
    // The stand-in's fixture wants a page in the root it is given.
    std::ofstream(run_ / "web" / "index.html") << stand_in::kDefaultIndexHtml;
  }

  void TearDown() override {
    // The scenario's program has ended: whatever it started must be gone.
    for (int i = 0; i < 50 && !processes_under(install_).empty(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(processes_under(install_).empty()) << "a process of the scenario survived it";
    for (pid_t pid : processes_under(install_)) kill(pid, SIGKILL);
    existing_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path private_state() const { return run_ / "state"; }
  fs::path journal() const { return private_state() / "web-lifecycle.jsonl"; }
  fs::path record() const { return private_state() / "desktop-last-exit.json"; }
  fs::path request_log() const { return root_ / "requests.jsonl"; }

  // The journal's events of one service, oldest first.
  std::vector<std::string> events_of(const std::string& service_id) const {
    std::vector<std::string> events;
    std::istringstream lines(read_file(journal()));
    for (std::string line; std::getline(lines, line);) {
      const auto entry = nlohmann::json::parse(line, nullptr, false);
      if (entry.is_object() && entry.value("service_id", "") == service_id) {
        events.push_back(entry.value("event", ""));
      }
    }
    return events;
  }

  // "METHOD path" per request the services were sent.
  std::vector<std::string> requests() const {
    std::vector<std::string> seen;
    std::istringstream lines(read_file(request_log()));
    for (std::string line; std::getline(lines, line);) {
      const auto entry = nlohmann::json::parse(line, nullptr, false);
      if (entry.is_object()) seen.push_back(entry.value("method", "") + " " + entry.value("path", ""));
    }
    return seen;
  }

  // A service that runs before the program starts, in the program's own
  // private-state directory; its page is the installed one unless `page`.
  void start_existing(std::optional<std::string> page = std::nullopt, Faults faults = {}) {
    if (page) {
      std::ofstream(run_ / "web" / "index.html") << *page;
    } else {
      fs::copy_file(install_ / "web" / "index.html", run_ / "web" / "index.html",
                    fs::copy_options::overwrite_existing);
    }
    stand_in::Options options;
    options.root = run_;
    options.project = kProject;
    options.executable = KESTRUNE_WEB_TEST_EXE;
    options.env = {{"KESTRUNE_WEB_TEST_REQUEST_LOG", request_log().string()}};
    for (const auto& fault : faults) options.env.push_back(fault);
    auto started = stand_in::StandIn::start_ready(std::move(options));
    ASSERT_TRUE(started.ok()) << started.error();
    existing_ = std::move(started).value();
  }

  ChildRun run(const std::string& scenario, const Faults& faults = {}, double time_scale = 1.0,
               std::chrono::seconds limit = 90s) {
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
    env["KESTRUNE_WEB_TEST_REQUEST_LOG"] = request_log().string();
    env[kestrune::scenario::kReportVariable] = (root_ / "report").string();
    env[kestrune::scenario::kPrivateStateVariable] = private_state().string();
    if (existing_) env[kestrune::scenario::kExistingPidVariable] = std::to_string(existing_->pid());
    // The program's services get ready only once the page listens, except at
    // shortened times, whose readiness deadline a slow page would overrun.
    if (time_scale == 1.0) env[kestrune::scenario::kReadyGateVariable] = (root_ / "page-listens").string();
    for (const auto& [key, value] : faults) env[key] = value;
    std::vector<std::string> env_text;
    for (const auto& [key, value] : env) env_text.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::vector<std::string> args{(install_ / "kestrune-scenario").string(),
                                  "--scenario",
                                  scenario,
                                  std::to_string(time_scale),
                                  "--workspace",
                                  (run_ / "workspace").string(),
                                  "--private-state",
                                  private_state().string(),
                                  "--project",
                                  kProject,
                                  "--agent-config-root",
                                  (run_ / "agent-config").string()};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    const std::string output_path = (root_ / "output").string();
    const pid_t pid = fork();
    if (pid == 0) {
      const int null_fd = open("/dev/null", O_RDONLY);
      const int out_fd = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(null_fd, STDIN_FILENO);
      dup2(out_fd, STDOUT_FILENO);
      dup2(out_fd, STDERR_FILENO);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    ChildRun outcome;
    const auto deadline = Clock::now() + limit;
    int status = 0;
    Clock::time_point ended_at;
    for (;;) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        ended_at = Clock::now();
        break;
      }
      if (Clock::now() >= deadline) {
        outcome.timed_out = true;
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ended_at = Clock::now();
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    if (!outcome.timed_out && WIFEXITED(status)) outcome.code = WEXITSTATUS(status);
    outcome.output = read_file(output_path);
    outcome.report = read_file(root_ / "report");
    std::istringstream lines(outcome.report);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("FAIL ", 0) == 0) {
        outcome.failures.push_back(line.substr(5));
      } else if (line.rfind("NOTE ", 0) == 0) {
        const auto space = line.find(' ', 5);
        if (space != std::string::npos) outcome.notes[line.substr(5, space - 5)] = line.substr(space + 1);
      } else if (line == "CHECKED") {
        outcome.checked = true;
      } else if (line.rfind("CLOSING ", 0) == 0) {
        const Clock::time_point closing{std::chrono::nanoseconds(std::stoll(line.substr(8)))};
        outcome.quit_took = std::chrono::duration_cast<std::chrono::milliseconds>(ended_at - closing);
      }
    }
    return outcome;
  }

  fs::path root_;
  fs::path install_;
  fs::path run_;
  std::unique_ptr<stand_in::StandIn> existing_;
};

// The child's own checks all held, it reached its close, and the program
// then ended by itself with `code`.
void expect_passed(const ChildRun& run, int code = 0) {
  ASSERT_FALSE(run.timed_out) << run.report << run.output;
  for (const auto& failure : run.failures) ADD_FAILURE() << failure;
  EXPECT_TRUE(run.checked) << run.report << run.output;
  EXPECT_EQ(run.code, code) << run.report << run.output;
}

// A close that has nothing to wait for ends the program at once: from the
// close to the end of the process took under half a second with the
// machine's cores several times oversubscribed; the bound leaves room for
// more and still stands apart from any wait a quit could wrongly make (the
// service's 2 s grace, the 15 s stop).
void expect_quit_at_once(const ChildRun& run) {
  ASSERT_TRUE(run.quit_took.has_value()) << run.report;
  EXPECT_LT(*run.quit_took, 3000ms);
}

std::set<std::string> ready_files(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("web-ready-desktop-", 0) == 0) names.insert(name);
  }
  return names;
}

TEST_F(ServiceScenarios, ConnectsAndAQuitRunsTheWholeHandOff) {
  const ChildRun run = this->run("connect");
  expect_passed(run);
  const std::string service = run.note("service");
  EXPECT_EQ(events_of(service), (std::vector<std::string>{"started", "shutdown_requested",
                                                          "finish_accepted", "listener_closed"}));
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_LT(run.quit_took.value_or(0ms), 5000ms);
}

// The page never reports that it rendered: the fallback alone reveals the
// window (the child checks when and how), and a close then quits as usual.
TEST_F(ServiceScenarios, WithoutThePagesReportTheFallbackRevealsTheWindow) {
  const ChildRun run = this->run("fallback_reveal");
  expect_passed(run);
  EXPECT_EQ(events_of(run.note("service")),
            (std::vector<std::string>{"started", "shutdown_requested", "finish_accepted",
                                      "listener_closed"}));
}

// Each owned service crashes 1.5 s after it is ready.
TEST_F(ServiceScenarios, TwoRecoveriesThenTheBudgetIsSpent) {
  const ChildRun run = this->run("crashes", {{"KESTRUNE_WEB_TEST_CRASH_AFTER_READY_MS", "1500"}});
  expect_passed(run);
  expect_quit_at_once(run);
  // A ready file of its own for each start; a killed service leaves its own.
  EXPECT_EQ(ready_files(private_state()).size(), 3u);
  std::istringstream ids(run.note("services"));
  for (std::string id; std::getline(ids, id, ',');) {
    EXPECT_EQ(events_of(id), (std::vector<std::string>{"started"})) << id;
  }
}

TEST_F(ServiceScenarios, AServiceEndingCleanlyByItselfIsEndedAndACloseQuitsAtOnce) {
  const ChildRun run = this->run("clean_end");
  expect_passed(run);
  expect_quit_at_once(run);
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(ServiceScenarios, NeedsAttentionLeavesTheExitRecordOfTheUnconfirmedConversation) {
  const ChildRun run = this->run("connect_then_close", {{"KESTRUNE_WEB_TEST_NEEDS_ATTENTION", "1"}});
  expect_passed(run);
  const std::string service = run.note("service");
  EXPECT_EQ(read_file(record()), exit_record(false, service, true));
  EXPECT_EQ(events_of(service),
            (std::vector<std::string>{"started", "shutdown_requested", "listener_closed"}));
}

// At a tenth of the real times: polling ends at 1.2 s, the kill comes at 1.45 s.
TEST_F(ServiceScenarios, AServiceStuckInStoppingIsKilledAtTheDeadline) {
  const ChildRun run = this->run("connect_then_close", {{"KESTRUNE_WEB_TEST_PHASE", "stopping"},
                                                        {"KESTRUNE_WEB_TEST_IGNORE_STDIN_EOF", "1"}},
                                 0.1);
  expect_passed(run);
  EXPECT_EQ(read_file(record()), exit_record(true, run.note("service"), false));
  ASSERT_TRUE(run.quit_took.has_value());
  EXPECT_GE(*run.quit_took, 1400ms);
  EXPECT_LT(*run.quit_took, 5000ms);
  // Never asked to shut down: its phase was never "running".
  EXPECT_EQ(events_of(run.note("service")), (std::vector<std::string>{"started"}));
}

// The service's two children (the stand-in's test option), which hold its
// listening socket as a real service's helpers might, end with it: nothing of
// the service is left once the program has ended, and nothing listens on its
// port.
int helper_count(const fs::path& pid_file) {
  std::istringstream lines(read_file(pid_file));
  int count = 0;
  for (std::string line; std::getline(lines, line);) count += line.empty() ? 0 : 1;
  return count;
}

// Nothing listens on 127.0.0.1:port any more: a connection is refused. (A
// listening socket that a helper still holds would take it into its backlog.)
bool nothing_listens(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                       errno == ECONNREFUSED;
  close(fd);
  return refused;
}

TEST_F(ServiceScenarios, TheServicesChildrenEndWithItOnAQuit) {
  const fs::path helpers = root_ / "helpers";
  const ChildRun run = this->run("connect", {{"KESTRUNE_WEB_TEST_SLEEPING_CHILDREN", helpers.string()}});
  expect_passed(run);
  EXPECT_EQ(helper_count(helpers), 2);
  EXPECT_TRUE(processes_under(install_).empty()) << "a process of the service outlived the program";
}

// At a tenth of the real times (the supervisor's own test runs the kill at
// 14.5 s): killed, the service cannot close its listener; its children would
// keep the port.
TEST_F(ServiceScenarios, AServiceKilledAtTheDeadlineTakesItsChildrenAndItsPortWithIt) {
  const fs::path helpers = root_ / "helpers";
  const ChildRun run = this->run("connect_then_close", {{"KESTRUNE_WEB_TEST_PHASE", "stopping"},
                                                        {"KESTRUNE_WEB_TEST_IGNORE_STDIN_EOF", "1"},
                                                        {"KESTRUNE_WEB_TEST_SLEEPING_CHILDREN", helpers.string()}},
                                 0.1);
  expect_passed(run);
  EXPECT_EQ(read_file(record()), exit_record(true, run.note("service"), false));
  EXPECT_EQ(helper_count(helpers), 2);
  EXPECT_TRUE(processes_under(install_).empty()) << "a process of the service outlived the program";
  // The killed service's ready file stays behind and names its port.
  const auto left = ready_files(private_state());
  ASSERT_EQ(left.size(), 1u);
  const auto ready = nlohmann::json::parse(read_file(private_state() / *left.begin()), nullptr, false);
  ASSERT_TRUE(ready.is_object());
  const std::string url = ready.value("url", "");
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  const int port = std::atoi(url.c_str() + prefix.size());
  ASSERT_GT(port, 0) << url;
  EXPECT_TRUE(nothing_listens(port)) << "something still listens on port " << port;
}

TEST_F(ServiceScenarios, AQuitWhileTheServiceStartsStopsItAtOnce) {
  const ChildRun run = this->run("quit_while_starting", {{"KESTRUNE_WEB_TEST_READY_DELAY_MS", "8000"}});
  expect_passed(run);
  expect_quit_at_once(run);
  EXPECT_TRUE(ready_files(private_state()).empty());
  EXPECT_FALSE(fs::exists(private_state() / "web-service.json"));
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(ServiceScenarios, AnExitBeforeReadyIsShownWithItsCodeUntilTheUserQuits) {
  const ChildRun run = this->run("early_exit", {{"KESTRUNE_WEB_TEST_EXIT_BEFORE_READY", "3"}});
  expect_passed(run);
  expect_quit_at_once(run);
}

// The scenario kills the service, which would never get ready by itself.
TEST_F(ServiceScenarios, AServiceKilledBeforeReadyIsShownWithoutACodeUntilTheUserQuits) {
  const ChildRun run = this->run("killed_before_ready", {{"KESTRUNE_WEB_TEST_NO_READY", "1"}});
  expect_passed(run);
  expect_quit_at_once(run);
  EXPECT_TRUE(ready_files(private_state()).empty());
}

TEST_F(ServiceScenarios, AnExistingServiceOfTheSameBuildIsAttachedAndLeftRunning) {
  ASSERT_NO_FATAL_FAILURE(start_existing());
  const ChildRun run = this->run("existing_same");
  expect_passed(run);
  expect_quit_at_once(run);
  EXPECT_EQ(run.note("service"), existing_->service_id());
  EXPECT_FALSE(existing_->exit_status().has_value()) << "the attached service was stopped";
  EXPECT_EQ(existing_->journal_events(), (std::vector<std::string>{"started"}));
  for (const auto& request : requests()) EXPECT_EQ(request.rfind("POST", 0), std::string::npos) << request;
}

TEST_F(ServiceScenarios, AnotherBuildIsUsedWhenThePageSaysSo) {
  ASSERT_NO_FATAL_FAILURE(start_existing("<!doctype html><title>another build</title>\n"));
  const ChildRun run = this->run("existing_use");
  expect_passed(run);
  expect_quit_at_once(run);
  EXPECT_EQ(run.note("service"), existing_->service_id());
  EXPECT_FALSE(existing_->exit_status().has_value()) << "the attached service was stopped";
  EXPECT_EQ(existing_->journal_events(), (std::vector<std::string>{"started"}));
}

TEST_F(ServiceScenarios, AnOlderServiceIsShownInItsOwnPageWhenThePageSaysSo) {
  ASSERT_NO_FATAL_FAILURE(start_existing(std::nullopt, {{"KESTRUNE_WEB_TEST_BUILD_404", "1"}}));
  const ChildRun run = this->run("existing_legacy");
  expect_passed(run);
  expect_quit_at_once(run);
  EXPECT_FALSE(existing_->exit_status().has_value()) << "the attached service was stopped";
  EXPECT_EQ(existing_->journal_events(), (std::vector<std::string>{"started"}));
}

// The service's own page is opened with its token in the address, and served
// as a common static file server serves it, with validators that let a
// browser's cache keep it. Once the program has ended (and its engine's
// helpers with it), no file of the program's holds the token: the web view's
// directory, the data, cache and configuration homes, the home directory and
// TMPDIR. Only the service's own ready file, through which the token is handed
// over, may. What an earlier version's engine cached on disk goes too.
TEST_F(ServiceScenarios, AnOlderServicesPageLeavesItsTokenInNoFileOfTheProgram) {
  ASSERT_NO_FATAL_FAILURE(start_existing(std::nullopt, {{"KESTRUNE_WEB_TEST_BUILD_404", "1"},
                                                        {"KESTRUNE_WEB_TEST_STATIC_VALIDATORS", "1"}}));
  const std::string token = existing_->token();
  ASSERT_EQ(token.size(), 64u);
  const fs::path earlier = private_state() / "desktop-webview/cache/WebKitCache/Version 17/Records/" /
                           "0123456789ABCDEF0123456789ABCDEF01234567/Resource";
  fs::create_directories(earlier);
  std::ofstream(earlier / "89ABCDEF0123456789ABCDEF0123456789ABCDEF")
      << existing_->origin() << "/#token=" << token;
  for (const char* dir : {"cache", "config"}) fs::create_directories(root_ / dir);
  const ChildRun run =
      this->run("existing_legacy_kept_open", {{"XDG_CACHE_HOME", (root_ / "cache").string()},
                                              {"XDG_CONFIG_HOME", (root_ / "config").string()}});
  expect_passed(run);
  ASSERT_TRUE(fs::is_directory(private_state() / "desktop-webview")) << "the web view kept nothing at all";
  // The engine's helpers outlive the program by a moment and may still write.
  std::this_thread::sleep_for(2s);
  std::vector<std::string> holders;
  for (const fs::path& dir : {private_state(), root_ / "home", root_ / "data", root_ / "tmp",
                              root_ / "cache", root_ / "config"}) {
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file() || entry.path() == existing_->ready_file()) continue;
      if (read_file(entry.path()).find(token) != std::string::npos) {
        holders.push_back(entry.path().string());
      }
    }
  }
  EXPECT_TRUE(holders.empty()) << "the token is in " << holders.size() << " file(s), first "
                               << (holders.empty() ? "" : holders.front());
}

TEST_F(ServiceScenarios, ClosingTheWindowInsteadOfAnsweringQuitsAndLeavesTheServiceAlone) {
  ASSERT_NO_FATAL_FAILURE(start_existing("<!doctype html><title>another build</title>\n"));
  const ChildRun run = this->run("existing_close_while_asked");
  expect_passed(run);
  expect_quit_at_once(run);
  EXPECT_FALSE(existing_->exit_status().has_value()) << "the service was stopped";
  EXPECT_EQ(existing_->journal_events(), (std::vector<std::string>{"started"}));
}

TEST_F(ServiceScenarios, AnotherBuildDeclinedIsAskedAgainAndOnceGoneTheProgramStartsItsOwn) {
  ASSERT_NO_FATAL_FAILURE(start_existing("<!doctype html><title>another build</title>\n"));
  const std::string existing_id = existing_->service_id();
  const ChildRun run = this->run("existing_decline");
  expect_passed(run);
  const auto ended = existing_->wait_exit(5s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->clean());
  EXPECT_EQ(existing_->journal_events(), (std::vector<std::string>{"started", "listener_closed"}));
  const std::string own = run.note("service");
  EXPECT_NE(own, existing_id);
  EXPECT_EQ(events_of(own), (std::vector<std::string>{"started", "shutdown_requested",
                                                      "finish_accepted", "listener_closed"}));
}

TEST_F(ServiceScenarios, AStaleAnchorIsPassedOverForAServiceOfItsOwn) {
  ASSERT_NO_FATAL_FAILURE(start_existing());
  const std::string stale = existing_->service_id();
  existing_->kill();  // its anchor and ready file stay behind
  ASSERT_TRUE(fs::exists(existing_->anchor_file()));
  const ChildRun run = this->run("stale_anchor");
  expect_passed(run);
  EXPECT_NE(run.note("service"), stale);
  EXPECT_EQ(events_of(run.note("service")),
            (std::vector<std::string>{"started", "shutdown_requested", "finish_accepted",
                                      "listener_closed"}));
}

TEST_F(ServiceScenarios, AnAttachedServiceThatEndsIsShownAsEnded) {
  ASSERT_NO_FATAL_FAILURE(start_existing());
  const ChildRun run = this->run("existing_ends");
  expect_passed(run);
  expect_quit_at_once(run);
  const auto ended = existing_->wait_exit(5s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->clean());
}

// At a quarter of the real times: a probe every 0.5 s.
TEST_F(ServiceScenarios, AKilledAttachedServiceIsToldOnceAndNeverReplaced) {
  ASSERT_NO_FATAL_FAILURE(start_existing());
  const ChildRun run = this->run("existing_killed", {}, 0.25);
  expect_passed(run);
  expect_quit_at_once(run);
  const auto ended = existing_->wait_exit(5s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->signal, SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
  // The installed copy runs one scenario: --scenario <name> <time scale> <program arguments...>
  if (argc >= 4 && std::string(argv[1]) == "--scenario") {
    return kestrune::scenario::run_child(argv[2], std::atof(argv[3]),
                                         std::vector<std::string>(argv + 4, argv + argc));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
