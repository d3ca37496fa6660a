// What the service starts ends with it: the child leads a process group of
// its own, and whenever its end is seen (a clean end, a crash, a kill) what is
// left of the group is ended before anything goes on, while a service this
// program did not start is never touched. Helpers are the background
// processes of small shell scripts, or the stand-in's two sleeping children
// (its test option), which hold its listening socket as a real service's
// helpers might.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lifecycle/child_process.hpp"
#include "lifecycle/lifecycle_test_support.hpp"
#include "lifecycle/supervisor.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kestrune::ChildProcess;
using lifecycle_test::children_of_this_process;
using lifecycle_test::Launch;
using lifecycle_test::make_launch;
using lifecycle_test::Recorder;
using lifecycle_test::ServiceFaults;
using lifecycle_test::SupervisorRun;

namespace {

using Texts = std::vector<std::string>;
using Faults = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kSleepingChildren = "KESTRUNE_WEB_TEST_SLEEPING_CHILDREN";

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A process that is not a child of this test (a helper of one), held through
// a process descriptor from the moment its id is read, so that a reused id
// can never pass for it. One still running when this is destroyed is killed:
// a failing test leaves nothing behind.
class Helper {
 public:
  explicit Helper(pid_t pid) : pid_(pid), fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  Helper(Helper&& other) noexcept : pid_(other.pid_), fd_(std::exchange(other.fd_, -1)) {}
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  ~Helper() {
    if (fd_ < 0) return;
    if (!ended_within(0ms)) {
      ::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0);
      ended_within(2s);
    }
    ::close(fd_);
  }

  pid_t pid() const { return pid_; }
  // The descriptor could be opened: the process ran when its id was read.
  bool held() const { return fd_ >= 0; }
  // True once the process has ended (a zombie waiting for its new parent
  // counts as ended), waiting up to `limit` for it.
  bool ended_within(std::chrono::milliseconds limit) const {
    pollfd watched{fd_, POLLIN, 0};
    return ::poll(&watched, 1, static_cast<int>(limit.count())) == 1;
  }

 private:
  pid_t pid_;
  int fd_;
};

// The helpers whose ids a script or the stand-in wrote to `file`, one per
// line, once `count` of them are there (up to 10 s).
std::vector<Helper> read_helpers(const fs::path& file, std::size_t count) {
  std::vector<pid_t> pids;
  const auto deadline = Clock::now() + 10s;
  for (;;) {
    pids.clear();
    std::istringstream lines(read_file(file));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) pids.push_back(static_cast<pid_t>(std::stol(line)));
    }
    if (pids.size() >= count || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(10ms);
  }
  std::vector<Helper> helpers;
  for (pid_t pid : pids) helpers.emplace_back(pid);
  return helpers;
}

// Every helper is held and has ended within `limit`.
void expect_ended(const std::vector<Helper>& helpers, std::size_t count, std::chrono::milliseconds limit,
                  const std::string& what) {
  ASSERT_EQ(helpers.size(), count) << what;
  for (const Helper& helper : helpers) {
    EXPECT_TRUE(helper.held()) << what << ": helper " << helper.pid() << " never seen running";
    EXPECT_TRUE(helper.ended_within(limit)) << what << ": helper " << helper.pid() << " outlived it";
  }
}

// The state letter and the process group of a process, from its /proc entry.
struct ProcStat {
  char state = '?';
  pid_t group = -1;
};
std::optional<ProcStat> proc_stat(pid_t pid) {
  const std::string line = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  ProcStat stat;
  pid_t parent = 0;
  rest >> stat.state >> parent >> stat.group;
  return stat;
}

// Nothing listens on 127.0.0.1:port any more: a connection is refused. (A
// listening socket that a helper still holds would take it into its backlog.)
bool nothing_listens(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                       errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

// The port of the service whose ready file this is; 0 when unreadable.
int ready_file_port(const fs::path& ready_file) {
  std::smatch match;
  const std::string text = read_file(ready_file);
  if (!std::regex_search(text, match, std::regex("http://127\\.0\\.0\\.1:([0-9]+)/"))) return 0;
  return std::stoi(match[1]);
}

// ---- The child process and its group ---------------------------------------

class ChildGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = stand_in::Root::create();
    ASSERT_TRUE(root.ok());
    root_ = std::move(root.value());
  }
  void TearDown() override {
    EXPECT_TRUE(children_of_this_process().empty()) << "a child of the test survived";
  }
  fs::path pids() const { return root_->path() / "helpers"; }
  // A script that starts two helpers, writes their ids, then does `then`.
  // A stubborn helper ignores SIGTERM.
  ChildProcess spawn(const std::string& then, bool stubborn = false) {
    const std::string file = "'" + pids().string() + "'";
    const std::string second = stubborn ? "(trap '' TERM; exec sleep 30) &" : "sleep 30 &";
    auto child = ChildProcess::spawn(
        {lifecycle_test::write_script(root_->path(), "child.sh",
                                      "sleep 30 & echo $! > " + file + ".part; " + second + " echo $! >> " +
                                          file + ".part; mv " + file + ".part " + file + "; " + then),
         {}, root_->path() / "workspace"});
    if (!child.ok()) ADD_FAILURE() << child.error();
    return std::move(child.value());
  }
  std::unique_ptr<stand_in::Root> root_;
};

// However the child ends by itself, its helpers are gone by the time its end
// is reported, and without a needless wait when they end on SIGTERM.
TEST_F(ChildGroupTest, AChildThatEndsTakesItsHelpersWithIt) {
  struct Case {
    std::string then;
    bool exited;
    int code;
  };
  for (const Case& c : {Case{"exit 0", true, 0}, Case{"exit 3", true, 3}, Case{"kill -KILL $$", false, SIGKILL}}) {
    SCOPED_TRACE(c.then);
    fs::remove(pids());
    auto child = spawn(c.then);
    auto helpers = read_helpers(pids(), 2);
    const auto started = Clock::now();
    const auto status = child.wait_until(Clock::now() + 10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->exited, c.exited);
    EXPECT_EQ(status->code, c.code);
    expect_ended(helpers, 2, 0ms, "when its end was reported");
    // The helpers ended on SIGTERM: no wait for the grace to run out.
    EXPECT_LT(Clock::now() - started, ChildProcess::kGroupTermGrace);
  }
}

// A helper that ignores SIGTERM has the grace, then is killed; all the while
// the child stays unreaped, so the group's number cannot pass to another
// process's group while it is being signalled.
TEST_F(ChildGroupTest, AHelperIgnoringSigtermIsKilledAfterTheGraceWhileTheChildIsStillUnreaped) {
  auto child = spawn("exit 0", true);
  auto helpers = read_helpers(pids(), 2);
  ASSERT_EQ(helpers.size(), 2u);
  const pid_t leader = child.pid();

  std::optional<ProcStat> during_grace;
  std::thread observer([&] {
    // The polite helper ends on the SIGTERM that follows the child's end; the
    // stubborn one keeps the grace running.
    if (helpers[0].ended_within(10s)) during_grace = proc_stat(leader);
  });
  const auto started = Clock::now();
  const auto status = child.wait_until(Clock::now() + 15s);
  const auto took = Clock::now() - started;
  observer.join();

  ASSERT_TRUE(status);
  EXPECT_TRUE(status->clean());
  expect_ended(helpers, 2, 0ms, "when its end was reported");
  EXPECT_GE(took, ChildProcess::kGroupTermGrace - 100ms);
  EXPECT_LT(took, ChildProcess::kGroupTermGrace + 5s);
  ASSERT_TRUE(during_grace.has_value()) << "no entry for the child during the grace";
  EXPECT_EQ(during_grace->state, 'Z');
  EXPECT_EQ(during_grace->group, leader);
}

// Killing the child kills its group at once, and so does releasing a child
// that still runs; the group is the child's own, not the test's.
TEST_F(ChildGroupTest, KillingOrReleasingTheChildKillsItsWholeGroup) {
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "released" : "killed");
    fs::remove(pids());
    std::vector<Helper> helpers;
    Clock::time_point started;
    {
      auto child = spawn("exec sleep 30", true);
      helpers = read_helpers(pids(), 2);
      const auto stat = proc_stat(child.pid());
      ASSERT_TRUE(stat);
      EXPECT_EQ(stat->group, child.pid());
      EXPECT_NE(stat->group, ::getpgrp());
      started = Clock::now();
      if (!release) {
        EXPECT_TRUE(child.kill());
        const auto status = child.wait_until(Clock::now() + 10s);
        ASSERT_TRUE(status);
        EXPECT_FALSE(status->exited);
        EXPECT_EQ(status->code, SIGKILL);
        expect_ended(helpers, 2, 0ms, "when its end was reported");
      }
    }
    expect_ended(helpers, 2, 0ms, "once the child was gone");
    // Killed, not given the grace that the stubborn helper would use up.
    EXPECT_LT(Clock::now() - started, ChildProcess::kGroupTermGrace);
  }
}

// ---- The supervisor and the stand-in's children ----------------------------

// Records, at each connection, the helpers and the port of the service that
// just connected; at the recovering notice, whether the previous service's
// helpers had ended and nothing listened on its port any more, before the
// next start.
class GroupRecorder : public Recorder {
 public:
  explicit GroupRecorder(fs::path pid_file) : pid_file_(std::move(pid_file)) {}

  void connected(const kestrune::ServiceConnection& connection, kestrune::ConnectionMode mode) override {
    Recorder::connected(connection, mode);
    std::lock_guard lock(lock_);
    services_.push_back({read_helpers(pid_file_, 2), ready_file_port(reports().back().ready_file)});
  }
  void notice(std::string message, std::string title) override {
    if (title == kestrune::kTitleRecovering) {
      std::lock_guard lock(lock_);
      bool ended = !services_.empty() && services_.back().helpers.size() == 2;
      if (ended) {
        for (const Helper& helper : services_.back().helpers) ended = ended && helper.ended_within(0ms);
      }
      ended_before_recovery_.push_back(ended);
      listener_gone_before_recovery_.push_back(!services_.empty() && nothing_listens(services_.back().port));
    }
    Recorder::notice(std::move(message), std::move(title));
  }

  struct Service {
    std::vector<Helper> helpers;
    int port = 0;
  };
  std::vector<Service> services_;
  std::vector<bool> ended_before_recovery_;
  std::vector<bool> listener_gone_before_recovery_;
  std::mutex lock_;  // the three above

 private:
  fs::path pid_file_;
};

class SupervisorGroupTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(children_of_this_process().empty()) << "a child of the test survived";
  }
};

// The stand-in's helpers and its port, once the supervisor has returned.
void expect_all_ended(GroupRecorder& recorder, std::size_t services) {
  std::lock_guard lock(recorder.lock_);
  ASSERT_EQ(recorder.services_.size(), services);
  for (const auto& service : recorder.services_) {
    expect_ended(service.helpers, 2, 0ms, "when the supervisor returned");
    EXPECT_GT(service.port, 0);
    EXPECT_TRUE(nothing_listens(service.port)) << "something still listens on port " << service.port;
  }
}

TEST_F(SupervisorGroupTest, AQuitEndsTheServiceAndItsChildren) {
  Launch launch = make_launch(false);
  ServiceFaults faults(Faults{{kSleepingChildren, (launch.root->path() / "helpers").string()}});
  GroupRecorder recorder(launch.root->path() / "helpers");
  SupervisorRun run(launch, 0.1, recorder);
  ASSERT_TRUE(recorder.wait_for(1, 10s));
  run.quit();
  ASSERT_TRUE(run.finished(10s));
  EXPECT_EQ(recorder.texts(), (Texts{"connected owned", "quit 0"}));
  expect_all_ended(recorder, 1);
  EXPECT_FALSE(fs::exists(launch.exit_record()));
}

// Real times: stuck in "stopping" and deaf to its input, the service is
// killed at 14.5 s, and its children with it; they no longer hold its port.
TEST_F(SupervisorGroupTest, RealTimesAServiceKilledAtTheDeadlineTakesItsChildrenAndItsPortWithIt) {
  Launch launch = make_launch(false);
  ServiceFaults faults(Faults{{"KESTRUNE_WEB_TEST_PHASE", "stopping"},
                              {"KESTRUNE_WEB_TEST_IGNORE_STDIN_EOF", "1"},
                              {kSleepingChildren, (launch.root->path() / "helpers").string()}});
  GroupRecorder recorder(launch.root->path() / "helpers");
  SupervisorRun run(launch, 1.0, recorder);
  ASSERT_TRUE(recorder.wait_for(1, 10s));
  const auto started = Clock::now();
  run.quit();
  ASSERT_TRUE(run.finished(25s));
  const auto took = Clock::now() - started;
  EXPECT_GE(took, 14400ms);
  EXPECT_LT(took, 20s);
  EXPECT_EQ(recorder.texts(), (Texts{"connected owned", "quit 0"}));
  expect_all_ended(recorder, 1);
  EXPECT_NE(read_file(launch.exit_record()).find("\"forced\": true"), std::string::npos);
}

// A service that crashes leaves its children behind, holding its port: they
// are ended before the recovery starts the next service.
TEST_F(SupervisorGroupTest, ACrashedServicesChildrenAreEndedBeforeTheNextStart) {
  Launch launch = make_launch(false);
  ServiceFaults faults(Faults{{"KESTRUNE_WEB_TEST_CRASH_AFTER_READY_MS", "2500"},
                              {kSleepingChildren, (launch.root->path() / "helpers").string()}});
  GroupRecorder recorder(launch.root->path() / "helpers");
  SupervisorRun run(launch, 0.1, recorder);
  ASSERT_TRUE(recorder.wait_for(3, 20s));
  run.quit();
  ASSERT_TRUE(run.finished(10s));
  const Texts texts = recorder.texts();
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts[2], "connected owned");
  {
    std::lock_guard lock(recorder.lock_);
    EXPECT_EQ(recorder.ended_before_recovery_, std::vector<bool>{true});
    EXPECT_EQ(recorder.listener_gone_before_recovery_, std::vector<bool>{true});
  }
  expect_all_ended(recorder, 2);
}

// A service this program did not start, with children of its own: neither it
// nor they are touched, whether the program quits or the service ends.
TEST_F(SupervisorGroupTest, AnAttachedServiceAndItsChildrenAreLeftAlone) {
  for (bool service_ends : {false, true}) {
    SCOPED_TRACE(service_ends ? "the service ends" : "the program quits");
    auto root = stand_in::Root::create();
    ASSERT_TRUE(root.ok());
    const fs::path pid_file = root.value()->path() / "helpers";
    stand_in::Options options;
    options.env = {{kSleepingChildren, pid_file.string()}};
    auto started = stand_in::StandIn::start_ready(std::move(options));
    ASSERT_TRUE(started.ok()) << started.error();
    auto& service = started.value();
    auto helpers = read_helpers(pid_file, 2);
    ASSERT_EQ(helpers.size(), 2u);

    Launch launch = make_launch(false);
    launch.options.workspace = service->workspace();
    launch.options.private_state = service->private_state();
    launch.options.project = service->project();
    launch.options.agent_config_root = service->agent_config_root();
    launch.sidecars.web_dir = service->web_dir();
    Recorder recorder;
    recorder.probe = [&service](kestrune::CommandReceiver&) {
      kestrune::ExistingServiceProbe probe;
      probe.kind = kestrune::ExistingServiceProbe::Kind::existing;
      probe.connection = kestrune::ServiceConnection{service->url(), service->token(), service->service_id()};
      probe.mode = kestrune::ConnectionMode::Existing;
      return probe;
    };
    {
      SupervisorRun run(launch, 0.05, recorder);
      ASSERT_TRUE(recorder.wait_for(1, 5s));
      if (service_ends) {
        service->close_stdin();
        ASSERT_TRUE(run.finished(5s));
        EXPECT_EQ(recorder.texts(), (Texts{"connected existing", "ended normal"}));
      } else {
        std::this_thread::sleep_for(300ms);  // a few healthy probes
        run.quit();
        ASSERT_TRUE(run.finished(5s));
        EXPECT_EQ(recorder.texts(), (Texts{"connected existing", "quit 0"}));
        EXPECT_FALSE(service->exit_status()) << "the attached service was stopped";
      }
    }
    for (const Helper& helper : helpers) {
      EXPECT_TRUE(helper.held());
      EXPECT_FALSE(helper.ended_within(300ms)) << "a child of the attached service was ended";
    }
    service.reset();  // stops the service; the helpers end with `helpers`
  }
}

}  // namespace
