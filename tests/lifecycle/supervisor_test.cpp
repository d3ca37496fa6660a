// The supervisor end to end against the stand-in service's test variant, with
// the rest of the shell replaced by a recorder of the supervisor's reports
// (the lifecycle updates themselves and the window are not part of these
// tests). Waits are shortened by the supervisor's time scale except where a
// test says it runs at the real times.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "connection/identifiers.hpp"
#include "connection/service_client.hpp"
#include "lifecycle/lifecycle_test_support.hpp"
#include "lifecycle/supervisor.hpp"
#include "service/loopback_server.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrune::ExistingServiceProbe;
using lifecycle_test::children_of_this_process;
using lifecycle_test::Launch;
using lifecycle_test::make_launch;
using lifecycle_test::Recorder;
using lifecycle_test::ServiceFaults;
using lifecycle_test::SupervisorRun;
namespace command = kestrune::supervisor_command;

namespace {

using Texts = std::vector<std::string>;
using Faults = std::vector<std::pair<std::string, std::string>>;

std::string notice(std::string_view title, std::string_view message) {
  return "notice " + std::string(title) + ": " + std::string(message);
}
const std::string kCannotOpen(kestrune::kTitleCannotOpen);
const std::string kRecoveringNotice = notice(kestrune::kTitleRecovering, kestrune::kRecovering);

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The events the service journalled for `service_id`, oldest first.
Texts journal_events(const fs::path& private_state, const std::string& service_id) {
  Texts events;
  std::ifstream in(private_state / "web-lifecycle.jsonl");
  for (std::string line; std::getline(in, line);) {
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_object() && value.value("service_id", "") == service_id) {
      events.push_back(value.value("event", ""));
    }
  }
  return events;
}

// The one child of this test while a single service runs.
pid_t only_child() {
  auto children = children_of_this_process();
  return children.size() == 1 ? children.front() : -1;
}

class SupervisorTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(children_of_this_process().empty()) << "a child of the test survived";
  }
};

// Real times throughout: a service that starts, connects and is stopped
// through the whole hand-off, in its order.
TEST_F(SupervisorTest, RealTimesOwnedServiceConnectsAndStopsThroughTheHandOff) {
  Launch launch = make_launch(false);
  Recorder recorder;
  {
    SupervisorRun run(launch, 1.0, recorder);
    ASSERT_TRUE(recorder.wait_for(1, 10s));
    auto reports = recorder.reports();
    ASSERT_EQ(recorder.texts(), Texts{"connected owned"});
    EXPECT_TRUE(std::regex_match(
        fs::path(reports[0].ready_file).filename().string(),
        std::regex("web-ready-desktop-[0-9a-f]{32}\\.json")));
    EXPECT_EQ(fs::path(reports[0].ready_file).parent_path(), launch.options.private_state);
    auto started = std::chrono::steady_clock::now();
    run.quit();
    ASSERT_TRUE(run.finished(16s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(recorder.texts(), (Texts{"connected owned", "quit 0"}));
    EXPECT_EQ(journal_events(launch.options.private_state, reports[0].service_id),
              (Texts{"started", "shutdown_requested", "finish_accepted", "listener_closed"}));
  }
  EXPECT_EQ(recorder.probes(), 1);
  EXPECT_FALSE(fs::exists(launch.exit_record()));
}

TEST_F(SupervisorTest, RealTimesSmokeRunPrintsItsThreeLinesAndQuitsWithZero) {
  Launch launch = make_launch(true, "desktop-smoke");
  Recorder recorder;
  SupervisorRun run(launch, 1.0, recorder);
  ASSERT_TRUE(recorder.wait_for(1, 10s));
  run.send(command::PageRendered{});
  ASSERT_TRUE(run.finished(16s));
  EXPECT_EQ(recorder.texts(), (Texts{"connected owned", "quit 0"}));
  EXPECT_EQ(run.output(),
            "smoke: owned sidecar ready; authenticated workspace identity verified\n"
            "smoke: WebView page loaded and React main/button rendered\n"
            "smoke: owned sidecar shutdown confirmed\n");
  EXPECT_FALSE(fs::exists(launch.exit_record()));
}

struct Scenario {
  std::string name;
  bool smoke;
  Faults faults;
  Texts expected;  // the whole sequence of reports, in order
  std::string output;  // smoke lines
  std::optional<std::string> executable_script = std::nullopt;  // instead of the stand-in
};

std::string smoke_ready_line() { return std::string(kestrune::kSmokeReadyLine); }

// Runs that end by themselves, with what the supervisor reported.
TEST_F(SupervisorTest, StartFailuresAndSmokeEndings) {
  const std::vector<Scenario> scenarios = {
      {"smoke: the ready file never comes", true, {{"KESTRUNE_WEB_TEST_NO_READY", "1"}},
       {notice(kCannotOpen, kestrune::kReadyTimeout), "quit 1"}, ""},
      {"smoke: exit before ready keeps its code", true, {{"KESTRUNE_WEB_TEST_EXIT_BEFORE_READY", "3"}},
       {notice(kCannotOpen, kestrune::early_exit_message({true, 3})), "quit 1"}, ""},
      // Crashes come 2 s after ready: the stand-in syncs its ready file to
      // disk, which a busy disk can stall for most of a second, and a crash
      // before the supervisor has seen the service ready is an early exit.
      {"smoke: a crash right after ready is never recovered", true,
       {{"KESTRUNE_WEB_TEST_CRASH_AFTER_READY_MS", "2000"}},
       {"connected owned", notice(kCannotOpen, kestrune::kRecoveryExhausted), "ended abnormal"},
       smoke_ready_line()},
      {"smoke: a foreign service id in the status", true,
       {{"KESTRUNE_WEB_TEST_STATUS_SERVICE_ID", "svc-someone-else"}},
       {notice(kCannotOpen, kestrune::kServiceIdentityForeign), "quit 1"}, ""},
      {"smoke: an unknown phase", true, {{"KESTRUNE_WEB_TEST_PHASE", "dreaming"}},
       {notice(kCannotOpen, kestrune::kServicePhaseUnknown), "quit 1"}, ""},
      {"smoke: the page never renders", true, {}, {"connected owned", "quit 1"}, smoke_ready_line()},
      {"smoke: killed by a signal before ready", true, {},
       {notice(kCannotOpen, kestrune::early_exit_message({false, SIGKILL})), "quit 1"}, "",
       "kill -KILL $$"},
      {"smoke: the service cannot be started", true, {},
       {notice(kCannotOpen, kestrune::kSpawnFailed), "quit 1"}, "", ""},
      {"exit before ready keeps its code", false, {{"KESTRUNE_WEB_TEST_EXIT_BEFORE_READY", "3"}},
       {notice(kCannotOpen, kestrune::early_exit_message({true, 3}))}, ""},
      {"the ready file never comes", false, {{"KESTRUNE_WEB_TEST_NO_READY", "1"}},
       {notice(kCannotOpen, kestrune::kReadyTimeout)}, ""},
      {"three crashes spend the recovery budget", false,
       {{"KESTRUNE_WEB_TEST_CRASH_AFTER_READY_MS", "2000"}},
       {"connected owned", kRecoveringNotice, "connected owned", kRecoveringNotice, "connected owned",
        notice(kCannotOpen, kestrune::kRecoveryExhausted), "ended abnormal"},
       ""},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    Launch launch = make_launch(scenario.smoke, scenario.smoke ? "desktop-smoke" : "demo-project");
    if (scenario.executable_script) {
      launch.sidecars.web_executable =
          scenario.executable_script->empty()
              ? launch.root->path() / "missing-kestrune-web"
              : lifecycle_test::write_script(launch.root->path(), "kestrune-web", *scenario.executable_script);
    }
    ServiceFaults faults(scenario.faults);
    Recorder recorder;
    SupervisorRun run(launch, 0.1, recorder);
    ASSERT_TRUE(recorder.wait_for(scenario.expected.size(), 20s)) << ::testing::PrintToString(recorder.texts());
    if (scenario.smoke || scenario.expected.back().starts_with("ended")) {
      ASSERT_TRUE(run.finished(10s));
    } else {
      // A failed start is shown until the user quits.
      std::this_thread::sleep_for(200ms);
      EXPECT_FALSE(run.finished(0ms));
      run.quit();
      ASSERT_TRUE(run.finished(10s));
      auto expected = scenario.expected;
      expected.push_back("quit 0");
      EXPECT_EQ(recorder.texts(), expected);
      // A first start that failed looks for another instance before it says so.
      EXPECT_EQ(recorder.probes(), 2);
      continue;
    }
    EXPECT_EQ(recorder.texts(), scenario.expected);
    EXPECT_EQ(run.output(), scenario.output);
    if (scenario.expected.size() > 2 && scenario.expected[2] == "connected owned") {
      // Each recovery starts with a ready file of its own.
      auto reports = recorder.reports();
      EXPECT_NE(reports[0].ready_file, reports[2].ready_file);
      EXPECT_NE(reports[0].service_id, reports[2].service_id);
    }
    EXPECT_FALSE(fs::exists(launch.exit_record()));
  }
}

TEST_F(SupervisorTest, OneCrashRecoversWithANewReadyFile) {
  Launch launch = make_launch(false);
  ServiceFaults faults(Faults{{"KESTRUNE_WEB_TEST_CRASH_AFTER_READY_MS", "2500"}});
  Recorder recorder;
  SupervisorRun run(launch, 0.1, recorder);
  ASSERT_TRUE(recorder.wait_for(3, 20s));
  run.quit();
  ASSERT_TRUE(run.finished(10s));
  EXPECT_EQ(recorder.texts(), (Texts{"connected owned", kRecoveringNotice, "connected owned", "quit 0"}));
  auto reports = recorder.reports();
  EXPECT_NE(reports[0].ready_file, reports[2].ready_file);
  EXPECT_NE(reports[0].service_id, reports[2].service_id);
  EXPECT_EQ(journal_events(launch.options.private_state, reports[2].service_id),
            (Texts{"started", "shutdown_requested", "finish_accepted", "listener_closed"}));
}

TEST_F(SupervisorTest, AServiceThatEndsCleanlyByItselfIsReportedAsEndedNormally) {
  Launch launch = make_launch(false);
  Recorder recorder;
  SupervisorRun run(launch, 0.1, recorder);
  ASSERT_TRUE(recorder.wait_for(1, 10s));
  pid_t child = only_child();
  ASSERT_GT(child, 0);
  ::kill(child, SIGTERM);  // the stand-in ends with 0 on SIGTERM
  ASSERT_TRUE(run.finished(10s));
  EXPECT_EQ(recorder.texts(), (Texts{"connected owned", "ended normal"}));
}

TEST_F(SupervisorTest, NeedsAttentionLeavesTheExitRecordWithTheUnconfirmedConversation) {
  Launch launch = make_launch(false);
  ServiceFaults faults(Faults{{"KESTRUNE_WEB_TEST_NEEDS_ATTENTION", "1"}});
  Recorder recorder;
  SupervisorRun run(launch, 0.1, recorder);
  ASSERT_TRUE(recorder.wait_for(1, 10s));
  const std::string service_id = recorder.reports()[0].service_id;
  run.quit();
  ASSERT_TRUE(run.finished(10s));
  EXPECT_EQ(recorder.texts(), (Texts{"connected owned", "quit 0"}));
  EXPECT_EQ(read_file(launch.exit_record()),
            "{\n"
            "  \"forced\": false,\n"
            "  \"message\": \"桌面拥有的服务未完整确认正常退出；请重新打开后核对中断任务。\",\n"
            "  \"service_id\": \"" + service_id + "\",\n"
            "  \"unconfirmed\": [\n"
            "    {\n"
            "      \"conversation_id\": \"conv-interrupted-1\",\n"
            "      \"error_code\": \"turn_interrupted\",\n"
            "      \"project_id\": \"demo-project\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST_F(SupervisorTest, AServiceStuckInStoppingIsKilledAtTheDeadlineAndTheRecordSaysForced) {
  Launch launch = make_launch(false);
  ServiceFaults faults(Faults{{"KESTRUNE_WEB_TEST_PHASE", "stopping"}, {"KESTRUNE_WEB_TEST_IGNORE_STDIN_EOF", "1"}});
  Recorder recorder;
  SupervisorRun run(launch, 0.1, recorder);
  ASSERT_TRUE(recorder.wait_for(1, 10s));
  const std::string service_id = recorder.reports()[0].service_id;
  auto started = std::chrono::steady_clock::now();
  run.quit();
  ASSERT_TRUE(run.finished(10s));
  auto took = std::chrono::steady_clock::now() - started;
  // 15 s scaled: polling until 1.2 s, the kill at 1.45 s, the end seen at once.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(recorder.texts(), (Texts{"connected owned", "quit 0"}));
  EXPECT_EQ(read_file(launch.exit_record()),
            "{\n  \"forced\": true,\n  \"message\": \"桌面拥有的服务未完整确认正常退出；请重新打开后核对中断任务。\",\n"
            "  \"service_id\": \"" + service_id + "\",\n  \"unconfirmed\": []\n}");
}

TEST_F(SupervisorTest, QuitWhileStartingStopsTheChildAndQuitsAtOnce) {
  Launch launch = make_launch(false);
  ServiceFaults faults(Faults{{"KESTRUNE_WEB_TEST_READY_DELAY_MS", "5000"}});
  Recorder recorder;
  SupervisorRun run(launch, 0.2, recorder);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(children_of_this_process().size(), 1u);
  auto started = std::chrono::steady_clock::now();
  run.quit();
  ASSERT_TRUE(run.finished(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(recorder.texts(), Texts{"quit 0"});
}

TEST_F(SupervisorTest, UnresolvedServiceFilesAreShownUntilQuitWithoutAnySpawn) {
  Launch launch = make_launch(false);
  Recorder recorder;
  SupervisorRun run(launch, 0.1, recorder, std::string("缺少本地服务文件。"));
  ASSERT_TRUE(recorder.wait_for(1, 5s));
  EXPECT_TRUE(children_of_this_process().empty());
  run.quit();
  ASSERT_TRUE(run.finished(5s));
  EXPECT_EQ(recorder.texts(), (Texts{notice(kCannotOpen, "缺少本地服务文件。"), "quit 0"}));
  EXPECT_EQ(recorder.probes(), 0);
}

TEST_F(SupervisorTest, NavigationFailureWhileOwnedIsANoticeAndOwnershipStays) {
  Launch launch = make_launch(false);
  Recorder recorder;
  SupervisorRun run(launch, 0.1, recorder);
  ASSERT_TRUE(recorder.wait_for(1, 10s));
  run.send(command::NavigationFailed{});
  run.send(command::ExistingServiceChoice{"stale", true});
  ASSERT_TRUE(recorder.wait_for(2, 5s));
  run.quit();
  ASSERT_TRUE(run.finished(10s));
  EXPECT_EQ(recorder.texts(),
            (Texts{"connected owned", notice(kCannotOpen, kestrune::kNavigationFailedOwned), "quit 0"}));
}

TEST_F(SupervisorTest, AFailedStartWaitsForItsChildWithoutKillingItUntilTheUserQuits) {
  Launch launch = make_launch(false);
  ServiceFaults faults(Faults{{"KESTRUNE_WEB_TEST_NO_READY", "1"}, {"KESTRUNE_WEB_TEST_IGNORE_STDIN_EOF", "1"}});
  Recorder recorder;
  SupervisorRun run(launch, 0.1, recorder);
  // 3 s to the readiness deadline, then 0.5 s to the notice.
  ASSERT_TRUE(recorder.wait_for(1, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(children_of_this_process().size(), 1u);  // still waited for, not killed
  run.quit();
  ASSERT_TRUE(run.finished(10s));
  EXPECT_EQ(recorder.texts(),
            (Texts{notice(kestrune::kTitleExitCheck, kestrune::kCancelledStartUnconfirmed),
                   notice(kestrune::kTitleExitCheck, kestrune::kStartExitUnconfirmed), "quit 1"}));
}

TEST_F(SupervisorTest, ALateReadyFileStillConnectsBeforeTheDeadline) {
  Launch launch = make_launch(false);
  // The deadline is 3 s at this scale.
  ServiceFaults faults(Faults{{"KESTRUNE_WEB_TEST_READY_DELAY_MS", "2200"}});
  Recorder recorder;
  SupervisorRun run(launch, 0.1, recorder);
  ASSERT_TRUE(recorder.wait_for(1, 10s));
  run.quit();
  ASSERT_TRUE(run.finished(10s));
  EXPECT_EQ(recorder.texts(), (Texts{"connected owned", "quit 0"}));
}

TEST_F(SupervisorTest, AnEndAfterTheServiceAcceptedAFinishIsNotRecovered) {
  Launch launch = make_launch(false);
  Recorder recorder;
  SupervisorRun run(launch, 0.1, recorder);
  ASSERT_TRUE(recorder.wait_for(1, 10s));
  const std::string service_id = recorder.reports()[0].service_id;
  std::ofstream(launch.options.private_state / "web-lifecycle.jsonl", std::ios::app)
      << nlohmann::json{{"service_id", service_id}, {"event", "finish_accepted"}}.dump() << "\n";
  ::kill(only_child(), SIGKILL);
  ASSERT_TRUE(run.finished(10s));
  EXPECT_EQ(recorder.texts(), (Texts{"connected owned", "ended abnormal"}));
}

// A service this program did not start: attached without a spawn, never stopped.
class ExistingServiceTest : public SupervisorTest {
 protected:
  void SetUp() override {
    auto service = stand_in::StandIn::start_ready();
    ASSERT_TRUE(service.ok()) << service.error();
    service_ = std::move(service.value());
    launch_.options.workspace = service_->workspace();
    launch_.options.private_state = service_->private_state();
    launch_.options.project = service_->project();
    launch_.options.agent_config_root = service_->agent_config_root();
    launch_.sidecars.web_executable = KESTRUNE_STAND_IN_TEST_EXE;
    launch_.sidecars.web_dir = service_->web_dir();
    recorder_.probe = [this](kestrune::CommandReceiver&) {
      ExistingServiceProbe probe;
      probe.kind = ExistingServiceProbe::Kind::existing;
      probe.connection = kestrune::ServiceConnection{service_->url(), service_->token(), service_->service_id()};
      probe.mode = kestrune::ConnectionMode::ExistingUnverified;
      return probe;
    };
  }
  void TearDown() override {
    service_.reset();
    SupervisorTest::TearDown();
  }
  std::unique_ptr<stand_in::StandIn> service_;
  Launch launch_;
  Recorder recorder_;
};

TEST_F(ExistingServiceTest, QuitLeavesTheAttachedServiceRunning) {
  {
    SupervisorRun run(launch_, 0.05, recorder_);
    ASSERT_TRUE(recorder_.wait_for(1, 5s));
    std::this_thread::sleep_for(300ms);  // a few healthy probes
    EXPECT_EQ(children_of_this_process().size(), 1u);  // the fixture's service only
    run.quit();
    ASSERT_TRUE(run.finished(5s));
  }
  EXPECT_EQ(recorder_.texts(), (Texts{"connected existing_unverified", "quit 0"}));
  EXPECT_FALSE(service_->exit_status());
  EXPECT_EQ(journal_events(service_->private_state(), service_->service_id()), Texts{"started"});
}

TEST_F(ExistingServiceTest, AnAttachedServiceThatClosesItsListenerHasEndedNormally) {
  SupervisorRun run(launch_, 0.05, recorder_);
  ASSERT_TRUE(recorder_.wait_for(1, 5s));
  service_->close_stdin();
  ASSERT_TRUE(run.finished(5s));
  EXPECT_EQ(recorder_.texts(), (Texts{"connected existing_unverified", "ended normal"}));
}

TEST_F(ExistingServiceTest, AKilledAttachedServiceIsToldOnceAtTheThirdMiss) {
  SupervisorRun run(launch_, 0.05, recorder_);
  ASSERT_TRUE(recorder_.wait_for(1, 5s));
  service_->kill();
  ASSERT_TRUE(recorder_.wait_for(2, 5s));
  std::this_thread::sleep_for(600ms);  // several more misses: no second notice
  run.quit();
  ASSERT_TRUE(run.finished(5s));
  EXPECT_EQ(recorder_.texts(),
            (Texts{"connected existing_unverified", notice(kCannotOpen, kestrune::kExistingLost), "quit 0"}));
}

TEST_F(SupervisorTest, ProbeOutcomesAbortErrorAndAServiceFoundAfterAFailedStart) {
  {
    Launch launch = make_launch(false);
    Recorder recorder;
    recorder.probe = [](kestrune::CommandReceiver&) { ExistingServiceProbe probe;
      probe.kind = ExistingServiceProbe::Kind::abort;
      return probe;
    };
    SupervisorRun run(launch, 0.1, recorder);
    ASSERT_TRUE(run.finished(5s));
    EXPECT_EQ(recorder.texts(), Texts{"quit 0"});
  }
  {
    Launch launch = make_launch(true, "desktop-smoke");
    Recorder recorder;
    recorder.probe = [](kestrune::CommandReceiver&) {
      ExistingServiceProbe probe;
      probe.kind = ExistingServiceProbe::Kind::error;
      probe.message = "记录有误。";
      return probe;
    };
    SupervisorRun run(launch, 0.1, recorder);
    ASSERT_TRUE(run.finished(5s));
    EXPECT_EQ(recorder.texts(), (Texts{notice(kCannotOpen, "记录有误。"), "quit 1"}));
  }
  {
    // The first start fails; meanwhile another instance has appeared.
    auto other = stand_in::StandIn::start_ready();
    ASSERT_TRUE(other.ok());
    Launch launch = make_launch(false);
    launch.sidecars.web_executable = launch.root->path() / "missing-kestrune-web";
    Recorder recorder;
    recorder.probe = [&recorder, &other](kestrune::CommandReceiver&) {
      ExistingServiceProbe probe;
      if (recorder.probes() < 2) return probe;
      probe.kind = ExistingServiceProbe::Kind::existing;
      probe.connection =
          kestrune::ServiceConnection{(*other)->url(), (*other)->token(), (*other)->service_id()};
      return probe;
    };
    SupervisorRun run(launch, 0.1, recorder);
    ASSERT_TRUE(recorder.wait_for(1, 5s));
    run.quit();
    ASSERT_TRUE(run.finished(5s));
    EXPECT_EQ(recorder.texts(), (Texts{"connected existing", "quit 0"}));
  }
}

// The recovery budget at the real times, for instants of the test's choosing:
// seconds after the first unexpected end, each end asking for a recovery then.
TEST(RecoveryBudget, AtMostTwoRecoveriesWithinARolling300Seconds) {
  using Clock = kestrune::ChildProcess::Clock;
  struct Case {
    std::string what;
    std::vector<double> ends;
    std::vector<bool> recovered;
  };
  const std::vector<Case> cases = {
      {"the third end 250 s after the first is one too many", {0, 100, 250}, {true, true, false}},
      {"the third end 301 s after the first recovers again", {0, 100, 301}, {true, true, true}},
      {"a recovery exactly 300 s old no longer counts", {0, 100, 300}, {true, true, true}},
      {"one a moment short of 300 s still counts", {0, 100, 299.999}, {true, true, false}},
      {"only the recoveries that aged out are dropped", {0, 100, 301, 350}, {true, true, true, false}},
      {"an end that was not recovered does not count", {0, 100, 250, 360}, {true, true, false, true}},
  };
  const Clock::time_point first = Clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::deque<Clock::time_point> times;
    std::vector<bool> recovered;
    for (const double seconds : c.ends) {
      const auto at = first + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
      recovered.push_back(kestrune::take_recovery(times, at));
    }
    EXPECT_EQ(recovered, c.recovered);
  }
}

// The budget through the supervisor at time scale `scale`: recoveries at
// about 0 s and 3 s; an end more than a window (300 s scaled) after the first
// recovery is recovered again, and the end right after it, with the second
// recovery still inside the window, is not.
void a_recovery_older_than_the_window_stops_counting(double scale) {
  const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(300s * scale);
  Launch launch = make_launch(false);
  Recorder recorder;
  SupervisorRun run(launch, scale, recorder);
  auto crash_once_connected = [&](std::size_t connected_reports) {
    ASSERT_TRUE(recorder.wait_for(connected_reports, 10s)) << ::testing::PrintToString(recorder.texts());
    ASSERT_EQ(recorder.texts().back(), "connected owned");
    const pid_t child = only_child();
    ASSERT_GT(child, 0);
    ::kill(child, SIGKILL);
  };
  ASSERT_NO_FATAL_FAILURE(crash_once_connected(1));
  ASSERT_TRUE(recorder.wait_for(2, 5s));
  // The first recovery was counted no later than now.
  const auto first_recovery = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3s);
  ASSERT_NO_FATAL_FAILURE(crash_once_connected(3));
  std::this_thread::sleep_until(first_recovery + window + 1s);
  ASSERT_NO_FATAL_FAILURE(crash_once_connected(5));
  ASSERT_NO_FATAL_FAILURE(crash_once_connected(7));
  ASSERT_TRUE(run.finished(10s));
  EXPECT_EQ(recorder.texts(),
            (Texts{"connected owned", kRecoveringNotice, "connected owned", kRecoveringNotice,
                   "connected owned", kRecoveringNotice, "connected owned",
                   notice(kCannotOpen, kestrune::kRecoveryExhausted), "ended abnormal"}));
}

// At a time scale that makes the window 12 s.
TEST_F(SupervisorTest, ARecoveryOlderThanTheWindowStopsCounting) {
  a_recovery_older_than_the_window_stops_counting(0.04);
}

// The same at the real times: a run of five minutes, which ctest starts first
// as an entry of its own (lifecycle_recovery_window_real_time) and leaves out
// of lifecycle_supervisor_test.
TEST_F(SupervisorTest, RealTimesARecoveryOlderThanTheWindowStopsCounting) {
  a_recovery_older_than_the_window_stops_counting(1.0);
}

// A recovery whose start fails or is cancelled ends the service that crashed,
// abnormally; a failure also says why.
TEST_F(SupervisorTest, ARecoveryThatDoesNotStartEndsTheCrashedServiceAbnormally) {
  struct Case {
    std::string what;
    bool service_gone;  // the executable is removed before the crash
    bool quit_while_starting;  // the new service waits for a gate the test never opens
    Texts expected;
  };
  const std::vector<Case> cases = {
      {"the service can no longer be started", true, false,
       {"connected owned", kRecoveringNotice, notice(kCannotOpen, kestrune::kSpawnFailed), "ended abnormal"}},
      {"a quit while the new service starts", false, true,
       {"connected owned", kRecoveringNotice, "ended abnormal"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Launch launch = make_launch(false);
    const fs::path executable = launch.root->path() / "kestrune-web";
    fs::create_symlink(KESTRUNE_STAND_IN_TEST_EXE, executable);
    launch.sidecars.web_executable = executable;
    const fs::path gate = launch.root->path() / "ready-gate";
    std::ofstream(gate) << "open";
    ServiceFaults faults(Faults{{"KESTRUNE_WEB_TEST_READY_AFTER_FILE", gate.string()}});
    Recorder recorder;
    SupervisorRun run(launch, 0.1, recorder);
    ASSERT_TRUE(recorder.wait_for(1, 10s));
    const std::string crashed = recorder.reports()[0].service_id;
    if (c.service_gone) fs::remove(executable);
    if (c.quit_while_starting) fs::remove(gate);
    ::kill(only_child(), SIGKILL);
    ASSERT_TRUE(recorder.wait_for(2, 5s));
    if (c.quit_while_starting) {
      for (int i = 0; i < 200 && only_child() <= 0; ++i) std::this_thread::sleep_for(10ms);
      ASSERT_GT(only_child(), 0) << "the new service never started";
      run.quit();
    }
    ASSERT_TRUE(run.finished(10s));
    EXPECT_EQ(recorder.texts(), c.expected);
    EXPECT_EQ(recorder.reports().back().service_id, crashed);
    // A recovery looks for no other instance.
    EXPECT_EQ(recorder.probes(), 1);
  }
}

// The exit record as the stop writes it.
std::string exit_record(bool forced, const std::string& service_id, const std::string& unconfirmed) {
  return "{\n  \"forced\": " + std::string(forced ? "true" : "false") +
         ",\n  \"message\": \"桌面拥有的服务未完整确认正常退出；请重新打开后核对中断任务。\",\n"
         "  \"service_id\": \"" + service_id + "\",\n  \"unconfirmed\": " + unconfirmed + "\n}";
}
const std::string kSmokeUnconfirmedOutput =
    "smoke: owned sidecar ready; authenticated workspace identity verified\n"
    "smoke: WebView page loaded and React main/button rendered\n"
    "smoke: owned sidecar shutdown unconfirmed\n";

// A smoke run whose stop is not confirmed says so on its third line and quits
// with 1, whatever kept the stop from being confirmed.
TEST_F(SupervisorTest, SmokeShutdownUnconfirmedIsItsThirdLineAndQuitsWithOne) {
  const std::string interrupted =
      "[\n    {\n      \"conversation_id\": \"conv-interrupted-1\",\n"
      "      \"error_code\": \"turn_interrupted\",\n      \"project_id\": \"desktop-smoke\"\n    }\n  ]";
  struct Case {
    std::string what;
    Faults faults;
    bool record_path_taken;  // a directory stands where the record goes
    std::optional<std::pair<bool, std::string>> record;  // forced, unconfirmed
  };
  const std::vector<Case> cases = {
      {"a conversation needs attention", {{"KESTRUNE_WEB_TEST_NEEDS_ATTENTION", "1"}}, false,
       std::pair{false, interrupted}},
      {"the service ignores the stop and is killed",
       {{"KESTRUNE_WEB_TEST_PHASE", "stopping"}, {"KESTRUNE_WEB_TEST_IGNORE_STDIN_EOF", "1"}}, false,
       std::pair{true, std::string("[]")}},
      {"the service ends with code 3 after the whole hand-off", {{"KESTRUNE_WEB_TEST_END_EXIT_CODE", "3"}},
       false, std::pair{false, std::string("[]")}},
      {"the record cannot be written", {{"KESTRUNE_WEB_TEST_NEEDS_ATTENTION", "1"}}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Launch launch = make_launch(true, "desktop-smoke");
    if (c.record_path_taken) fs::create_directories(launch.exit_record() / "taken");
    ServiceFaults faults(c.faults);
    Recorder recorder;
    SupervisorRun run(launch, 0.1, recorder);
    ASSERT_TRUE(recorder.wait_for(1, 10s));
    const std::string service_id = recorder.reports()[0].service_id;
    run.send(command::PageRendered{});
    ASSERT_TRUE(run.finished(10s));
    EXPECT_EQ(recorder.texts(), (Texts{"connected owned", "quit 1"}));
    EXPECT_EQ(run.output(), kSmokeUnconfirmedOutput);
    if (c.record) {
      EXPECT_EQ(read_file(launch.exit_record()), exit_record(c.record->first, service_id, c.record->second));
    } else {
      EXPECT_TRUE(fs::is_directory(launch.exit_record() / "taken"));
      for (const auto& entry : fs::directory_iterator(launch.options.private_state)) {
        EXPECT_EQ(entry.path().filename().string().find("desktop-last-exit.json."), std::string::npos)
            << "left behind: " << entry.path();
      }
    }
  }
}

// Ignores SIGCHLD while it lives: the kernel then reaps an ended child at
// once, so every later wait for it fails (there is no child to wait for).
class ChildrenReapedByTheKernel {
 public:
  ChildrenReapedByTheKernel() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGCHLD, &ignore, &previous_);
  }
  ~ChildrenReapedByTheKernel() { ::sigaction(SIGCHLD, &previous_, nullptr); }
  ChildrenReapedByTheKernel(const ChildrenReapedByTheKernel&) = delete;
  ChildrenReapedByTheKernel& operator=(const ChildrenReapedByTheKernel&) = delete;

 private:
  struct sigaction previous_ {};
};

TEST_F(SupervisorTest, AFailedWaitForTheOwnedServiceIsToldOnceAndOwnershipStays) {
  Launch launch = make_launch(false);
  Recorder recorder;
  {
    SupervisorRun run(launch, 0.1, recorder);
    ASSERT_TRUE(recorder.wait_for(1, 10s));
    const std::string service_id = recorder.reports()[0].service_id;
    ChildrenReapedByTheKernel reaped;
    ::kill(only_child(), SIGKILL);
    ASSERT_TRUE(recorder.wait_for(2, 5s));
    std::this_thread::sleep_for(500ms);  // many more failed waits
    // Still the owner: a quit runs the stop, which cannot see the end either.
    run.quit();
    ASSERT_TRUE(run.finished(10s));
    EXPECT_EQ(read_file(launch.exit_record()), exit_record(true, service_id, "[]"));
  }
  EXPECT_EQ(recorder.texts(),
            (Texts{"connected owned", notice(kestrune::kTitleExitCheck, kestrune::kOwnedWaitError), "quit 0"}));
}

// An owned service started directly, for the stop alone; its requests are
// read from the stand-in's request log.
class StopTest : public SupervisorTest {
 protected:
  void start(Faults extra = {}) {
    extra.emplace_back("KESTRUNE_WEB_TEST_REQUEST_LOG", log().string());
    faults_.reset();  // before the new ones are set: it unsets its variables
    faults_ = std::make_unique<ServiceFaults>(std::move(extra));
    service_ = lifecycle_test::start_owned_service(launch_);
    ASSERT_TRUE(service_.has_value());
  }
  void TearDown() override {
    service_.reset();
    faults_.reset();
    SupervisorTest::TearDown();
  }
  fs::path log() const { return launch_.root->path() / "requests.jsonl"; }
  Texts requests() const { return lifecycle_test::logged_requests(log()); }

  Launch launch_ = make_launch(false);
  std::unique_ptr<ServiceFaults> faults_;
  std::optional<kestrune::OwnedService> service_;
};

// A service that does not answer its status: the polling ends with the first
// request, its standard input is closed, it ends cleanly and the stop is
// confirmed. Real times: the one status request takes its whole second.
TEST_F(StopTest, RealTimesAStatusThatNeverAnswersEndsThePollingAndStandardInputStopsTheService) {
  ASSERT_NO_FATAL_FAILURE(start({{"KESTRUNE_WEB_TEST_STATUS_DELAY_MS", "3000"}}));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(kestrune::shutdown_owned_service(*service_, launch_.options));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
  EXPECT_FALSE(service_->child.stdin_open());
  ASSERT_TRUE(service_->child.status().has_value());
  EXPECT_TRUE(service_->child.status()->clean());
  EXPECT_EQ(requests(), Texts{"GET /api/v1/service"});
  EXPECT_FALSE(fs::exists(launch_.exit_record()));
}

// "ready_to_exit" with no command to finish: nothing is finished, the polling
// ends and standard input stops the service. The status names the connection
// a test can know beforehand (the service's own id is random).
TEST_F(StopTest, ReadyToExitWithoutACommandIdSendsNoFinish) {
  const std::vector<std::pair<std::string, std::string>> shutdowns = {
      {"no shutdown member", ""},
      {"a shutdown that is no object", R"(,"shutdown":"c-1")"},
      {"a command id that is no string", R"(,"shutdown":{"command_id":7,"projects":[]})"},
      {"no command id", R"(,"shutdown":{"projects":[]})"},
  };
  for (const auto& [what, shutdown] : shutdowns) {
    SCOPED_TRACE(what);
    const std::string status = R"({"service_id":"svc-named","project_id":"demo-project","workspace":)" +
                               nlohmann::json(launch_.options.workspace.string()).dump() +
                               R"(,"version":"0.2.12","phase":"ready_to_exit","projects":[])" + shutdown + "}";
    fs::remove(log());
    ASSERT_NO_FATAL_FAILURE(start({{"KESTRUNE_WEB_TEST_STATUS_JSON", status}}));
    service_->connection.service_id = "svc-named";
    EXPECT_TRUE(kestrune::shutdown_owned_service(*service_, launch_.options, kestrune::SupervisorTiming{0.1}));
    EXPECT_EQ(requests(), Texts{"GET /api/v1/service"});
    EXPECT_FALSE(fs::exists(launch_.exit_record()));
    service_.reset();
  }
}

// Without the kernel's random source the stop still runs the whole hand-off,
// under the fixed command id "desktop-close".
TEST_F(StopTest, WithoutARandomIdTheHandOffRunsUnderTheFixedCommandId) {
  ASSERT_NO_FATAL_FAILURE(start());
  bool confirmed = false;
  std::optional<std::string> id_error;
  const bool filtered = lifecycle_test::run_without_random_source([&] {
    auto id = kestrune::new_random_hex_id();
    if (!id.ok()) id_error = id.error();
    confirmed = kestrune::shutdown_owned_service(*service_, launch_.options, kestrune::SupervisorTiming{0.1});
  });
  if (!filtered) GTEST_SKIP() << "no seccomp filter can be installed here";
  EXPECT_EQ(id_error, "无法生成安全的本地启动标识。");
  EXPECT_TRUE(confirmed);
  Texts posts;
  for (const auto& request : requests()) {
    if (request.starts_with("POST")) posts.push_back(request);
  }
  EXPECT_EQ(posts, (Texts{"POST /api/v1/service/shutdown", "POST /api/v1/service/shutdown/desktop-close/finish"}));
  EXPECT_FALSE(fs::exists(launch_.exit_record()));
}

// A child that has already ended is looked at before anything is asked: one
// that ended cleanly is confirmed at once with no request; one that did not
// leads into the polling (the loopback server of the test's own, where the
// service would be, counts the requests).
TEST_F(SupervisorTest, AChildThatAlreadyEndedCleanlyIsConfirmedWithoutARequest) {
  struct Case {
    int exit_code;
    bool confirmed;
    std::size_t requests;
  };
  for (const Case c : {Case{0, true, 0}, Case{3, false, 1}}) {
    SCOPED_TRACE(c.exit_code);
    Launch launch = make_launch(false);
    loopback::Server server([](const loopback::Request&) { return loopback::json_answer("{}", 500); });
    auto child = kestrune::ChildProcess::spawn(
        {"/bin/sh", {"-c", "exit " + std::to_string(c.exit_code)}, launch.options.workspace});
    ASSERT_TRUE(child.ok()) << child.error();
    // Ended, and not yet reaped: the stop's own check finds it.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.value().pid()), &info, WEXITED | WNOWAIT), 0);
    const std::string token(64, 'a');
    kestrune::OwnedService service{
        {"http://127.0.0.1:" + std::to_string(server.port()) + "/#token=" + token, token, "svc-1"},
        std::move(child.value())};
    EXPECT_EQ(kestrune::shutdown_owned_service(service, launch.options, kestrune::SupervisorTiming{0.1}),
              c.confirmed);
    EXPECT_EQ(server.request_count(), c.requests);
    EXPECT_EQ(fs::exists(launch.exit_record()), !c.confirmed);
  }
}

// Probes of an attached service, answered in a chosen order by a loopback
// server of the test's own (the stand-in cannot answer one way and then
// another). Checked once every answer of the script has been taken (its next
// probe has arrived), and again at the end, the last answer repeated.
TEST_F(SupervisorTest, AttachedServiceProbesTellARefusalOnceAndAHealthyProbeResetsTheMisses) {
  enum class Answer { healthy, foreign, down };
  const std::string refused = notice(kCannotOpen, kestrune::kServiceIdentityForeign);
  const std::string lost = notice(kCannotOpen, kestrune::kExistingLost);
  struct Case {
    std::string what;
    std::vector<Answer> script;
    Texts after_script;
    Texts in_the_end;
  };
  using enum Answer;
  const std::vector<Case> cases = {
      {"a refusal is told once", {foreign, foreign, foreign}, {"connected existing", refused},
       {"connected existing", refused, "quit 0"}},
      // Ends healthy: a down repeated after the script would be a third miss
      // racing the first check.
      {"a healthy probe starts the misses afresh", {down, down, healthy, down, down, healthy},
       {"connected existing"}, {"connected existing", "quit 0"}},
      {"misses after a refusal tell nothing more", {foreign, down, down, down}, {"connected existing", refused},
       {"connected existing", refused, "quit 0"}},
      {"after a healthy probe misses are told again", {foreign, healthy, down, down, down},
       {"connected existing", refused, lost}, {"connected existing", refused, lost, "quit 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<std::size_t> probe = 0;
    loopback::Server server([&](const loopback::Request&) {
      const std::size_t index = std::min<std::size_t>(probe++, c.script.size() - 1);
      switch (c.script[index]) {
        case healthy:
          return loopback::json_answer(R"({"service_id":"svc-1","schema_version":1,"backend_version":"0.2.12"})");
        case foreign:
          return loopback::json_answer(R"({"service_id":"svc-other","schema_version":1,"backend_version":"0.2.12"})");
        case down:
          break;
      }
      return loopback::json_answer(R"({"error":"unavailable"})", 500);
    });
    Launch launch = make_launch(false);
    Recorder recorder;
    recorder.probe = [&](kestrune::CommandReceiver&) {
      ExistingServiceProbe found;
      found.kind = ExistingServiceProbe::Kind::existing;
      const std::string token(64, 'a');
      found.connection = kestrune::ServiceConnection{
          "http://127.0.0.1:" + std::to_string(server.port()) + "/#token=" + token, token, "svc-1"};
      found.mode = kestrune::ConnectionMode::Existing;
      return found;
    };
    SupervisorRun run(launch, 0.05, recorder);
    ASSERT_TRUE(server.wait_for_requests(c.script.size() + 1, 10s));
    EXPECT_EQ(recorder.texts(), c.after_script);
    ASSERT_TRUE(server.wait_for_requests(c.script.size() + 5, 10s));
    run.quit();
    ASSERT_TRUE(run.finished(5s));
    EXPECT_EQ(recorder.texts(), c.in_the_end);
    for (const auto& request : server.requests()) EXPECT_EQ(request.target, "/api/v1/service/build");
  }
}

TEST_F(ExistingServiceTest, ANavigationFailureIsANoticeAndTheServiceStaysAttached) {
  {
    SupervisorRun run(launch_, 0.05, recorder_);
    ASSERT_TRUE(recorder_.wait_for(1, 5s));
    run.send(command::NavigationFailed{});
    run.send(command::ExistingServiceChoice{"stale", true});
    ASSERT_TRUE(recorder_.wait_for(2, 5s));
    std::this_thread::sleep_for(300ms);  // a few healthy probes
    run.quit();
    ASSERT_TRUE(run.finished(5s));
  }
  EXPECT_EQ(recorder_.texts(), (Texts{"connected existing_unverified",
                                      notice(kCannotOpen, kestrune::kNavigationFailedExisting), "quit 0"}));
  EXPECT_FALSE(service_->exit_status());
}

// The supervisor's fixed texts, byte for byte: the tests above compare with
// the constants, so a slip in one would pass them.
TEST(SupervisorTexts, AreTheSystemsOwnBytes) {
  const std::pair<std::string_view, std::string_view> texts[] = {
      {kestrune::kTitleCannotOpen, "暂时无法打开工作台"},
      {kestrune::kTitleRecovering, "正在恢复本地服务"},
      {kestrune::kTitleExitCheck, "退出状态需要核对"},
      {kestrune::kSpawnFailed, "无法启动已打包的本地服务；请检查程序与桥接程序是否完整。"},
      {kestrune::kReadyTimeout, "本地服务未在 30 秒内完成启动。"},
      {kestrune::kStartExitUnconfirmed, "启动取消或失败后的服务退出未完整确认。"},
      {kestrune::kNavigationFailedOwned, "页面导航失败；当前服务仍保留，窗口关闭不代替退出授权。"},
      {kestrune::kNavigationFailedExisting, "页面导航失败，外部后台保持原有归属。"},
      {kestrune::kOwnedWaitError, "无法确认自有服务是否结束，当前页面与所有权继续保留。"},
      {kestrune::kRecovering, "服务意外结束，正在重新连接；已保存的工作保持暂停，等待核对。"},
      {kestrune::kRecoveryExhausted, "本地服务意外结束；自动恢复次数已用完。当前页面保留，请先核对未提交内容。"},
      {kestrune::kExistingLost, "已连接的后台服务断开。当前页面保留；桌面不会重启或终止外部后台。"},
      {kestrune::kCancelledStartUnconfirmed,
       "取消启动后，服务尚未确认结束。窗口继续等待自己的服务，不强制结束进程，也不把未知结果当作正常退出。"},
      {kestrune::kExitRecordMessage, "桌面拥有的服务未完整确认正常退出；请重新打开后核对中断任务。"},
      {kestrune::kExitRecordName, "desktop-last-exit.json"},
      {kestrune::kSmokeReadyLine, "smoke: owned sidecar ready; authenticated workspace identity verified\n"},
      {kestrune::kSmokeRenderedLine, "smoke: WebView page loaded and React main/button rendered\n"},
      {kestrune::kSmokeShutdownPrefix, "smoke: owned sidecar shutdown "},
  };
  for (const auto& [constant, literal] : texts) EXPECT_EQ(constant, literal);
  EXPECT_EQ(kestrune::early_exit_message({true, 3}),
            "本地服务在就绪前结束（退出码 3）；工作区可能由其他启动器持有，或私有目录无法打开。");
  EXPECT_EQ(kestrune::early_exit_message({false, SIGKILL}),
            "本地服务在就绪前结束（退出码 未知）；工作区可能由其他启动器持有，或私有目录无法打开。");
}

}  // namespace
