// Lifecycle updates and the existing-service probe over a complete shell
// state (real records in a temporary directory). The application handle is an
// empty one: it has no main window and no loop, so these tests see what an
// update stores, which cells it keeps and whether it ends the program; the
// window's side (titles, event, reveal) needs a real window. The probe talks
// to the real stand-in service on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connection/ready_file.hpp"
#include "connection/service_client.hpp"
#include "ipc/ipc_test_support.hpp"
#include "main/existing_service.hpp"
#include "main/lifecycle_update.hpp"
#include "service/loopback_server.hpp"
#include "service/stand_in.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Json;

ServiceConnection service(const std::string& id, int port = 4100) {
  const std::string token(64, 'a');
  return ServiceConnection{"http://127.0.0.1:" + std::to_string(port) + "/#token=" + token, token, id};
}

// A lifecycle context over the fixture's shared records.
struct Context {
  explicit Context(bool smoke = false) : fixture(false, smoke) {
    window_close = fixture.window_close;
    window_close->set_smoke_mode(smoke);
    auto cells = new_webview_policy_cells();
    context.command_tx = fixture.state->command_tx;
    context.window_close = fixture.window_close;
    context.pending_prompt_id = fixture.prompt;
    context.service_origin = cells.service_origin;
    context.connection = cells.connection;
    context.navigation_origin = cells.navigation_origin;
    context.app_state = fixture.state;
    context.reveal = fixture.state->reveal;
    context.exiting = fixture.exiting;
    context.desktop_support_limit = 300ms;
  }

  void apply(LifecycleUpdate update) { apply_lifecycle_update(context, std::move(update)); }
  Json state() const { return to_json(connection_state_snapshot(*fixture.state)); }
  std::optional<std::string> prompt() const { return fixture.prompt->value; }
  std::string origin() const { return context.service_origin->value; }
  std::optional<std::string> stored_id() const {
    const auto& held = context.connection->value;
    return held ? std::optional<std::string>(held->service_id) : std::nullopt;
  }
  int navigation_failures() {
    int count = 0;
    while (auto command = fixture.receiver->try_recv()) {
      count += std::holds_alternative<supervisor_command::NavigationFailed>(*command);
    }
    return count;
  }

  ipc_test::StateFixture fixture;
  std::shared_ptr<WindowClose> window_close;
  LifecycleContext context;
};

lifecycle_update::Notice notice(std::string title, std::string message) {
  return lifecycle_update::Notice{std::move(title), std::move(message)};
}

// The installation check's question, as the user reads it.
const std::string kCheckAdvice =
    " 当前安装为 Kestrune 0.2.12。安装新文件不会替换仍在运行的后台。为保护任务，本窗口不会自动停止它。"
    "可以打开现有工作台，通过窗口 X 查看退出选择；较早页面不支持时仍需使用原有退出入口。"
    "有待核对事项时保留记录，不要重放输入。";
const std::string kDifferentBuildMessage = "现有后台的程序版本或页面资源与此安装包不同。" + kCheckAdvice;
const std::string kUnverifiedBuildMessage =
    "无法核对现有后台的版本；它可能来自较早的安装或其他启动入口。" + kCheckAdvice;

// The fixed texts of the lifecycle updates and the existing-service probe,
// byte for byte: the tests compare with the constants, so a slip in one
// would pass them.
TEST(LifecycleTexts, AreTheSystemsOwnBytes) {
  const std::pair<std::string_view, std::string_view> texts[] = {
      {kInstallationCheckTitle, "后台版本需要核对"},
      {kInstallationCheckWindowTitle, "Kestrune — 后台版本需要核对"},
      {kRecoveringTitle, "正在恢复本地服务"},
      {kEndedTitle, "后台已结束，页面保留"},
      {kEndedAbnormalMessage, "本地服务已结束。当前页面内容保留，请先核对未提交内容。"},
      {kEndedCleanMessage, "本地服务已正常结束。当前页面内容保留，可关闭窗口或重新打开工作台。"},
      {kInstallationCheckPageFailed, "无法显示版本核对页面；未授权沿用或停止后台。"},
  };
  for (const auto& [constant, literal] : texts) EXPECT_EQ(constant, literal);
  EXPECT_EQ(installation_check_message(VersionMatch::Different), kDifferentBuildMessage);
  EXPECT_EQ(installation_check_message(VersionMatch::Unverified), kUnverifiedBuildMessage);
}

TEST(LifecycleUpdate, ConnectedStoresTheStateCellsAndSessionForEveryMode) {
  struct Case {
    ConnectionMode mode;
    const char* text;
  };
  for (const Case c : {Case{ConnectionMode::Owned, "owned"}, Case{ConnectionMode::Existing, "existing"}}) {
    SCOPED_TRACE(c.text);
    Context ctx;
    ctx.fixture.prompt->value = std::string(32, 'b');
    ctx.apply(notice("暂时无法打开工作台", "earlier failure"));
    ctx.fixture.prompt->value = std::string(32, 'b');
    ctx.apply(lifecycle_update::Connected{service("svc-1"), c.mode});
    EXPECT_EQ(ctx.state(), (Json{{"state", "connected"},
                                 {"apiOrigin", "http://127.0.0.1:4100"},
                                 {"token", std::string(64, 'a')},
                                 {"serviceId", "svc-1"},
                                 {"mode", c.text}}));
    EXPECT_EQ(ctx.origin(), "http://127.0.0.1:4100");
    EXPECT_EQ(ctx.stored_id(), "svc-1");
    EXPECT_FALSE(ctx.context.navigation_origin->value.has_value());
    EXPECT_FALSE(ctx.prompt().has_value());
    EXPECT_FALSE(ctx.context.last_error_message.value.has_value());
    EXPECT_TRUE(ctx.window_close->is_attached_service("svc-1"));
    EXPECT_TRUE(ctx.window_close->close_to_tray_allowed());
  }
}

TEST(LifecycleUpdate, InstallationCheckAndNotices) {
  Context ctx;
  const std::string id(32, 'c');
  ctx.apply(lifecycle_update::InstallationCheck{id, VersionMatch::Different});
  Json check = ctx.state();
  EXPECT_EQ(check.at("state"), "installation_check");
  EXPECT_EQ(check.at("promptId"), id);
  EXPECT_EQ(check.at("title"), "后台版本需要核对");
  EXPECT_EQ(check.at("matched"), "different");
  EXPECT_EQ(check.at("version"), "0.2.12");
  EXPECT_EQ(check.at("message"), kDifferentBuildMessage);
  EXPECT_EQ(ctx.prompt(), id);

  ctx.apply(lifecycle_update::InstallationCheck{id, VersionMatch::Unverified});
  EXPECT_EQ(ctx.state().at("matched"), "unverified");
  EXPECT_EQ(ctx.state().at("message"), kUnverifiedBuildMessage);

  struct Case {
    const char* title;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"正在打开工作台", Json{{"state", "connecting"}, {"title", "正在打开工作台"}, {"message", "m"}}},
      // Nothing stored yet: no previous service to name.
      {"正在恢复本地服务", Json{{"state", "recovering"}, {"title", "正在恢复本地服务"}, {"message", "m"}}},
      {"正在恢复本地服务 ", Json{{"state", "error"}, {"title", "正在恢复本地服务 "}, {"message", "m"}}},
      {"暂时无法打开工作台", Json{{"state", "error"}, {"title", "暂时无法打开工作台"}, {"message", "m"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ctx.fixture.prompt->value = id;
    ctx.apply(notice(c.title, "m"));
    EXPECT_EQ(ctx.state(), c.expected);
    EXPECT_FALSE(ctx.prompt().has_value());
  }
  // No session attached: notices never end the program.
  EXPECT_FALSE(ctx.window_close->exit_started());
}

TEST(LifecycleUpdate, RecoveringNamesTheStoredServiceUnlessItsLockIsPoisoned) {
  Context ctx;
  ctx.apply(lifecycle_update::Connected{service("svc-1"), ConnectionMode::Owned});
  ctx.apply(notice("正在恢复本地服务", "again"));
  EXPECT_EQ(ctx.state().at("previousServiceId"), "svc-1");
  EXPECT_EQ(ctx.state().at("state"), "recovering");

  ctx.context.connection->mutex.poison();
  ctx.apply(notice("正在恢复本地服务", "again"));
  EXPECT_FALSE(ctx.state().contains("previousServiceId"));
}

TEST(LifecycleUpdate, EndedMessagesForTheAttachedServiceAndNothingForAnother) {
  Context ctx;
  ctx.apply(lifecycle_update::Connected{service("svc-1"), ConnectionMode::Owned});
  ctx.apply(notice("暂时无法打开工作台", "the notice's reason"));

  // Another service ended: nothing changes, the stored connection stays.
  ctx.apply(lifecycle_update::Ended{"svc-other", true});
  EXPECT_EQ(ctx.state().at("state"), "error");
  EXPECT_EQ(ctx.stored_id(), "svc-1");

  ctx.apply(lifecycle_update::Ended{"svc-1", true});
  EXPECT_EQ(ctx.state(), (Json{{"state", "ended"},
                               {"serviceId", "svc-1"},
                               {"code", "1"},
                               {"title", "后台已结束，页面保留"},
                               {"message", "the notice's reason"}}));
  EXPECT_FALSE(ctx.stored_id().has_value());
  EXPECT_EQ(ctx.origin(), "");
  // The reason was used up: a second abnormal end shows the default text.
  ctx.apply(lifecycle_update::Ended{"svc-1", true});
  EXPECT_EQ(ctx.state().at("message"), kEndedAbnormalMessage);

  ctx.apply(notice("暂时无法打开工作台", "kept"));
  ctx.apply(lifecycle_update::Ended{"svc-1", false});
  EXPECT_EQ(ctx.state().at("code"), "0");
  EXPECT_EQ(ctx.state().at("message"), kEndedCleanMessage);
  EXPECT_EQ(ctx.context.last_error_message.value, "kept");

  // A poisoned reason cell gives the default text.
  ctx.context.last_error_message.mutex.poison();
  ctx.apply(lifecycle_update::Ended{"svc-1", true});
  EXPECT_EQ(ctx.state().at("message"), kEndedAbnormalMessage);
  // The tray keeps the program: an end never exits once a session is attached.
  EXPECT_FALSE(ctx.window_close->exit_started());
}

TEST(LifecycleUpdate, EndsTheProgramWhenNothingKeepsIt) {
  struct Case {
    const char* what;
    bool smoke;
    bool attach;
    LifecycleUpdate update;
    bool exits;
  };
  const std::vector<Case> cases = {
      {"ended before any session", false, false, lifecycle_update::Ended{"svc-1", false}, true},
      {"ended in smoke mode", true, true, lifecycle_update::Ended{"svc-1", false}, true},
      {"quit before any session", false, false, lifecycle_update::Quit{3}, true},
      {"quit in smoke mode", true, true, lifecycle_update::Quit{0}, true},
      {"quit with a session: the tray keeps it", false, true, lifecycle_update::Quit{1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Context ctx(c.smoke);
    if (c.attach) ctx.apply(lifecycle_update::Connected{service("svc-1"), ConnectionMode::Owned});
    const Json before = ctx.state();
    ctx.fixture.prompt->value = std::string(32, 'd');
    ctx.apply(c.update);
    EXPECT_EQ(ctx.window_close->exit_started(), c.exits);
    EXPECT_EQ(ctx.window_close->exiting()->load(), c.exits);
    // No state is stored on the way out.
    EXPECT_EQ(ctx.state(), before);
    if (std::holds_alternative<lifecycle_update::Quit>(c.update)) {
      EXPECT_FALSE(ctx.prompt());
    }
  }
}

TEST(LifecycleUpdate, WhileExitingOnlyAQuitCountsAndNothingElseChanges) {
  Context ctx;
  ctx.apply(lifecycle_update::Connected{service("svc-1"), ConnectionMode::Owned});
  ctx.fixture.exiting->store(true);
  const Json before = ctx.state();
  const std::vector<LifecycleUpdate> dropped = {
      lifecycle_update::Connected{service("svc-2", 4200), ConnectionMode::Existing},
      lifecycle_update::InstallationCheck{std::string(32, 'e'), VersionMatch::Different},
      notice("暂时无法打开工作台", "x"),
      lifecycle_update::Ended{"svc-1", true},
  };
  for (const auto& update : dropped) ctx.apply(update);
  EXPECT_EQ(ctx.state(), before);
  EXPECT_EQ(ctx.stored_id(), "svc-1");
  EXPECT_EQ(ctx.origin(), "http://127.0.0.1:4100");
  EXPECT_FALSE(ctx.prompt().has_value());
  EXPECT_FALSE(ctx.context.last_error_message.value.has_value());
  EXPECT_TRUE(ctx.window_close->is_attached_service("svc-1"));
  EXPECT_FALSE(ctx.window_close->exit_started());

  // Even with the tray allowed, a quit while exiting exits.
  ctx.apply(lifecycle_update::Quit{1});
  EXPECT_TRUE(ctx.window_close->exit_started());
}

TEST(LifecycleUpdate, LegacyNavigationWithoutAMainWindowRestoresTheCells) {
  Context ctx;
  ctx.apply(lifecycle_update::Connected{service("svc-1"), ConnectionMode::Owned});
  const Json before = ctx.state();
  // Nothing listens on port 1: the service cannot say it serves the desktop page.
  testing::internal::CaptureStderr();
  ctx.apply(lifecycle_update::Connected{service("svc-old", 1), ConnectionMode::ExistingUnverified});
  const std::string diagnostics = testing::internal::GetCapturedStderr();
  EXPECT_EQ(diagnostics, "Kestrune Desktop: main window unavailable during legacy navigation.\n");
  EXPECT_EQ(ctx.state(), before);
  // An owned session was attached: the new one took its place early, so the
  // connection stays the new one while the origins go back.
  EXPECT_TRUE(ctx.window_close->is_attached_service("svc-old"));
  EXPECT_EQ(ctx.stored_id(), "svc-old");
  EXPECT_EQ(ctx.origin(), "http://127.0.0.1:4100");
  EXPECT_FALSE(ctx.context.navigation_origin->value.has_value());
  EXPECT_EQ(ctx.navigation_failures(), 1);

  // Without an earlier session everything goes back.
  Context fresh;
  testing::internal::CaptureStderr();
  fresh.apply(lifecycle_update::Connected{service("svc-old", 1), ConnectionMode::ExistingUnverified});
  (void)testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fresh.stored_id().has_value());
  EXPECT_EQ(fresh.origin(), "");
  EXPECT_FALSE(fresh.window_close->close_to_tray_allowed());
  EXPECT_EQ(fresh.state().at("state"), "connecting");
  EXPECT_EQ(fresh.navigation_failures(), 1);
}

TEST(LifecycleUpdate, NavigationFailureReasonNeverCarriesTheAddressOrToken) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Load refused for http://127.0.0.1:4100/#token=abc", "Load refused for"},
      {"bad token=abc http://x", "bad"},
      {"http://127.0.0.1/", "navigation error"},
      {" \t ", "navigation error"},
      {"plain reason ", "plain reason"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(navigation_failure_reason(text), expected) << text;
}

TEST(LifecycleUpdate, SameServiceConnectionComparesIdAndUrlBytes) {
  EXPECT_TRUE(same_service_connection(service("a"), clone_service_connection(service("a"))));
  EXPECT_FALSE(same_service_connection(service("a"), service("b")));
  EXPECT_FALSE(same_service_connection(service("a"), service("a", 4101)));
  ServiceConnection other_token = service("a");
  other_token.token = std::string(64, 'f');
  EXPECT_TRUE(same_service_connection(service("a"), other_token));
}

// ---------------------------------------------------------------------------
// Against the real stand-in service.

class ExistingService : public ::testing::Test {
 protected:
  void start(std::vector<std::pair<std::string, std::string>> env = {}) {
    stand_in::Options options;
    options.env = std::move(env);
    auto started = stand_in::StandIn::start_ready(std::move(options));
    ASSERT_TRUE(started.ok()) << started.error();
    running = std::move(started.value());
    launch.workspace = running->workspace();
    launch.private_state = running->private_state();
    launch.project = running->project();
    launch.agent_config_root = running->agent_config_root();
    sidecars.web_dir = running->web_dir();
  }

  // An installation whose page differs from the one the service serves.
  void install_other_page() {
    other_web = running->root() / "other-web";
    fs::create_directories(other_web);
    std::ofstream(other_web / "index.html") << "<!doctype html><title>another build</title>\n";
    sidecars.web_dir = other_web;
  }

  // Runs the probe on a thread of its own, as the supervisor does.
  std::future<ProbeOutcome> probe() {
    return std::async(std::launch::async, [this] {
      return probe_existing_backend(launch, sidecars, *ctx.fixture.receiver, ctx.context);
    });
  }

  // Waits (bounded) for the page to be asked with a prompt id other than `old`.
  std::string asked(const std::string& old = {}) {
    for (int i = 0; i < 500; ++i) {
      {
        auto guard = ctx.fixture.prompt->mutex.lock();
        if (ctx.fixture.prompt->value && *ctx.fixture.prompt->value != old) return *ctx.fixture.prompt->value;
      }
      std::this_thread::sleep_for(10ms);
    }
    return {};
  }

  void send(SupervisorCommand command) { (void)ctx.fixture.state->command_tx.send(std::move(command)); }

  static ProbeOutcome wait(std::future<ProbeOutcome>& pending) {
    EXPECT_EQ(pending.wait_for(15s), std::future_status::ready);
    return pending.get();
  }

  std::unique_ptr<stand_in::StandIn> running;
  fs::path other_web;
  LaunchOptions launch;
  SidecarPaths sidecars;
  Context ctx;
};

TEST_F(ExistingService, SameBuildAttachesWithoutAsking) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto pending = probe();
  auto outcome = wait(pending);
  auto* existing = std::get_if<probe_outcome::Existing>(&outcome);
  ASSERT_NE(existing, nullptr);
  EXPECT_EQ(existing->mode, ConnectionMode::Existing);
  EXPECT_EQ(existing->connection.url, running->url());
  EXPECT_EQ(existing->connection.service_id, running->service_id());
  EXPECT_FALSE(ctx.prompt().has_value());

  // Smoke mode never attaches.
  launch.smoke = true;
  auto smoke = probe();
  EXPECT_TRUE(std::holds_alternative<probe_outcome::None>(wait(smoke)));
}

TEST_F(ExistingService, NoAnchorOrAStaleOneStartsOurOwn) {
  ASSERT_NO_FATAL_FAILURE(start());
  running->kill();  // the anchor and ready file stay behind
  ASSERT_TRUE(fs::exists(running->anchor_file()));
  auto stale = probe();
  EXPECT_TRUE(std::holds_alternative<probe_outcome::None>(wait(stale)));
  fs::remove(running->anchor_file());
  auto none = probe();
  EXPECT_TRUE(std::holds_alternative<probe_outcome::None>(wait(none)));
}

TEST_F(ExistingService, AForeignServiceIsAnError) {
  ASSERT_NO_FATAL_FAILURE(start({{"KESTRUNE_WEB_TEST_STATUS_SERVICE_ID", "svc-someone-else"}}));
  auto pending = probe();
  auto outcome = wait(pending);
  auto* error = std::get_if<probe_outcome::Error>(&outcome);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message, kServiceIdentityForeign);
}

TEST_F(ExistingService, ADifferentBuildAsksAndOnlyTheLatestAnswerCounts) {
  ASSERT_NO_FATAL_FAILURE(start());
  install_other_page();
  auto pending = probe();
  const std::string first = asked();
  ASSERT_EQ(first.size(), 32u);
  EXPECT_EQ(ctx.state().at("state"), "installation_check");
  EXPECT_EQ(ctx.state().at("matched"), "different");
  EXPECT_EQ(ctx.state().at("promptId"), first);

  // Declining asks again with a new id; the old one no longer counts.
  send(supervisor_command::ExistingServiceChoice{first, false});
  const std::string second = asked(first);
  ASSERT_EQ(second.size(), 32u);
  EXPECT_NE(second, first);
  send(supervisor_command::ExistingServiceChoice{first, true});
  send(supervisor_command::PageRendered{});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);

  send(supervisor_command::ExistingServiceChoice{second, true});
  auto outcome = wait(pending);
  auto* existing = std::get_if<probe_outcome::Existing>(&outcome);
  ASSERT_NE(existing, nullptr);
  EXPECT_EQ(existing->mode, ConnectionMode::ExistingUnverified);
  EXPECT_EQ(existing->connection.service_id, running->service_id());
}

TEST_F(ExistingService, TheQuestionEndsOnQuitOnAFailedPageAndWhenTheServiceIsGone) {
  ASSERT_NO_FATAL_FAILURE(start());
  install_other_page();

  auto quit = probe();
  ASSERT_FALSE(asked().empty());
  send(supervisor_command::Shutdown{});
  EXPECT_TRUE(std::holds_alternative<probe_outcome::Abort>(wait(quit)));

  auto failed = probe();
  const std::string id = asked(*ctx.prompt());
  ASSERT_FALSE(id.empty());
  send(supervisor_command::NavigationFailed{});
  auto outcome = wait(failed);
  auto* error = std::get_if<probe_outcome::Error>(&outcome);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message, "无法显示版本核对页面；未授权沿用或停止后台。");

  // Accepted after the service went away: another pass, nothing to attach to.
  auto gone = probe();
  const std::string last = asked(id);
  ASSERT_FALSE(last.empty());
  running->kill();
  send(supervisor_command::ExistingServiceChoice{last, true});
  EXPECT_TRUE(std::holds_alternative<probe_outcome::None>(wait(gone)));

  // A quit already waiting ends the probe before anything is read.
  send(supervisor_command::Shutdown{});
  auto early = probe();
  EXPECT_TRUE(std::holds_alternative<probe_outcome::Abort>(wait(early)));
}

// A service of the test's own on loopback, for an anchor that changes at a
// chosen moment (the stand-in cannot): it answers the status and build of the
// id it has now and its page at "/". Before it answers its first "/", the
// last request of the build check, it runs `on_first_page`, while the probe
// waits for that answer.
class OwnService {
 public:
  OwnService(const LaunchOptions& launch, std::string id, std::string page)
      : launch_(launch), id_(std::move(id)), page_(std::move(page)) {}

  std::function<void()> on_first_page;

  void become(std::string id, std::string page) {
    std::lock_guard lock(mutex_);
    id_ = std::move(id);
    page_ = std::move(page);
  }
  std::string id() const {
    std::lock_guard lock(mutex_);
    return id_;
  }
  std::string url() const { return server_.origin() + "/#token=" + std::string(64, 'a'); }

  // Writes this service's ready file and the anchor that names it.
  void publish() const {
    const std::string id = this->id();
    const fs::path ready = launch_.private_state / ("web-ready-desktop-" + id + ".json");
    std::ofstream(ready) << Json{{"service_id", id},
                                 {"url", url()},
                                 {"project_id", launch_.project},
                                 {"workspace", launch_.workspace.string()}}
                                .dump();
    std::ofstream(launch_.private_state / "web-service.json")
        << Json{{"schema_version", 1},
                {"service_id", id},
                {"project_id", launch_.project},
                {"workspace", launch_.workspace.string()},
                {"ready_file", ready.string()}}
               .dump();
  }

 private:
  loopback::Answer answer(const loopback::Request& request) {
    if (request.target == "/") {
      loopback::Answer page;
      page.headers = {{"Content-Type", "text/html; charset=utf-8"}};
      std::function<void()> hook;
      {
        std::lock_guard lock(mutex_);
        page.body = page_;
        if (!page_seen_) hook = on_first_page;
        page_seen_ = true;
      }
      if (hook) hook();
      return page;
    }
    const std::string id = this->id();
    if (request.target == "/api/v1/service") {
      return loopback::json_answer(Json{{"service_id", id},
                                        {"project_id", launch_.project},
                                        {"workspace", launch_.workspace.string()},
                                        {"version", "0.2.12"},
                                        {"phase", "running"},
                                        {"projects", Json::array({Json{{"project_id", launch_.project}}})}}
                                       .dump());
    }
    if (request.target == "/api/v1/service/build") {
      return loopback::json_answer(
          Json{{"service_id", id}, {"schema_version", 1}, {"backend_version", "0.2.12"}}.dump());
    }
    return loopback::json_answer("{}", 404);
  }

  const LaunchOptions& launch_;
  mutable std::mutex mutex_;
  std::string id_;
  std::string page_;
  bool page_seen_ = false;
  // Last: it stops serving before anything it answers from goes.
  loopback::Server server_{[this](const loopback::Request& request) { return answer(request); }};
};

// The build matched, but by the anchor's second read it names another
// service (of another build): another pass begins, which finds that build
// different and asks the page, instead of attaching without a question.
TEST_F(ExistingService, AnAnchorNamingAnotherServiceAtItsSecondReadStartsAnotherPass) {
  struct Case {
    std::string what;
    bool same_address;  // the new service: another id at the same address, or the same id elsewhere
  };
  for (const Case& c : {Case{"another id at the same address", true}, Case{"the same id at another address", false}}) {
    SCOPED_TRACE(c.what);
    auto root = stand_in::Root::create();
    ASSERT_TRUE(root.ok()) << root.error();
    launch = LaunchOptions{};
    launch.workspace = root.value()->path() / "workspace";
    launch.private_state = root.value()->path() / "state";
    launch.project = "demo-project";
    sidecars.web_dir = root.value()->path() / "web";
    const std::string other_page = "<!doctype html><title>another build</title>\n";

    OwnService first(launch, "svc-first", stand_in::kDefaultIndexHtml);
    OwnService elsewhere(launch, "svc-first", other_page);
    first.publish();
    first.on_first_page = [&] {
      if (c.same_address) {
        first.become("svc-second", other_page);
        first.publish();
      } else {
        elsewhere.publish();
      }
    };
    // The installed page is the first service's: its build is the same.
    auto pending = probe();
    const std::string id = asked(ctx.prompt().value_or(""));
    ASSERT_EQ(id.size(), 32u) << "no question for the service named at the second read";
    EXPECT_EQ(ctx.state().at("matched"), "different");
    send(supervisor_command::ExistingServiceChoice{id, true});
    // Asked once more instead: a quit ends the wait.
    if (pending.wait_for(15s) != std::future_status::ready) send(supervisor_command::Shutdown{});
    auto outcome = pending.get();
    auto* existing = std::get_if<probe_outcome::Existing>(&outcome);
    ASSERT_NE(existing, nullptr);
    EXPECT_EQ(existing->mode, ConnectionMode::ExistingUnverified);
    EXPECT_EQ(existing->connection.service_id, c.same_address ? "svc-second" : "svc-first");
    EXPECT_EQ(existing->connection.url, c.same_address ? first.url() : elsewhere.url());
  }
}

TEST_F(ExistingService, AnUnverifiedServiceThatServesTheDesktopIsConnectedInThePage) {
  ASSERT_NO_FATAL_FAILURE(start());
  ServiceConnection connection{running->url(), running->token(), running->service_id()};
  ctx.context.desktop_support_limit = 2000ms;
  ctx.apply(lifecycle_update::Connected{connection, ConnectionMode::ExistingUnverified});
  EXPECT_EQ(ctx.state().at("state"), "connected");
  EXPECT_EQ(ctx.state().at("mode"), "existing_unverified");
  EXPECT_EQ(ctx.state().at("apiOrigin"), running->origin());
  EXPECT_FALSE(ctx.context.navigation_origin->value.has_value());
  EXPECT_EQ(ctx.navigation_failures(), 0);
}

}  // namespace
}  // namespace kestrune
