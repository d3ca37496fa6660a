// The close protocol against a real application and a real main window under
// a virtual display. The page listens for the close events and reports each
// one back through a command; the tray is a fake (no desktop tray here) whose
// icon a test can make unseen, and the close preference is a real file in a
// temporary directory. Each test has its own WindowClose and supervisor
// channel, so a quit shows as Shutdown arriving on that channel. A check that
// something did not happen first settles the test (see settle()).
#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "close_preference/atomic_write.hpp"
#include "close_preference/close_preference.hpp"
#include "closing/closing.hpp"
#include "main_window/main_window.hpp"
#include "platform/main_loop_support.hpp"
#include "platform/stderr_capture.hpp"
#include "tray/tray_state.hpp"
#include "window_close/window_close.hpp"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Json;

constexpr const char* kIndexHtml = R"(<!doctype html>
<html><head><meta charset="utf-8"><script src="/app.js"></script></head><body>page</body></html>)";

constexpr const char* kAppJs = R"JS(
"use strict";
const ipc = window.__KESTRUNE_IPC__;
let heard = 0;
(async () => {
  for (const name of ["desktop:close-requested", "desktop:close-cancelled", "desktop:prefs-changed"]) {
    await ipc.listen(name, (e) => {
      heard += 1;
      ipc.invoke("got", { event: e.event, payload: e.payload });
    });
  }
  // The test's marker: answered with how many events came before it.
  await ipc.listen("test:marker", (e) => ipc.invoke("marker", { seq: e.payload, heard }));
  await ipc.invoke("ready", {});
})();
)JS";

// A second page of the application's own, in a window of its own: events go
// out to every page of the application, so it hears whatever is sent.
constexpr const char* kObserverHtml = R"(<!doctype html>
<html><head><meta charset="utf-8"><script src="/observer.js"></script></head><body>observer</body></html>)";

constexpr const char* kObserverJs = R"JS(
"use strict";
const ipc = window.__KESTRUNE_IPC__;
let heard = 0;
(async () => {
  for (const name of ["desktop:window-state", "desktop:close-requested", "desktop:close-cancelled",
                      "desktop:prefs-changed"]) {
    await ipc.listen(name, (e) => {
      heard += 1;
      ipc.invoke("observed", { event: e.event });
    });
  }
  await ipc.listen("test:marker", (e) => ipc.invoke("observer-marker", { seq: e.payload, heard }));
  await ipc.invoke("observer-ready", {});
})();
)JS";

class Assets : public platform::AssetProvider {
 public:
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override {
    const std::string text = key == "/index.html"      ? kIndexHtml
                             : key == "/app.js"        ? kAppJs
                             : key == "/observer.html" ? kObserverHtml
                             : key == "/observer.js"   ? kObserverJs
                                                       : "";
    if (text.empty()) return std::nullopt;
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }
  void iterate(const std::function<void(std::string_view, std::span<const std::uint8_t>)>&)
      const override {}
  std::vector<std::string_view> script_hashes(std::string_view) const override { return {}; }
};

struct FakeIcon : platform::TrayIcon {
  // Whether a desktop draws the icon.
  std::atomic<bool> drawn{true};
  bool shown() const override { return drawn.load(); }
  platform::Result<void> set_image(const platform::RgbaImage&) override { return {}; }
  platform::Result<void> set_tooltip(const std::string&) override { return {}; }
  platform::Result<void> set_visible(bool) override { return {}; }
};

struct FakeCheck : platform::TrayCheckItem {
  std::atomic<bool> checked{false};
  platform::Result<void> set_text(const std::string&) override { return {}; }
  platform::Result<void> set_checked(bool value) override {
    checked = value;
    return {};
  }
  platform::Result<bool> is_checked() const override { return checked.load(); }
};

struct Event {
  std::string name;
  Json payload;
};

// What a page has reported: its reports of the events it heard can reach the
// shell in any order, so each is counted, and the last marker it answered
// says how many of them came before that marker.
struct PageReports {
  bool ready = false;  // the page listens, the marker included
  int reports = 0;     // since the page said it was ready
  std::int64_t marker = 0;
  int heard_before_marker = 0;

  void page_ready() { *this = PageReports{true}; }
  void answered(const Json& args) {
    marker = args.at("seq").get<std::int64_t>();
    heard_before_marker = args.at("heard").get<int>();
  }
  bool has_all_before(std::int64_t seq) const {
    return marker == seq && reports >= heard_before_marker;
  }
};

// One application for the binary, with the managed tray and close preference.
struct Harness {
  platform::App app;
  fs::path dir;
  std::shared_ptr<ClosePreferenceStore> store;
  std::shared_ptr<TrayState> tray;
  std::shared_ptr<FakeIcon> icon = std::make_shared<FakeIcon>();
  std::shared_ptr<FakeCheck> ask = std::make_shared<FakeCheck>();
  std::shared_ptr<FakeCheck> to_tray = std::make_shared<FakeCheck>();
  std::shared_ptr<FakeCheck> quit = std::make_shared<FakeCheck>();
  std::vector<Event> events;
  bool ready = false;
  PageReports main_reports;
  std::vector<std::string> observed;  // event names the observer page heard
  bool observer_ready = false;
  PageReports observer_reports;
  std::int64_t last_marker = 0;

  static Harness& get() {
    static Harness* harness = [] {
      auto* h = new Harness();
      std::string pattern = (fs::temp_directory_path() / "kestrune-closing-XXXXXX").string();
      if (!mkdtemp(pattern.data())) std::abort();
      h->dir = pattern;
      std::atexit([] { std::error_code ignored; fs::remove_all(get().dir, ignored); });

      platform::AppContext context;
      context.config.product_name = "CloseTest";
      context.config.content_security_policy =
          "default-src 'none'; script-src 'self'; connect-src 'self' ipc:";
      context.assets = std::make_shared<Assets>();
      auto any = *platform::WindowPattern::compile("*");
      for (const char* command : {"event:listen", "event:unlisten"}) {
        context.grant.grant(command, {platform::CommandGrant{any, platform::ExecutionContext::Local}});
      }
      platform::AppBuilder builder;
      builder.invoke_handler([h](platform::IpcCall call) {
        if (call.command == "got") {
          const auto& args = std::get<Json>(call.payload);
          h->events.push_back({args.at("event").get<std::string>(), args.at("payload")});
          ++h->main_reports.reports;
        } else if (call.command == "ready") {
          h->ready = true;
          h->main_reports.page_ready();
        } else if (call.command == "marker") {
          h->main_reports.answered(std::get<Json>(call.payload));
        } else if (call.command == "observed") {
          h->observed.push_back(std::get<Json>(call.payload).at("event").get<std::string>());
          ++h->observer_reports.reports;
        } else if (call.command == "observer-ready") {
          h->observer_ready = true;
          h->observer_reports.page_ready();
        } else if (call.command == "observer-marker") {
          h->observer_reports.answered(std::get<Json>(call.payload));
        } else {
          return false;
        }
        call.resolver->resolve(nullptr);
        return true;
      });
      auto built = builder.build(std::move(context));
      if (!built) std::abort();
      h->app = std::move(built).value();

      h->store = load_close_preference(h->dir / "desktop-close-behavior.json");
      TrayHandles handles;
      handles.tray = h->icon;
      handles.always_on_top_item = std::make_shared<FakeCheck>();
      handles.close_ask_item = h->ask;
      handles.close_tray_item = h->to_tray;
      handles.close_quit_item = h->quit;
      h->tray = std::make_shared<TrayState>(handles, platform::RgbaImage{}, nullptr,
                                            h->dir / kTrayHintFile);
      h->app.manage(h->store);
      h->app.manage(h->tray);
      return h;
    }();
    return *harness;
  }
};

using platform::test::spin_until;

ServiceConnection service(std::string id) {
  return ServiceConnection{"http://127.0.0.1:4100/#token=" + std::string(64, 'a'),
                           std::string(64, 'a'), std::move(id)};
}

class CloseProtocol : public ::testing::Test {
 protected:
  // The page's time to acknowledge, shortened for the tests. A test that
  // acknowledges or withdraws a question does it on this thread right after
  // asking (see ask()), before it waits for the page, so only this thread
  // being kept off the processor for the whole wait could let the timer
  // decide first; a second leaves room for a loaded machine and keeps the
  // tests that wait it out short.
  static constexpr auto kTestWait = 1000ms;

  static bool visible(platform::Window& window) { return window.is_visible().value_or(false); }

  void SetUp() override {
    h_ = &Harness::get();
    h_->events.clear();
    h_->ready = false;
    ASSERT_TRUE(set_close_preference(*h_->store, CloseBehavior::Ask).ok());
    for (auto* check : {h_->ask.get(), h_->to_tray.get(), h_->quit.get()}) check->checked = false;
    h_->icon->drawn = true;
    auto [sender, receiver] = platform::channel<SupervisorCommand>();
    commands_ = std::move(receiver);
    close_ = new_window_close(sender, std::make_shared<std::atomic<bool>>(false),
                              std::make_shared<PromptIdCell>(), kTestWait);
  }

  void TearDown() override {
    // Late events of this test's threads arrive before the next one starts.
    settle();
  }

  platform::App& app() { return h_->app; }

  // The one main window of the binary, made to show the application's page,
  // listening, and visible. A web view is slow to start, so tests share it.
  std::shared_ptr<platform::Window> open_main() {
    auto main = app().get_window("main");
    if (!main) {
      platform::WindowSettings settings;
      settings.label = "main";
      settings.url = "index.html";
      settings.inner_width = 400;
      settings.inner_height = 300;
      auto window = app().create_window(std::move(settings));
      EXPECT_TRUE(window.ok());
      if (!window.ok()) return nullptr;
      main = window.value();
    } else if (!main_page_trusted(*main)) {
      h_->ready = false;
      h_->main_reports = PageReports{};
      EXPECT_TRUE(main->navigate("kestrune-app://localhost/index.html").ok());
    } else {
      h_->ready = true;
    }
    EXPECT_TRUE(spin_until([&] { return h_->ready; }));
    (void)main->show();
    EXPECT_TRUE(spin_until([&] { return visible(*main); }));
    h_->events.clear();
    return main;
  }

  // The observer window, made once for the binary and kept.
  std::shared_ptr<platform::Window> open_observer() {
    if (auto observer = app().get_window("observer")) return observer;
    platform::WindowSettings settings;
    settings.label = "observer";
    settings.url = "observer.html";
    settings.inner_width = 200;
    settings.inner_height = 150;
    auto window = app().create_window(std::move(settings));
    EXPECT_TRUE(window.ok());
    if (!window.ok()) return nullptr;
    EXPECT_TRUE(spin_until([&] { return h_->observer_ready; }));
    return window.value();
  }

  void attach(ConnectionMode mode = ConnectionMode::Owned) {
    ASSERT_TRUE(close_->attach_service_session(service("svc"), mode));
  }

  std::vector<Event> events(const std::string& name) const {
    std::vector<Event> out;
    for (const auto& e : h_->events) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }

  int shutdowns() {
    int count = 0;
    while (auto command = commands_.try_recv()) {
      count += std::holds_alternative<supervisor_command::Shutdown>(*command);
    }
    return count;
  }

  // The first close with "ask": returns the id of the request it opened,
  // read from the close state at once, so that a test can acknowledge,
  // answer or withdraw it for the page without a trip through the page, which
  // a loaded machine can make slower than the wait.
  std::string ask() {
    on_close_requested(*close_, app());
    auto guard = close_->close_mutex.lock();
    return close_->close.pending ? close_->close.pending->payload.request_id : std::string();
  }

  // Waits until the page has heard the question `id`.
  void expect_page_asked(const std::string& id) {
    ASSERT_TRUE(spin_until([&] { return !events("desktop:close-requested").empty(); }));
    EXPECT_EQ(events("desktop:close-requested").front().payload.at("requestId"), id);
  }

  // The first close with "ask", heard by the page: the request id.
  std::string ask_page() {
    const std::string id = ask();
    expect_page_asked(id);
    return id;
  }

  // Waits until the quit closure has run, which sends the supervisor its
  // Shutdown.
  bool quit_ran() {
    return spin_until([&] { return close_->quit_started()->load(); });
  }

  // Waits until nothing more can come of what the test did so far, so that a
  // check that something did not happen sees whatever would have happened.
  // The close threads and the decisions they post to the GUI loop each hold
  // the coordinator: once this test's reference is the only one left, none
  // of them can act any more, and whatever they sent is posted. Then a marker
  // event goes out the way every event goes (a closure posted to the GUI
  // loop, which runs them in order, delivering it to each page in turn), and
  // each page that listens answers it with the number of events it heard
  // before it; once that many reports are in, every event sent before the
  // marker has been reported. Without a listening page, a closure posted
  // after everything else has run.
  void settle() {
    ASSERT_TRUE(spin_until([&] { return close_.use_count() == 1; }, 30s))
        << "a close thread or decision still holds the coordinator";
    // Pairs with the release of the last other reference: what that thread
    // did before letting go is seen here.
    std::atomic_thread_fence(std::memory_order_acquire);

    auto main = app().get_window("main");
    const bool main_listens = main && h_->main_reports.ready && main_page_trusted(*main);
    const bool observer_listens = app().get_window("observer") && h_->observer_reports.ready;
    const std::int64_t seq = ++h_->last_marker;
    if (!main_listens && !observer_listens) {
      auto ran = std::make_shared<bool>(false);
      ASSERT_TRUE(app().post([ran] { *ran = true; }));
      ASSERT_TRUE(spin_until([&] { return *ran; }));
      return;
    }
    ASSERT_TRUE(app().emit("test:marker", Json(seq)).ok());
    ASSERT_TRUE(spin_until([&] {
      return (!main_listens || h_->main_reports.has_all_before(seq)) &&
             (!observer_listens || h_->observer_reports.has_all_before(seq));
    })) << "the pages did not answer the marker";
  }

  // Waits out the page's time to acknowledge a question asked at `asked_at`
  // (the timer's own bound), then settles: a check that the timer decided
  // nothing.
  void settle_past_ack_wait(std::chrono::steady_clock::time_point asked_at) {
    ASSERT_TRUE(spin_until(
        [&] { return std::chrono::steady_clock::now() - asked_at >= close_->close_ack_wait; },
        std::chrono::duration_cast<std::chrono::milliseconds>(close_->close_ack_wait) + 5s));
    settle();
  }

  std::string preference_file() const {
    std::ifstream in(h_->dir / "desktop-close-behavior.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }


  Harness* h_ = nullptr;
  CommandReceiver commands_;
  std::shared_ptr<WindowClose> close_;
};

TEST_F(CloseProtocol, AskAcknowledgeAnswerTrayRemembered) {
  auto main = open_main();
  ASSERT_TRUE(main);
  attach(ConnectionMode::Existing);
  close_->active_agents = 3;
  (void)main->hide();

  const std::string id = ask();
  const auto asked_at = std::chrono::steady_clock::now();
  ack_close(*close_, id);
  ASSERT_NO_FATAL_FAILURE(expect_page_asked(id));
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  EXPECT_EQ(events("desktop:close-requested").front().payload.dump(),
            R"({"requestId":")" + id + R"(","ownership":"attached","activeAgents":3,"trayAvailable":true})");
  // The question brings the hidden window to the front.
  EXPECT_TRUE(spin_until([&] { return visible(*main); }));

  // Acknowledged: no time limit any more.
  ASSERT_NO_FATAL_FAILURE(settle_past_ack_wait(asked_at));
  EXPECT_TRUE(events("desktop:close-cancelled").empty());
  EXPECT_FALSE(close_->exiting()->load());

  respond_close(app(), close_, id, CloseAction::Tray, true);
  ASSERT_TRUE(spin_until([&] { return !events("desktop:prefs-changed").empty(); }));
  const Json prefs = events("desktop:prefs-changed").front().payload;
  EXPECT_EQ(prefs.at("closeBehavior"), "tray");
  EXPECT_EQ(prefs.at("revision"), close_preference(*h_->store).revision);
  EXPECT_FALSE(prefs.contains("alwaysOnTop"));
  EXPECT_EQ(Json::parse(preference_file()), (Json{{"behavior", "tray"}}));
  EXPECT_TRUE(h_->to_tray->checked);
  EXPECT_FALSE(h_->ask->checked);
  EXPECT_TRUE(spin_until([&] { return !visible(*main); }));
  EXPECT_TRUE(fs::exists(h_->dir / kTrayHintFile));
  EXPECT_FALSE(close_->exiting()->load());
  EXPECT_EQ(shutdowns(), 0);

  // A second answer to the same request is stale.
  respond_close(app(), close_, id, CloseAction::Quit, false);
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_FALSE(close_->exiting()->load());
}

// An answer with "remember": the choice becomes the close preference, the page
// and the tray's marks follow, and the action is carried out. When the choice
// cannot be saved (a directory has taken the file's place, which stops root
// too), one line on standard error says so, the preference, the page and the
// marks stay as they were, and the action is carried out all the same. "tray"
// quits when no desktop draws the icon by the time the answer comes: a hidden
// window would leave no way back.
TEST_F(CloseProtocol, RememberedAnswers) {
  const fs::path file = h_->dir / "desktop-close-behavior.json";
  const std::string not_saved =
      "Kestrune Desktop: could not save close preference: "
      "destination is not a supported regular file\n";
  struct Case {
    const char* what;
    CloseAction action;
    bool save_fails;
    bool icon_drawn;
    std::string behavior_after;
    bool quits;
  };
  const Case cases[] = {
      {"quit", CloseAction::Quit, false, true, "quit", true},
      {"quit, not saved", CloseAction::Quit, true, true, "ask", true},
      {"tray, not saved", CloseAction::Tray, true, true, "ask", false},
      {"tray, no icon drawn", CloseAction::Tray, false, false, "tray", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    sync_close_behavior_checks(*h_->tray, CloseBehavior::Ask);
    auto main = open_main();
    ASSERT_TRUE(main);
    attach();
    const std::string id = ask();
    ack_close(*close_, id);
    ASSERT_NO_FATAL_FAILURE(expect_page_asked(id));
    const ClosePrefs before = close_preference(*h_->store);
    if (c.save_fails) {
      fs::remove(file);
      fs::create_directory(file);
    }
    h_->icon->drawn = c.icon_drawn;
    h_->events.clear();

    platform::test::StderrCapture captured;
    respond_close(app(), close_, id, c.action, true);
    if (c.quits) {
      EXPECT_TRUE(spin_until([&] { return close_->exiting()->load(); }));
      EXPECT_TRUE(quit_ran());
    }
    EXPECT_TRUE(spin_until([&] { return !visible(*main); }));
    if (!c.save_fails) {
      EXPECT_TRUE(spin_until([&] { return !events("desktop:prefs-changed").empty(); }));
    }
    ASSERT_NO_FATAL_FAILURE(settle());  // anything more the page would be told
    const std::string printed = captured.finish();

    EXPECT_EQ(platform::test::lines_starting_with(printed, "Kestrune Desktop:"),
              c.save_fails ? std::vector<std::string>{not_saved} : std::vector<std::string>{});
    EXPECT_EQ(close_->exiting()->load(), c.quits);
    EXPECT_EQ(shutdowns(), c.quits ? 1 : 0);
    const ClosePrefs after = close_preference(*h_->store);
    EXPECT_EQ(close_behavior_text(after.behavior), c.behavior_after);
    if (c.save_fails) {
      EXPECT_EQ(after.revision, before.revision);
      EXPECT_TRUE(fs::is_directory(file));
      EXPECT_TRUE(events("desktop:prefs-changed").empty());
    } else {
      EXPECT_EQ(after.revision, before.revision + 1);
      EXPECT_EQ(preference_file(), R"({"behavior":")" + c.behavior_after + R"("})");
      const auto told = events("desktop:prefs-changed");
      ASSERT_EQ(told.size(), 1u);
      EXPECT_EQ(told[0].payload.dump(), R"({"closeBehavior":")" + c.behavior_after +
                                            R"(","revision":)" + std::to_string(after.revision) +
                                            "}");
    }
    EXPECT_EQ(h_->ask->checked, c.behavior_after == "ask");
    EXPECT_EQ(h_->to_tray->checked, c.behavior_after == "tray");
    EXPECT_EQ(h_->quit->checked, c.behavior_after == "quit");
    EXPECT_TRUE(events("desktop:close-cancelled").empty());

    // The file back in its place for the next case, holding what is in force.
    std::error_code ignored;
    fs::remove_all(file, ignored);
    ASSERT_TRUE(write_file_atomically(
                    file, R"({"behavior":")" + std::string(close_behavior_text(after.behavior)) + R"("})")
                    .ok());
  }
}

TEST_F(CloseProtocol, NoAcknowledgementCancelsTwiceAndQuits) {
  auto main = open_main();
  ASSERT_TRUE(main);
  attach();
  const std::string id = ask_page();
  EXPECT_EQ(events("desktop:close-requested").front().payload.at("ownership"), "owned");
  ASSERT_TRUE(spin_until([&] { return close_->exiting()->load(); }));
  ASSERT_TRUE(spin_until([&] { return events("desktop:close-cancelled").size() == 2; }));
  for (const auto& e : events("desktop:close-cancelled")) EXPECT_EQ(e.payload, (Json{{"requestId", id}}));
  ASSERT_TRUE(spin_until([&] { return !visible(*main); }));
  EXPECT_TRUE(quit_ran());
  EXPECT_EQ(shutdowns(), 1);
  // The preference was not touched by the shell's own decision.
  EXPECT_EQ(close_preference(*h_->store).behavior, CloseBehavior::Ask);
}

TEST_F(CloseProtocol, RepeatedCloseWithinTheRealWaitIsIgnoredAfterItQuits) {
  // The program's own wait of 1.5 s.
  auto [sender, receiver] = platform::channel<SupervisorCommand>();
  commands_ = std::move(receiver);
  close_ = new_window_close(sender, std::make_shared<std::atomic<bool>>(false),
                            std::make_shared<PromptIdCell>());
  auto main = open_main();
  ASSERT_TRUE(main);
  attach();
  const std::string id = ask();
  // Taken after the close asked, so at least as late as the program's own.
  const auto asked_at = std::chrono::steady_clock::now();
  ack_close(*close_, id);
  on_close_requested(*close_, app());  // impatience, well within 1.5 s
  ASSERT_NO_FATAL_FAILURE(expect_page_asked(id));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_TRUE(events("desktop:close-cancelled").empty());
  EXPECT_EQ(events("desktop:close-requested").size(), 1u);
  EXPECT_FALSE(close_->exiting()->load());

  spin_until([&] { return std::chrono::steady_clock::now() - asked_at >= 1600ms; }, 3s);
  on_close_requested(*close_, app());
  ASSERT_TRUE(spin_until([&] { return close_->exiting()->load(); }));
  ASSERT_TRUE(spin_until([&] { return !events("desktop:close-cancelled").empty(); }));
  auto cancelled = events("desktop:close-cancelled");
  ASSERT_FALSE(cancelled.empty());
  EXPECT_EQ(cancelled.front().payload, (Json{{"requestId", id}}));
  EXPECT_TRUE(quit_ran());
  EXPECT_EQ(shutdowns(), 1);
}

TEST_F(CloseProtocol, CancelWithRememberStoresNothing) {
  auto main = open_main();
  ASSERT_TRUE(main);
  attach();
  const ClosePrefs before = close_preference(*h_->store);
  const std::string file_before = preference_file();
  const std::string id = ask();
  const auto asked_at = std::chrono::steady_clock::now();
  ack_close(*close_, id);
  ASSERT_NO_FATAL_FAILURE(expect_page_asked(id));
  respond_close(app(), close_, id, CloseAction::Cancel, true);
  ASSERT_NO_FATAL_FAILURE(settle_past_ack_wait(asked_at));
  EXPECT_EQ(close_preference(*h_->store).revision, before.revision);
  EXPECT_EQ(preference_file(), file_before);
  EXPECT_TRUE(events("desktop:prefs-changed").empty());
  EXPECT_TRUE(events("desktop:close-cancelled").empty());
  EXPECT_TRUE(visible(*main));
  EXPECT_FALSE(close_->exiting()->load());
  {
    auto guard = close_->close_mutex.lock();
    EXPECT_FALSE(close_->close.pending.has_value());
  }
  // The next close asks again, with a new id.
  h_->events.clear();
  const std::string next = ask();
  close_->reset_close_for_navigation();  // withdrawn, so its timer decides nothing
  EXPECT_NE(next, id);
  expect_page_asked(next);
}

TEST_F(CloseProtocol, NavigationOrNewSessionWithdrawsTheQuestion) {
  auto main = open_main();
  ASSERT_TRUE(main);
  attach();
  for (int round = 0; round < 2; ++round) {
    h_->events.clear();
    const std::string id = ask();
    const auto asked_at = std::chrono::steady_clock::now();
    if (round == 0) {
      close_->reset_close_for_navigation();
    } else {
      attach(ConnectionMode::Existing);
    }
    ASSERT_NO_FATAL_FAILURE(expect_page_asked(id));
    ack_close(*close_, id);
    respond_close(app(), close_, id, CloseAction::Quit, true);
    // The timer was woken: it decides nothing.
    ASSERT_NO_FATAL_FAILURE(settle_past_ack_wait(asked_at));
    for (const auto& e : events("desktop:close-cancelled")) EXPECT_NE(e.payload.at("requestId"), id);
    EXPECT_FALSE(close_->exiting()->load());
    EXPECT_EQ(close_preference(*h_->store).behavior, CloseBehavior::Ask);
  }
  EXPECT_EQ(shutdowns(), 0);
}

// The close still brings the window to the front (which refreshes the
// window-state event), but nothing it sends reaches any page: the observer
// hears the window-state event while main shows the application's page, and
// nothing once main shows another.
TEST_F(CloseProtocol, PageNotTheApplicationsOwnQuitsWithoutAQuestion) {
  auto main = open_main();
  ASSERT_TRUE(main);
  ASSERT_TRUE(open_observer());
  h_->observed.clear();
  show_main_window(app(), main);
  ASSERT_TRUE(spin_until([&] { return !h_->observed.empty(); }));
  EXPECT_EQ(h_->observed, std::vector<std::string>{"desktop:window-state"});

  ASSERT_TRUE(main->navigate("about:blank").ok());
  ASSERT_TRUE(spin_until([&] { return !main_page_trusted(*main); }));
  attach(ConnectionMode::ExistingUnverified);
  ASSERT_NO_FATAL_FAILURE(settle());  // what was heard before the close is in before it is cleared
  h_->observed.clear();
  on_close_requested(*close_, app());
  ASSERT_TRUE(spin_until([&] { return close_->exiting()->load(); }));
  EXPECT_TRUE(quit_ran());
  ASSERT_NO_FATAL_FAILURE(settle());  // anything a page would hear
  EXPECT_EQ(shutdowns(), 1);
  EXPECT_TRUE(h_->events.empty());
  EXPECT_EQ(h_->observed, std::vector<std::string>{});
}

TEST_F(CloseProtocol, BehaviourAndStateDecideWithoutAsking) {
  auto main = open_main();
  ASSERT_TRUE(main);

  // No service attached yet: quit at once.
  on_close_requested(*close_, app());
  EXPECT_TRUE(close_->exiting()->load());
  EXPECT_TRUE(quit_ran());
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(shutdowns(), 1);
  EXPECT_TRUE(h_->events.empty());

  // While exiting a close only hides; a second quit only hides as well.
  (void)main->show();
  on_close_requested(*close_, app());
  EXPECT_FALSE(visible(*main));
  (void)main->show();
  close_->request_quit(app());
  EXPECT_TRUE(spin_until([&] { return !visible(*main); }));
  ASSERT_NO_FATAL_FAILURE(settle());
  EXPECT_EQ(shutdowns(), 0);

  struct Case {
    CloseBehavior behavior;
    bool smoke, quits;
  };
  for (const Case& c : {Case{CloseBehavior::Tray, false, false}, Case{CloseBehavior::Quit, false, true},
                        Case{CloseBehavior::Ask, true, true}}) {
    SetUp();
    ASSERT_TRUE(set_close_preference(*h_->store, c.behavior).ok());
    attach();
    close_->set_smoke_mode(c.smoke);
    (void)main->show();
    on_close_requested(*close_, app());
    EXPECT_TRUE(spin_until([&] { return !visible(*main); }));
    if (c.quits) {
      EXPECT_TRUE(quit_ran());
    }
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(close_->exiting()->load(), c.quits);
    EXPECT_EQ(shutdowns(), c.quits ? 1 : 0);
    EXPECT_TRUE(h_->events.empty());  // nothing asked
  }
}

}  // namespace
}  // namespace kestrune
