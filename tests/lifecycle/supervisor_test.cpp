// The supervisor end to end against the stand-in service's test variant, with
// the rest of the shell replaced by a recorder of the supervisor's reports
// (the lifecycle updates themselves and the window are not part of these
// tests). Waits are shortened by the supervisor's time scale except where a
// test says it runs at the real times.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>

#include "connection/service_client.hpp"
#include "lifecycle/lifecycle_test_support.hpp"
#include "lifecycle/supervisor.hpp"
#include "lifecycle/supervisor_thread.hpp"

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

// The thread body the setup starts takes exactly what the setup hands over,
// and links with the program's lifecycle updates and existing-service probe.
TEST(SupervisorThread, TakesWhatTheSetupHandsOver) {
  // Everything is moved into the thread.
  static_assert(std::is_invocable_v<decltype(&kestrune::supervisor_thread), kestrune::LaunchOptions&&,
                                    platform::Result<kestrune::SidecarPaths>&&, kestrune::CommandReceiver&&,
                                    std::shared_ptr<std::atomic<bool>>&&, std::shared_ptr<kestrune::WindowClose>&&,
                                    platform::App&&, std::unique_ptr<kestrune::LifecycleContext>&&>);
  EXPECT_NE(&kestrune::supervisor_thread, nullptr);
}

}  // namespace
