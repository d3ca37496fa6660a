// The dispatcher inside a real application under a virtual display: the
// command-name table, the argument reading of all 18 commands with the
// layer's exact texts, the pickers answered from a worker thread, and the
// caller check for real pages (the application's own, another window's, a
// loopback page in the main window).
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "ipc/invoke_handler.hpp"
#include "ipc_test_support.hpp"
#include "shell_state/page_events.hpp"
#include "platform/gtk_window.hpp"
#include "platform/window_test_support.hpp"

namespace kestrune {
namespace {

using ipc_test::Answer;
using ipc_test::FakeWindow;
using ipc_test::make_call;
using platform::Json;

constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; connect-src 'self' ipc:; frame-src 'self'";

constexpr const char* kIndexHtml = R"(<!doctype html>
<html><head><meta charset="utf-8"><script src="/calls.js"></script></head><body></body></html>)";

// Calls a few commands and reports every outcome through "report".
constexpr const char* kCallsJs = R"JS(
"use strict";
const ipc = window.__KESTRUNE_IPC__;
const settle = (promise) => promise.then(
  (value) => ({ ok: true, value }), (error) => ({ ok: false, value: error }));
const listen = async () => {
  for (const name of ["desktop:connection", "desktop:prefs-changed", "desktop:close-cancelled"]) {
    await ipc.listen(name, (e) => ipc.invoke("report", { event: e.event, payload: e.payload }));
  }
  await ipc.invoke("report", { listening: true });
};
const callCommands = async () => {
  const calls = [
    ["desktop_set_snap_maximize_rect",
     { enabled: true, rect: [1, 2, 3, 4], viewportWidth: 1, viewportHeight: 1, scale: 1 }],
    ["desktop_set_shell_metrics",
     { activeAgents: -1, attentionCount: 0, attentionUrgent: false, attentionFailures: 0 }],
    ["desktop_set_window_prefs", { closeBehavior: " tray" }],
    ["desktop_pick_executable", {}],
    ["desktop_app_ready ", { theme: "light", themePreference: "light", uiZoom: 1 }],
  ];
  const results = {};
  for (const [name, args] of calls) results[name] = await settle(ipc.invoke(name, args));
  await ipc.invoke("report", results);
};
(location.search === "?listen" ? listen() : callCommands())
  .catch((error) => ipc.invoke("report", { pageError: String(error) }));
)JS";

constexpr const char* kLoopbackHtml = R"(<!doctype html><html><body><script>
(async () => {
  const ipc = window.__KESTRUNE_IPC__;
  let ok = true;
  try {
    await ipc.invoke("desktop_set_shell_metrics",
      { activeAgents: 77, attentionCount: 0, attentionUrgent: false, attentionFailures: 0 });
  } catch (error) { ok = false; }
  ipc.invoke("report", { ok }).catch(() => {});
})();
</script></body></html>)";

// Harness is one application shared by every test in the process; it is built on the first call to
// get() and never deleted, so the raw pointer captured by its invoke handler stays valid for the
// whole run.
struct Harness {
  platform::App app;
  // The dispatcher holds this binding from construction, but the binding is given the application
  // only after the build succeeds; InjectedWindowAndState builds a separate dispatcher that is
  // never bound to see what a call finds then.
  std::shared_ptr<InvokeAppBinding> binding = std::make_shared<InvokeAppBinding>();
  platform::InvokeHandler dispatcher = make_invoke_handler(binding);
  std::unique_ptr<ipc_test::StateFixture> fixture;
  // Each entry is the calling window's label (empty when the call had no window) and the JSON a
  // page passed to "report", in arrival order; tests clear it before opening pages and then scan
  // it by label.
  std::vector<std::pair<std::string, Json>> reports;  // GUI thread only

  // The function-local static runs its initializer once, even if several threads make the first
  // call together, so every test fixture gets the same application.
  static Harness& get() {
    static Harness* harness = [] {
      auto* h = new Harness();
      // The fixture must exist before the builder runs, because builder.manage registers its state
      // with the application being built.
      h->fixture = std::make_unique<ipc_test::StateFixture>(/*with_tray=*/false, /*smoke=*/true);
      platform::AppContext context;
      context.config.product_name = "KestruneIpcTest";
      context.config.content_security_policy = kPolicy;
      context.assets = std::make_shared<platform::test::MapAssets>(
          std::map<std::string, std::string>{{"/index.html", kIndexHtml}, {"/calls.js", kCallsJs}});
      // "*" matches any window label, so granting event:listen to every local window lets the
      // pages in both "main" and "other" call ipc.listen in the event test.
      auto any_window = *platform::WindowPattern::compile("*");
      context.grant.grant("event:listen",
                          {platform::CommandGrant{any_window, platform::ExecutionContext::Local}});
      platform::AppBuilder builder;
      builder.manage(h->fixture->state);
      // "report" calls are taken here and never reach the dispatcher: the payload is stored and
      // the call is resolved with null so the page's promise settles. Any other command goes to
      // the dispatcher under test, whose return value tells the application whether the name was
      // known.
      builder.invoke_handler([h](platform::IpcCall call) {
        if (call.command == "report") {
          h->reports.emplace_back(call.window ? call.window->label() : "",
                                  std::get<Json>(call.payload));
          call.resolver->resolve(nullptr);
          return true;
        }
        return h->dispatcher(std::move(call));
      });
      auto built = builder.build(std::move(context));
      // Without an application no test can run, so the process stops here instead of letting every
      // test fail against an unbuilt App.
      if (!built) {
        ADD_FAILURE() << built.error();
        std::abort();
      }
      h->app = std::move(built).value();
      // The binding is given h->app after the move, so it refers to the application the harness
      // keeps rather than the local result.
      h->binding->bind(h->app);
      return h;
    }();
    return *harness;
  }
};

// All tests share the one Harness, so stored state carries over between them:
// ArgumentsOfEveryCommand leaves active_agents at 4294967295, and later tests only check what a
// refused call did not store.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override { harness_ = &Harness::get(); }
  Harness& harness() { return *harness_; }
  ShellAppState& state() { return *harness_->fixture->state; }

  // Dispatches a call from a fake main window of the application's page and
  // waits for its answer (the pickers answer from a worker).
  std::shared_ptr<Answer> call(const std::string& command, platform::IpcPayload payload,
                               std::shared_ptr<platform::Window> window = nullptr,
                               bool* handled = nullptr) {
    // The Answer is filled by the call's resolver; call() returns it so tests can read ok and body
    // after the wait.
    auto answer = std::make_shared<Answer>();
    if (!window) window = std::make_shared<FakeWindow>();
    // For an unknown name the dispatcher returns false and never answers, so waiting is done only
    // when the name was known; otherwise the wait could never end.
    const bool known =
        harness().dispatcher(make_call(command, std::move(payload), std::move(window), answer));
    if (handled) *handled = known;
    if (known) {
      // EXPECT rather than ASSERT, so a missing answer is reported with the command's name and the
      // caller's own checks still run.
      EXPECT_TRUE(answer->wait()) << command << " was not answered";
    }
    return answer;
  }

  Harness* harness_ = nullptr;
};

// A rejected call carries its text as a JSON string, so the expected body is the text serialized
// by Json; for example the text abc gives the body "abc" with its quotes.
std::string rejection(const std::string& text) { return Json(text).dump(); }

// Each name differs from a real command by one slip: a missing letter, changed case, a leading or
// trailing space, a trailing newline, a bare prefix, the empty name, or a colon-style name. The
// payload is valid for desktop_set_shell_metrics with 9 agents, so any looser name match would
// store 9.
TEST_F(DispatchTest, OnlyTheExactNamesAreCommands) {
  for (const char* name :
       {"desktop_set_shell_metric", "Desktop_set_shell_metrics", "desktop_set_shell_metrics ",
        " desktop_set_shell_metrics", "DESKTOP_SET_SHELL_METRICS", "desktop_", "", "window:minimize",
        "kestrune_window_minimize\n"}) {
    // handled starts true, so a call() that never set it would fail the check below.
    bool handled = true;
    auto answer = call(name,
                       Json::parse(R"({"activeAgents":9,"attentionCount":0,)"
                                   R"("attentionUrgent":false,"attentionFailures":0})"),
                       nullptr, &handled);
    EXPECT_FALSE(handled) << name;
  }
  // The count is still 0 because this test runs before ArgumentsOfEveryCommand, which stores
  // 4294967295 in the shared state.
  EXPECT_EQ(state().active_agents.load(), 0u);
}

TEST_F(DispatchTest, ArgumentsOfEveryCommand) {
  // One dispatched call: the command, its arguments as JSON text or as the raw-bytes marker, and
  // the expected outcome.
  struct Case {
    const char* command;
    const char* args;  // JSON text; "RAW" for a raw-bytes payload
    bool ok;
    std::string body;  // the answer's JSON text; empty: only `ok` is checked
  };
  // The expected texts come from the platform's own message helpers, so the table checks that each
  // command's rejection uses the shared wording with the right command and key, rather than
  // repeating literal text.
  auto invalid = [](const char* command, const char* key, const std::string& message) {
    return rejection(platform::ipc_invalid_argument(command, key, message));
  };
  auto missing = [](const char* command, const char* key) {
    return rejection(platform::ipc_missing_argument(command, key));
  };
  const char* metrics = "desktop_set_shell_metrics";
  const char* snap = "desktop_set_snap_maximize_rect";
  // The u32 limits are checked at both ends: 4294967295 (2^32−1) is accepted and stored, while -1
  // and 4294967296 are refused, and 1.5 is refused as a type error. Struct arguments may also come
  // as arrays read by position: [1,2,3,4] works as a rect and ["p",null] as a drop context, but
  // too many or too few elements are refused. An object with an unknown key is refused for rect
  // but accepted for the drop context.
  const std::vector<Case> cases = {
      {"desktop_bootstrap_state", "RAW", true, ""},
      {"desktop_app_ready", R"({"theme":"light","themePreference":"system","uiZoom":2})", true,
       "null"},
      {"desktop_app_ready",
       R"({"theme":"light","themePreference":"system","uiZoom":1,"smokeDomReady":null})", true,
       "null"},
      {"desktop_app_ready", R"({"theme":"light","themePreference":"system"})", false,
       missing("desktop_app_ready", "uiZoom")},
      {"desktop_app_ready", "RAW", false,
       rejection(platform::ipc_raw_payload("desktop_app_ready", "theme"))},
      {"desktop_app_ready", "[1,2]", false, missing("desktop_app_ready", "theme")},
      {"desktop_choose_existing_service", R"({"promptId":"p"})", false,
       missing("desktop_choose_existing_service", "useExisting")},
      {"desktop_choose_existing_service", R"({"promptId":1,"useExisting":true})", false,
       invalid("desktop_choose_existing_service", "promptId",
               "invalid type: integer `1`, expected a string")},
      {"desktop_set_appearance", R"({"preference":"dark","resolved":"dark","uiZoom":"1"})", false,
       invalid("desktop_set_appearance", "uiZoom", "invalid type: string \"1\", expected f64")},
      {metrics,
       R"({"activeAgents":4294967295,"attentionCount":0,"attentionUrgent":false,"attentionFailures":0})",
       true, "null"},
      {metrics,
       R"({"activeAgents":-1,"attentionCount":0,"attentionUrgent":false,"attentionFailures":0})",
       false, invalid(metrics, "activeAgents", "invalid value: integer `-1`, expected u32")},
      {metrics,
       R"({"activeAgents":4294967296,"attentionCount":0,"attentionUrgent":false,"attentionFailures":0})",
       false, invalid(metrics, "activeAgents", "invalid value: integer `4294967296`, expected u32")},
      {metrics,
       R"({"activeAgents":0,"attentionCount":1.5,"attentionUrgent":false,"attentionFailures":0})",
       false, invalid(metrics, "attentionCount", "invalid type: floating point `1.5`, expected u32")},
      {metrics, R"({"activeAgents":0,"attentionCount":0,"attentionFailures":0})", false,
       missing(metrics, "attentionUrgent")},
      {"desktop_set_window_prefs", "{}", true, ""},
      {"desktop_set_window_prefs", "[]", true, ""},
      {"desktop_set_window_prefs", R"({"alwaysOnTop":"yes"})", false,
       invalid("desktop_set_window_prefs", "alwaysOnTop",
               "invalid type: string \"yes\", expected a boolean")},
      {"desktop_set_window_prefs", R"({"keepAwake":null,"closeBehavior":" tray"})", false,
       rejection("不支持的关闭行为。")},
      {"desktop_send_notification",
       R"({"id":"n","body":"b","projectId":"p","conversationId":"c","taskId":null})", false,
       missing("desktop_send_notification", "category")},
      {"desktop_send_notification",
       R"({"id":"n","body":"b","projectId":"p","conversationId":"c","category":"completion","taskId":null})",
       true, R"({"accepted":false})"},
      {"desktop_ack_close", "{}", false, missing("desktop_ack_close", "requestId")},
      {"desktop_ack_close", R"({"requestId":"r"})", true, "null"},
      {"desktop_respond_close", R"({"requestId":"r","action":"quit"})", false,
       missing("desktop_respond_close", "remember")},
      {"desktop_respond_close", R"({"requestId":"r","action":"later","remember":false})", false,
       rejection("不支持的关闭操作。")},
      {"desktop_set_drop_context", "{}", true, "null"},
      {"desktop_set_drop_context", R"({"context":null})", true, "null"},
      {"desktop_set_drop_context", R"({"context":["p",null]})", true, "null"},
      {"desktop_set_drop_context", R"({"context":{"projectId":"p","other":1}})", true, "null"},
      {"desktop_set_drop_context", R"({"context":["p",null,true,1]})", false,
       invalid("desktop_set_drop_context", "context",
               "invalid length 4, expected fewer elements in array")},
      {"desktop_set_drop_context", R"({"context":{"canAttachFiles":null}})", false,
       invalid("desktop_set_drop_context", "context", "invalid type: null, expected a boolean")},
      {"desktop_set_drop_context", R"({"context":"p"})", false,
       invalid("desktop_set_drop_context", "context",
               "invalid type: string \"p\", expected struct DropContext")},
      {snap, R"({"enabled":true,"rect":null,"viewportWidth":1,"viewportHeight":2,"scale":1})",
       true, "null"},
      {snap, R"({"enabled":false,"rect":[1,2,3,4],"viewportWidth":1,"viewportHeight":2,"scale":1})",
       true, "null"},
      {snap, R"({"enabled":true,"rect":null,"viewportWidth":1,"viewportHeight":2})", false,
       missing(snap, "scale")},
      {snap,
       R"({"enabled":true,"rect":{"x":1,"y":2,"width":3},"viewportWidth":1,"viewportHeight":2,"scale":1})",
       false, invalid(snap, "rect", "missing field `height`")},
      {snap,
       R"({"enabled":true,"rect":{"x":1,"y":2,"width":3,"height":4,"z":0},"viewportWidth":1,"viewportHeight":2,"scale":1})",
       false,
       invalid(snap, "rect", "unknown field `z`, expected one of `x`, `y`, `width`, `height`")},
      {snap, R"({"enabled":true,"rect":[1,2,3],"viewportWidth":1,"viewportHeight":2,"scale":1})",
       false, invalid(snap, "rect", "invalid length 3, expected struct SnapRect with 4 elements")},
      {snap, R"({"enabled":true,"rect":"r","viewportWidth":1,"viewportHeight":2,"scale":1})",
       false, invalid(snap, "rect", "invalid type: string \"r\", expected struct SnapRect")},
      {snap, R"({"enabled":1,"rect":null,"viewportWidth":1,"viewportHeight":2,"scale":1})", false,
       invalid(snap, "enabled", "invalid type: integer `1`, expected a boolean")},
      {"kestrune_window_minimize", R"({"anything":1})", true, "null"},
      {"kestrune_window_toggle_maximize", "RAW", true, "true"},
      {"kestrune_window_close", "[]", true, "null"},
      {"kestrune_window_start_dragging", "{}", true, "null"},
      {"kestrune_window_is_maximized", "{}", true, "false"},
      {"desktop_pick_directory", R"({"title":null})", false,
       rejection("当前平台暂不支持原生目录选择器。")},
      {"desktop_pick_directory", R"({"title":5})", false,
       invalid("desktop_pick_directory", "title", "invalid type: integer `5`, expected a string")},
      {"desktop_pick_executable", R"({"title":"t"})", false,
       rejection("当前平台暂不支持原生文件选择器。")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    // "RAW" becomes the two raw bytes '{' '}', which would parse as an empty object. A rejection
    // therefore shows that argument-reading commands refuse raw bytes by the payload's kind, while
    // bootstrap_state and toggle_maximize, which read no arguments, accept them.
    platform::IpcPayload payload = std::string_view(c.args) == "RAW"
                                       ? platform::IpcPayload(platform::RawBytes{'{', '}'})
                                       : platform::IpcPayload(Json::parse(c.args));
    bool handled = false;
    auto answer = call(c.command, std::move(payload), nullptr, &handled);
    // ASSERT stops at the first unhandled or unanswered case, because dereferencing an unset
    // answer->ok below would be invalid.
    ASSERT_TRUE(handled);
    ASSERT_TRUE(answer->ok);
    EXPECT_EQ(*answer->ok, c.ok) << answer->body;
    // An empty expected body compares only success, for answers whose content is not fixed by the
    // table, such as bootstrap_state's state or set_window_prefs's result.
    if (!c.body.empty()) {
      EXPECT_EQ(answer->body, c.body);
    }
  }
  // The refused metrics changed nothing; the accepted one stored its count.
  EXPECT_EQ(state().active_agents.load(), 4294967295u);
}

// A call with no window at all is refused with the not-a-window text, even for a command that only
// queries the window.
TEST_F(DispatchTest, InjectedWindowAndState) {
  auto answer = std::make_shared<Answer>();
  // nullptr stands for no calling window; make_call is given it as-is.
  ASSERT_TRUE(harness().dispatcher(make_call("kestrune_window_is_maximized", Json::object(),
                                             nullptr, answer)));
  ASSERT_TRUE(answer->wait());
  EXPECT_FALSE(*answer->ok);
  EXPECT_EQ(answer->body, rejection(platform::ipc_not_a_window("kestrune_window_is_maximized")));

  // A dispatcher that was never bound finds no state, but runs the window commands.
  auto unbound = make_invoke_handler();
  // A fresh Answer for each call, because a resolved Answer keeps its first result.
  answer = std::make_shared<Answer>();
  ASSERT_TRUE(unbound(make_call("desktop_bootstrap_state", Json::object(),
                                std::make_shared<FakeWindow>(), answer)));
  ASSERT_TRUE(answer->wait());
  EXPECT_EQ(answer->body, rejection(platform::ipc_state_not_managed("desktop_bootstrap_state",
                                                                    "kestrune::ShellAppState")));
  answer = std::make_shared<Answer>();
  ASSERT_TRUE(unbound(make_call("kestrune_window_is_maximized", Json::object(),
                                std::make_shared<FakeWindow>(), answer)));
  ASSERT_TRUE(answer->wait());
  // The unbound dispatcher answers this window command from the FakeWindow alone, which reports
  // that it is not maximized.
  EXPECT_EQ(answer->body, "false");
}

// Both calls are dispatched on the test thread, and the resolver records the thread that answers.
// For "main" the caller check passes and the picker's own rejection arrives; for "other" the
// main-window-only refusal arrives, also from another thread, so the caller check runs on the
// worker before any picker.
TEST_F(DispatchTest, PickersAnswerFromAWorkerWithTheCallerCheckFirst) {
  for (const auto& [label, expected] :
       std::vector<std::pair<std::string, std::string>>{{"main", "当前平台暂不支持原生目录选择器。"},
                                                        {"other", "桌面命令仅限主窗口调用。"}}) {
    auto answer = std::make_shared<Answer>();
    std::thread::id answered_on;
    // The call is built by hand instead of through make_call, so that its resolver can also record
    // which thread answered.
    platform::IpcCall picker;
    picker.command = "desktop_pick_directory";
    picker.window = std::make_shared<FakeWindow>(label);
    // Marked as coming from the application's own page, so only the window label decides the
    // caller check.
    picker.from_app_origin = true;
    picker.payload = Json::object();
    picker.resolver = std::make_shared<platform::IpcResolver>(
        [answer, &answered_on](bool ok, std::string body) {
          std::lock_guard lock(answer->mutex);
          answered_on = std::this_thread::get_id();
          answer->ok = ok;
          answer->body = std::move(body);
          answer->done.notify_all();
        });
    ASSERT_TRUE(harness().dispatcher(std::move(picker)));
    ASSERT_TRUE(answer->wait());
    std::lock_guard lock(answer->mutex);
    EXPECT_NE(answered_on, std::this_thread::get_id());
    EXPECT_FALSE(*answer->ok);
    EXPECT_EQ(answer->body, rejection(expected));
  }
}

// RealPageTest opens real, hidden windows in the shared application and loads pages that report
// back through "report".
class RealPageTest : public DispatchTest {
 protected:
  // Each window opened here is destroyed and the application's pending work is drained, so no page
  // or late report carries over into the next test.
  void TearDown() override {
    for (auto& window : windows_) {
      // Only GTK web windows are destroyed directly; a window of any other type is just dropped
      // from the list.
      if (auto gtk = std::dynamic_pointer_cast<platform::detail::GtkWebWindow>(window)) {
        gtk->destroy_now();
      }
    }
    windows_.clear();
    (void)platform::test::drain(harness().app);
  }

  // On failure the error is recorded and null is returned, so callers ASSERT on the result before
  // using it.
  std::shared_ptr<platform::Window> open(const std::string& label, const std::string& url) {
    platform::WindowSettings settings;
    settings.label = label;
    settings.url = url;
    settings.visible = false;
    auto window = harness().app.create_window(std::move(settings));
    EXPECT_TRUE(window) << (window ? "" : window.error());
    if (!window) return nullptr;
    windows_.push_back(*window);
    return *window;
  }

  // Spins until some report from the label arrives; if the label sent several, the last one found
  // wins. Gives nullopt, with a recorded failure, when none arrives in time.
  std::optional<Json> report_from(const std::string& label) {
    std::optional<Json> found;
    if (!platform::test::spin_until([&] {
          for (const auto& [from, report] : harness().reports) {
            if (from == label) found = report;
          }
          return found.has_value();
        })) {
      ADD_FAILURE() << "no report from " << label;
    }
    return found;
  }

  // Waits until the page of `label` listens for the shell's events.
  bool listening(const std::string& label) {
    // A page sends {listening:true} only after its last ipc.listen has resolved, so events emitted
    // after this returns true can reach it.
    return platform::test::spin_until([&] {
      for (const auto& [from, report] : harness().reports) {
        if (from == label && report.contains("listening")) return true;
      }
      return false;
    });
  }

  // The events the page of `label` has heard, in order, as JSON texts.
  std::vector<std::string> events_of(const std::string& label) {
    // Reports whose JSON contains an "event" key are kept in arrival order, as dumped text, so the
    // tests compare exact payload texts including key order.
    std::vector<std::string> out;
    for (const auto& [from, report] : harness().reports) {
      if (from == label && report.contains("event")) out.push_back(report.dump());
    }
    return out;
  }

  // Windows opened by the current test, destroyed in TearDown.
  std::vector<std::shared_ptr<platform::Window>> windows_;
};

// Both pages run callCommands. The main window gets each command's own result: snap accepted with
// null, -1 agents refused, " tray" (with a leading space) refused, the executable picker's
// rejection, and command-not-found for "desktop_app_ready " (with a trailing space). The other
// window gets the main-window-only refusal.
TEST_F(RealPageTest, TheApplicationsPageAndAnotherWindow) {
  harness().reports.clear();
  ASSERT_TRUE(open("main", "index.html"));
  ASSERT_TRUE(open("other", "index.html"));
  // Reports are looked up by label, so the order in which the two pages finish does not matter.
  auto main_report = report_from("main");
  auto other_report = report_from("other");
  ASSERT_TRUE(main_report && other_report);

  const Json& main = *main_report;
  EXPECT_EQ(main["desktop_set_snap_maximize_rect"], (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(main["desktop_set_shell_metrics"]["ok"], false);
  EXPECT_EQ(main["desktop_set_shell_metrics"]["value"],
            platform::ipc_invalid_argument("desktop_set_shell_metrics", "activeAgents",
                                           "invalid value: integer `-1`, expected u32"));
  EXPECT_EQ(main["desktop_set_window_prefs"],
            (Json{{"ok", false}, {"value", "不支持的关闭行为。"}}));
  EXPECT_EQ(main["desktop_pick_executable"],
            (Json{{"ok", false}, {"value", "当前平台暂不支持原生文件选择器。"}}));
  // The trailing space makes this an unknown name, so the not-found text comes from the
  // application, not from the dispatcher.
  EXPECT_EQ(main["desktop_app_ready "],
            (Json{{"ok", false}, {"value", platform::ipc_command_not_found("desktop_app_ready ")}}));

  const Json& other = *other_report;
  for (const char* command : {"desktop_set_snap_maximize_rect", "desktop_set_window_prefs",
                              "desktop_pick_executable"}) {
    EXPECT_EQ(other[command], (Json{{"ok", false}, {"value", "桌面命令仅限主窗口调用。"}}))
        << command;
  }
}

TEST_F(RealPageTest, EventsReachOnlyTheApplicationsPageThroughTheMainWindow) {
  harness().reports.clear();
  auto main = open("main", "index.html?listen");
  auto other = open("other", "index.html?listen");
  ASSERT_TRUE(main && other);
  ASSERT_TRUE(listening("main"));
  ASSERT_TRUE(listening("other"));
  const platform::App& app = harness().app;

  // Sent through a window that is not "main": dropped.
  emit_connection_state(app, *other, "desktop:connection", connection_state::Error{"x", "y"});
  emit_close_cancelled(app, *other, "dropped");
  // Through the main window: every listener of the application hears it.
  const ConnectionState ended = connection_state::Ended{"s1", "1", "T", "M"};
  emit_connection_state(app, *main, "desktop:connection", ended);
  // The unset first field is left out of the sent JSON; Tray becomes "tray" and the revision stays
  // 5.
  emit_prefs_changed(app, *main, PrefsChangedPayload{std::nullopt, CloseBehavior::Tray, 5});
  emit_close_cancelled(app, *main, "0123456789abcdef0123456789abcdef");

  // Waiting for three events each and then draining lets any extra event, such as a late one from
  // the dropped emits, arrive before the exact lists are compared.
  ASSERT_TRUE(platform::test::spin_until(
      [&] { return events_of("main").size() >= 3 && events_of("other").size() >= 3; }));
  ASSERT_TRUE(platform::test::drain(app));
  const std::vector<std::string> expected = {
      R"({"event":"desktop:connection","payload":{"state":"ended","serviceId":"s1","code":"1","title":"T","message":"M"}})",
      R"({"event":"desktop:prefs-changed","payload":{"closeBehavior":"tray","revision":5}})",
      R"({"event":"desktop:close-cancelled","payload":{"requestId":"0123456789abcdef0123456789abcdef"}})",
  };
  // Both pages hear the same three events, so events sent through the main window reach the
  // listening page in "other" as well.
  EXPECT_EQ(events_of("main"), expected);
  EXPECT_EQ(events_of("other"), expected);
}

// The answer to the installation check: the page is told "connecting" on the
// calling window before the supervisor hears of the choice, so a state the
// supervisor sends next can never be overtaken by it; with the supervisor
// gone the page is still told, and "connecting" stays.
TEST_F(RealPageTest, AChosenServiceIsToldToThePageBeforeTheSupervisorHearsOfIt) {
  harness().reports.clear();
  ASSERT_TRUE(open("main", "index.html?listen"));
  ASSERT_TRUE(listening("main"));
  const std::string pending = "0123456789abcdef0123456789abcdef";
  const std::string connecting =
      R"({"event":"desktop:connection","payload":{"state":"connecting","title":"正在打开工作台",)"
      R"("message":"正在核对本地服务与工作区。"}})";
  // A state of its own, with a channel this test alone reads; the event goes
  // out through the real application to the listening page.
  ipc_test::StateFixture fixture;
  // A FakeWindow is the calling window, so its on_url_read hook can observe each read the emitter
  // makes.
  auto caller_window = std::make_shared<FakeWindow>();
  const CommandCaller caller{harness().app, caller_window, true};

  // The emitter reads the calling window's address as it sends the event:
  // whatever the supervisor's channel holds at each read is taken and noted.
  std::vector<bool> choice_sent_at_read;
  std::vector<SupervisorCommand> received;
  // Each time the emitter reads the window's address, the supervisor's channel is polled once; a
  // command found there is kept for the checks below.
  caller_window->on_url_read = [&] {
    auto command = fixture.receiver->try_recv();
    choice_sent_at_read.push_back(command.has_value());
    if (command) received.push_back(std::move(*command));
  };
  // The pending prompt id must match the promptId passed in, and the stored state starts as an
  // error, so the change to connecting can be seen.
  fixture.prompt->value = pending;
  set_connection_state(*fixture.state, connection_state::Error{"T", "M"});
  ASSERT_TRUE(desktop_choose_existing_service(caller, *fixture.state, pending, true));
  // The hook is cleared before the receiver is reset further down, so no later read polls a
  // receiver that no longer exists.
  caller_window->on_url_read = nullptr;
  ASSERT_FALSE(choice_sent_at_read.empty());
  // Every read during the emit found the channel empty, so the event had gone out before the
  // choice was sent.
  EXPECT_EQ(choice_sent_at_read, std::vector<bool>(choice_sent_at_read.size(), false))
      << "the choice reached the supervisor before the page was told";
  // Once the call has returned, the choice must be in the channel: exactly one command across all
  // reads and this final poll.
  if (auto command = fixture.receiver->try_recv()) received.push_back(std::move(*command));
  ASSERT_EQ(received.size(), 1u);
  const auto* choice = std::get_if<supervisor_command::ExistingServiceChoice>(&received.front());
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->prompt_id, pending);
  EXPECT_TRUE(choice->use_existing);
  ASSERT_TRUE(platform::test::spin_until([&] { return !events_of("main").empty(); }));
  EXPECT_EQ(events_of("main"), std::vector<std::string>{connecting});

  // The supervisor has ended: the page is told all the same, and the stored
  // state stays "connecting".
  fixture.prompt->value = pending;
  set_connection_state(*fixture.state, connection_state::Error{"T", "M"});
  // Dropping the receiver closes the channel, so sending the choice fails and the call returns an
  // error.
  fixture.receiver.reset();
  auto gone = desktop_choose_existing_service(caller, *fixture.state, pending, false);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "启动流程已经结束，请重新打开桌面。");
  // The pending prompt is cleared even though the choice could not be delivered.
  EXPECT_FALSE(fixture.prompt->value);
  // The stored state is compared as JSON text with initial_connection_state() rather than field by
  // field.
  EXPECT_EQ(to_json(connection_state_snapshot(*fixture.state)).dump(),
            to_json(initial_connection_state()).dump());
  ASSERT_TRUE(platform::test::spin_until([&] { return events_of("main").size() >= 2; }));
  // Two identical connecting events: the one from the successful choice and the one from the
  // failed choice.
  EXPECT_EQ(events_of("main"), (std::vector<std::string>{connecting, connecting}));
}

TEST_F(RealPageTest, ALoopbackPageInTheMainWindowIsRefused) {
  httplib::Server server;
  server.Get("/page.html", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(kLoopbackHtml, "text/html");
  });
  // Each connection serves a single request and then closes.
  server.set_keep_alive_max_count(1);
  // bind_to_any_port returns the chosen port, or a negative value if binding failed.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  harness().reports.clear();
  ASSERT_TRUE(open("main", "http://127.0.0.1:" + std::to_string(port) + "/page.html"));
  auto report = report_from("main");
  // The server is stopped and its thread joined before any ASSERT can return early, because
  // destroying a still-joinable std::thread ends the process.
  server.stop();
  serving.join();
  ASSERT_TRUE(report);
  // A page of another origin cannot read why it was refused; the count shows
  // that the command did nothing. The refusal's text is checked without a page.
  EXPECT_EQ((*report)["ok"], false);
  // The shared state holds whatever earlier tests stored, so this checks only that the page's 77
  // was not stored.
  EXPECT_NE(state().active_agents.load(), 77u);
}

}  // namespace
}  // namespace kestrune
