// Real windows and web views under a virtual display: pages of the application
// origin call commands and receive events over the IPC bridge, the permission
// grant and the page's policy hold, the web-view hooks see what they must,
// and window operations work from any thread.
#include <gtk/gtk.h>
#include <httplib.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "platform/app.hpp"
#include "platform/gtk_window.hpp"
#include "window_test_support.hpp"

namespace platform {
namespace {

using test::drain;
using test::spin_until;

// The page policy given to the application. script-src 'self' admits /app.js and refuses the
// inline script of the csp scenario. connect-src admits the page's own origin and the ipc: scheme.
// frame-src 'self' admits the /frame.html subframe that the navigate and frames scenarios load.
constexpr const char* kPolicy =
    "default-src 'none'; script-src 'self'; connect-src 'self' ipc:; frame-src 'self'";

// The scenario logic comes from the external /app.js of the same origin, so the page needs no
// inline script, which the policy would refuse.
constexpr const char* kIndexHtml = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>test page</title>
<script src="/app.js"></script></head><body><p>page</p></body></html>)";

// The text "frame" is what the frames scenario reads through contentDocument and sends back in its
// "framed" call.
constexpr const char* kFrameHtml = R"(<!doctype html><html><body>frame</body></html>)";

// The page's scenarios, chosen by the "scenario" query parameter.
constexpr const char* kAppJs = R"JS(
"use strict";
const ipc = window.__KESTRUNE_IPC__;
const settle = (promise) => promise.then(
  (value) => ({ ok: true, value }),
  (error) => ({ ok: false, value: error instanceof Error ? "Error: " + error.message : error }));

const scenarios = {
  async ping() {
    const answer = await ipc.invoke("ping", { n: 1 });
    await ipc.listen("test:event", (e) => {
      ipc.invoke("got", { event: e.event, payload: e.payload });
    });
    await ipc.invoke("listening", { answer });
  },
  async whoami() {
    const granted = await settle(ipc.invoke("window:is_maximized", {}));
    await ipc.invoke("whoami", { granted });
  },
  async errors() {
    const results = {};
    const calls = [
      ["window:set_title", { title: "hijacked" }],
      ["no_such_command", {}],
      ["window:is_maximized", {}],
      ["dropped", {}],
      ["threaded", {}],
      ["raw", new Uint8Array([1, 2, 255])],
      ["window:start_resize_dragging", { direction: "Sideways" }],
      ["event:listen", { event: "bad name!" }],
    ];
    for (const [name, args] of calls) results[name] = await settle(ipc.invoke(name, args));
    results.frozen = Object.isFrozen(ipc) &&
      !Object.getOwnPropertyDescriptor(window, "__KESTRUNE_IPC__").writable;
    try { window.__KESTRUNE_IPC__ = null; } catch (error) { /* strict mode: read-only */ }
    results.replaced = window.__KESTRUNE_IPC__ !== ipc;
    await ipc.invoke("results", results);
  },
  async csp() {
    const inline = document.createElement("script");
    inline.textContent = "window.inlineRan = true; window.__KESTRUNE_IPC__.invoke('inline', {});";
    document.head.appendChild(inline);
    await ipc.invoke("control", { inlineRan: window.inlineRan === true });
  },
  async navigate() {
    const frame = document.createElement("iframe");
    await new Promise((resolve) => {
      frame.onload = resolve;
      frame.src = "/frame.html";
      document.body.appendChild(frame);
    });
    location.hash = "section";
    await ipc.invoke("navigated-within", {});
    location.href = "/refused.html";
  },
  async frames() {
    const frame = document.createElement("iframe");
    await new Promise((resolve) => {
      frame.onload = resolve;
      frame.src = "/frame.html";
      document.body.appendChild(frame);
    });
    const text = frame.contentDocument ? frame.contentDocument.body.textContent : null;
    location.hash = "section";
    await ipc.invoke("framed", { text });
    location.href = "/refused.html";
  },
  // Replaces the page with a document that has no response, once.
  async blank() {
    if (sessionStorage.getItem("blanked") === null) {
      sessionStorage.setItem("blanked", "1");
      location.href = "about:blank";
      return;
    }
    await ipc.invoke("back-after-blank", {});
  },
  // Bodies around the size limit, as bytes and as JSON.
  async sizes() {
    const results = {};
    const cases = [
      ["one MiB", new Uint8Array(1 << 20)],
      ["four MiB", new Uint8Array(4 << 20)],
      ["five MiB", new Uint8Array(5 << 20)],
      ["five MiB of JSON", { text: "x".repeat(5 << 20) }],
    ];
    for (const [name, body] of cases) results[name] = await settle(ipc.invoke("sized", body));
    await ipc.invoke("sizes-done", results);
  },
  async unsendable() {
    const results = {};
    const cyclic = {};
    cyclic.self = cyclic;
    const cases = [["bigint", "never", { n: 1n }], ["cycle", "never", cyclic],
                   ["unnameable", { toString() { throw new Error("no name"); } }, {}]];
    for (const [name, command, args] of cases) {
      let threw = false;
      let promise = null;
      try { promise = ipc.invoke(command, args); } catch (error) { threw = true; }
      results[name] = { threw, answer: promise ? await settle(promise) : null };
    }
    await ipc.invoke("unsendable-done", results);
  },
  async open() {
    const opened = window.open("https://example.com/opened", "_blank");
    await ipc.invoke("opened", { gotWindow: opened !== null });
    const link = document.createElement("a");
    link.href = "https://example.com/linked";
    link.target = "_blank";
    link.textContent = "link";
    document.body.appendChild(link);
    link.click();
    await ipc.invoke("clicked", {});
  },
  async hold() {
    await settle(ipc.invoke("hold", {}));
  },
  // Listens, leaves for another document, and comes back through history.
  async away() {
    await ipc.listen("test:event", (e) => ipc.invoke("got", { payload: e.payload }));
    if (sessionStorage.getItem("left") === null) {
      sessionStorage.setItem("left", "1");
      location.href = "/index.html?scenario=back";
      return;
    }
    await ipc.invoke("listening-again", {});
  },
  async back() {
    history.back();
  },
};
window.addEventListener("pageshow", (event) => {
  if (event.persisted) ipc.invoke("restored", {});
});

const name = new URLSearchParams(location.search).get("scenario");
if (scenarios[name]) {
  document.addEventListener("DOMContentLoaded", () => {
    scenarios[name]().catch((error) => ipc.invoke("page-error", { message: String(error) }));
  });
}
)JS";

// A page of another origin: no policy, only the bridge that every top frame gets.
constexpr const char* kForeignHtml = R"(<!doctype html><html><body><script>
(async () => {
  const ipc = window.__KESTRUNE_IPC__;
  let close = "resolved";
  try { await ipc.invoke("window:close", {}); } catch (error) { close = String(error); }
  ipc.invoke("foreign-done", { close }).catch(() => {});
})();
</script></body></html>)";

// One call as the invoke handler received it, copied when it arrived. Tests look these up by
// command name after the page has run.
struct Seen {
  std::string command;
  // Left empty when the call carried no window.
  std::string label;
  std::string origin;
  // Set by the IPC layer. It is true for pages served from kAppOrigin and false for the page
  // served by the local httplib server.
  bool from_app_origin = false;
  IpcPayload payload;
};

// One application for the whole binary; each test installs its own handler.
struct Harness {
  // Built once and shared by every test, so windows and managed state from one test can still be
  // present in the next.
  App app;
  // Replaced by each test. Its captures usually refer to that test's locals.
  std::function<bool(IpcCall&)> handler;
  // Appended in arrival order. find therefore returns the earliest match.
  std::vector<Seen> seen;

  // The harness is allocated with new and never deleted. The static initialiser runs once, on the
  // first test that asks for it.
  static Harness& get() {
    static Harness* harness = [] {
      auto* h = new Harness();
      AppContext context;
      context.config.product_name = "PlatformTest";
      // Gives every page of the application origin the policy above.
      context.config.content_security_policy = kPolicy;
      // The assets served under the application origin: the page, its script and the subframe.
      context.assets = std::make_shared<test::MapAssets>(std::map<std::string, std::string>{
          {"/index.html", kIndexHtml}, {"/app.js", kAppJs}, {"/frame.html", kFrameHtml}});
      // Both patterns are dereferenced unchecked, so a fixed pattern that failed to compile would
      // be undefined behaviour, not a test failure.
      auto main_only = *WindowPattern::compile("main");
      auto any = *WindowPattern::compile("*");
      // These built-ins are granted only to windows labelled "main". A window labelled "other" is
      // therefore refused window:is_maximized. window:set_title is never granted, so even "main"
      // is refused it.
      for (const char* command : {"window:is_maximized", "window:close", "window:toggle_maximize",
                                  "window:start_resize_dragging"}) {
        context.grant.grant(command, {CommandGrant{main_only, ExecutionContext::Local}});
      }
      // Listening is granted under any label, so every test window can subscribe to events.
      for (const char* command : {"event:listen", "event:unlisten"}) {
        context.grant.grant(command, {CommandGrant{any, ExecutionContext::Local}});
      }
      AppBuilder builder;
      // Every call is recorded before the test's handler sees it. With no handler installed the
      // result is false, which the errors test shows the page receiving as ipc_command_not_found.
      builder.invoke_handler([h](IpcCall call) {
        h->seen.push_back(Seen{call.command, call.window ? call.window->label() : "",
                               call.origin, call.from_app_origin, call.payload});
        return h->handler ? h->handler(call) : false;
      });
      auto built = builder.build(std::move(context));
      // No test can run without the application, so the whole binary stops here rather than
      // failing each test separately.
      if (!built) {
        ADD_FAILURE() << built.error();
        std::abort();
      }
      h->app = std::move(built).value();
      return h;
    }();
    return *harness;
  }

  // Returns nullptr when the command was never seen. Callers that dereference the result have
  // already waited for it with spin_until.
  const Seen* find(const std::string& command) const {
    for (const auto& s : seen) {
      if (s.command == command) return &s;
    }
    return nullptr;
  }
  bool saw(const std::string& command) const { return find(command) != nullptr; }
};

class WindowTest : public ::testing::Test {
 protected:
  // Clears the records and handler left by the previous test, so saw() only reports this test's
  // calls.
  void SetUp() override {
    harness_ = &Harness::get();
    harness_->seen.clear();
    harness_->handler = nullptr;
  }
  // Destroys each window this test opened through open() at once, then runs the loop until it is
  // idle.
  void TearDown() override {
    for (auto& window : windows_) {
      // Windows that are not GTK web windows are only dropped with the vector.
      if (auto gtk = std::dynamic_pointer_cast<detail::GtkWebWindow>(window)) gtk->destroy_now();
    }
    windows_.clear();
    // Cleared before draining. Late calls from pages being torn down then cannot reach a handler
    // whose by-reference captures belonged to the finished test.
    harness_->handler = nullptr;
    (void)drain(app());
  }

  App& app() { return harness_->app; }
  Harness& harness() { return *harness_; }

  // A relative url resolves against the application origin: "index.html?scenario=ping" reads back
  // as kAppOrigin + "/index.html?scenario=ping". An empty url is used by tests that need no page.
  std::shared_ptr<Window> open(const std::string& label, const std::string& url,
                               WebViewHooks hooks = {}, bool visible = false) {
    WindowSettings settings;
    settings.label = label;
    settings.url = url;
    // RefusalsAndAnswersOfTheIpcLayer compares against this exact title to show a refused
    // set_title changed nothing.
    settings.title = "Test " + label;
    settings.inner_width = 640;
    settings.inner_height = 480;
    settings.visible = visible;
    settings.hooks = std::move(hooks);
    auto window = app().create_window(std::move(settings));
    // A failure is recorded without aborting the test, and nullptr is returned. Callers then
    // ASSERT_TRUE on the result.
    EXPECT_TRUE(window) << (window ? "" : window.error());
    if (!window) return nullptr;
    // Kept so TearDown destroys it even when the test ends early.
    windows_.push_back(*window);
    return *window;
  }

  Harness* harness_ = nullptr;
  std::vector<std::shared_ptr<Window>> windows_;
};

// Returns a default Json for a missing record or a raw-bytes payload. Callers can then index and
// compare without a null check.
Json json_payload(const Seen* seen) {
  if (!seen || !std::holds_alternative<Json>(seen->payload)) return Json();
  return std::get<Json>(seen->payload);
}

TEST_F(WindowTest, AppPageInvokesACommandAndReceivesEvents) {
  // Answers ping with n + 1. The page sends n = 1, so the answer is {"pong": 2}, which the page
  // echoes back inside "listening".
  harness().handler = [](IpcCall& call) {
    if (call.command == "ping") {
      const auto& args = std::get<Json>(call.payload);
      call.resolver->resolve(Json{{"pong", args.at("n").get<int>() + 1}});
      return true;
    }
    if (call.command == "listening" || call.command == "got") {
      call.resolver->resolve(nullptr);
      return true;
    }
    return false;
  };
  auto window = open("main", "index.html?scenario=ping");
  ASSERT_TRUE(window);
  // The page sends "listening" only after its listen call resolved. Waiting for it means the emit
  // below finds a registered listener.
  ASSERT_TRUE(spin_until([&] { return harness().saw("listening"); }));

  const Seen* ping = harness().find("ping");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->label, "main");
  EXPECT_EQ(ping->origin, kAppOrigin);
  EXPECT_TRUE(ping->from_app_origin);
  EXPECT_EQ(json_payload(ping), (Json{{"n", 1}}));
  EXPECT_EQ(json_payload(harness().find("listening")), (Json{{"answer", {{"pong", 2}}}}));
  auto url = window->url();
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, std::string(kAppOrigin) + "/index.html?scenario=ping");

  // From another thread, with text that must survive the trip into the page.
  const Json payload = {{"text", "quote \" backslash \\ </script> \u2028 中文"}, {"n", 7}};
  // The emit comes from a thread other than the GUI thread. join() makes sure emit has returned
  // before the loop is spun.
  std::thread emitter([&] { EXPECT_TRUE(app().emit("test:event", payload)); });
  emitter.join();
  ASSERT_TRUE(spin_until([&] { return harness().saw("got"); }));
  // The listener echoes both the event name and the payload, so one comparison checks both.
  EXPECT_EQ(json_payload(harness().find("got")),
            (Json{{"event", "test:event"}, {"payload", payload}}));
}

TEST_F(WindowTest, EmitToReachesOnlyTheNamedWindow) {
  harness().handler = [](IpcCall& call) {
    // Every call is answered. The pong value plays no part in this test.
    call.resolver->resolve(call.command == "ping" ? Json{{"pong", 0}} : Json(nullptr));
    return true;
  };
  open("main", "index.html?scenario=ping");
  open("second", "index.html?scenario=ping");
  // Both pages must have registered their listener, or an emit could miss one of them.
  ASSERT_TRUE(spin_until([&] {
    int listening = 0;
    for (const auto& s : harness().seen) listening += s.command == "listening";
    return listening == 2;
  }));
  // emit_to returns false for a label with no window, and emit returns false for a name containing
  // a space. Neither delivers anything.
  EXPECT_TRUE(app().emit_to("second", "test:event", Json("only-second")));
  EXPECT_TRUE(app().emit("test:event", Json("everyone")));
  EXPECT_FALSE(app().emit_to("missing", "test:event", Json(1)));
  EXPECT_FALSE(app().emit("bad name", Json(1)));

  // Collects, in arrival order, the payloads that the page of one window echoed back.
  auto got_by = [&](const std::string& label) {
    std::vector<Json> out;
    for (const auto& s : harness().seen) {
      if (s.command == "got" && s.label == label) out.push_back(std::get<Json>(s.payload)["payload"]);
    }
    return out;
  };
  // main hears only the broadcast, so 1 event. second hears the targeted event and then the
  // broadcast, so 2 events, in the order they were emitted.
  ASSERT_TRUE(spin_until([&] { return got_by("main").size() == 1 && got_by("second").size() == 2; }));
  EXPECT_EQ(got_by("main"), (std::vector<Json>{"everyone"}));
  EXPECT_EQ(got_by("second"), (std::vector<Json>{"only-second", "everyone"}));
}

TEST_F(WindowTest, AnotherLabelReachesTheHandlerButNotTheMainWindowsGrant) {
  // Every call is answered, but only whoami reports itself as handled.
  harness().handler = [](IpcCall& call) {
    call.resolver->resolve(nullptr);
    return call.command == "whoami";
  };
  open("other", "index.html?scenario=whoami");
  ASSERT_TRUE(spin_until([&] { return harness().saw("whoami"); }));
  const Seen* who = harness().find("whoami");
  EXPECT_EQ(who->label, "other");
  EXPECT_TRUE(who->from_app_origin);
  const Json granted = json_payload(who)["granted"];
  EXPECT_EQ(granted["ok"], false);
  // Only "main" holds the grant, so the page under "other" is refused, and the refusal text names
  // the label.
  EXPECT_EQ(granted["value"], ipc_not_allowed("window:is_maximized", "other"));
  EXPECT_FALSE(harness().saw("window:is_maximized")) << "built-ins never reach the handler";
}

TEST_F(WindowTest, RefusalsAndAnswersOfTheIpcLayer) {
  // Started inside the handler and joined after the wait. A joinable std::thread that is destroyed
  // calls std::terminate, so it must be joined before any assertion can leave the test.
  std::thread worker;
  harness().handler = [&](IpcCall& call) {
    // Returning true without resolving releases the resolver unanswered. The page then gets "the
    // command ended without an answer".
    if (call.command == "dropped") return true;  // answered by nobody
    if (call.command == "threaded") {
      // The resolver is shared, so a copy can answer from another thread after the handler has
      // returned.
      worker = std::thread([resolver = call.resolver] {
        EXPECT_FALSE(App::on_gui_thread());
        resolver->resolve(Json("from a worker"));
      });
      return true;
    }
    if (call.command == "raw") {
      // The page's Uint8Array arrives as RawBytes. Answering with those bytes as Json gives the
      // array [1, 2, 255].
      const auto* bytes = std::get_if<RawBytes>(&call.payload);
      call.resolver->resolve(bytes ? Json(*bytes) : Json("not raw"));
      return true;
    }
    if (call.command == "results") {
      call.resolver->resolve(nullptr);
      return true;
    }
    return false;
  };
  auto window = open("main", "index.html?scenario=errors");
  const bool answered = spin_until([&] { return harness().saw("results"); });
  // Joined before the assertion for the reason given on worker.
  if (worker.joinable()) worker.join();
  ASSERT_TRUE(answered);
  const Json results = json_payload(harness().find("results"));

  // Checks that the named call was rejected with exactly this text.
  auto expect_refused = [&](const char* name, const std::string& text) {
    SCOPED_TRACE(name);
    EXPECT_EQ(results[name]["ok"], false);
    EXPECT_EQ(results[name]["value"], text);
  };
  expect_refused("window:set_title", ipc_not_allowed("window:set_title", "main"));
  expect_refused("no_such_command", ipc_command_not_found("no_such_command"));
  expect_refused("dropped", "the command ended without an answer");
  // The grant admits "main". The hidden window is not maximized, so the answer is false.
  EXPECT_EQ(results["window:is_maximized"], (Json{{"ok", true}, {"value", false}}));
  EXPECT_EQ(results["threaded"], (Json{{"ok", true}, {"value", "from a worker"}}));
  EXPECT_EQ(results["raw"], (Json{{"ok", true}, {"value", {1, 2, 255}}}));
  // An unknown resize direction and an event name with a space and "!" are both refused. Only the
  // outcome is checked, not the wording.
  EXPECT_EQ(results["window:start_resize_dragging"]["ok"], false);
  EXPECT_EQ(results["event:listen"]["ok"], false);
  // "frozen" means the bridge object is frozen and its window property is read-only. "replaced"
  // stays false because the strict-mode assignment throws and leaves the original in place.
  EXPECT_EQ(results["frozen"], true);
  EXPECT_EQ(results["replaced"], false);

  auto title = window->title();
  ASSERT_TRUE(title);
  EXPECT_EQ(*title, "Test main") << "the refused built-in changed nothing";
}

// The limit is 4194304 bytes, which is 4 << 20. A body of exactly that size passes, and 5 << 20 is
// refused whether it is sent as bytes or as JSON.
TEST_F(WindowTest, RequestBodiesOverTheLimitAreRefusedBeforeACommandSeesThem) {
  int commands = 0;
  harness().handler = [&](IpcCall& call) {
    if (call.command == "sized") {
      ++commands;
      const auto* bytes = std::get_if<RawBytes>(&call.payload);
      // Answers with the byte count of a raw body, or 0 for a JSON body.
      call.resolver->resolve(Json(bytes ? bytes->size() : 0));
      return true;
    }
    call.resolver->resolve(nullptr);
    return true;
  };
  open("main", "index.html?scenario=sizes");
  // A longer bound than usual, since bodies of several MiB cross the bridge.
  ASSERT_TRUE(spin_until([&] { return harness().saw("sizes-done"); }, std::chrono::seconds(60)));
  const Json results = json_payload(harness().find("sizes-done"));
  EXPECT_EQ(results["one MiB"], (Json{{"ok", true}, {"value", 1 << 20}}));
  EXPECT_EQ(results["four MiB"], (Json{{"ok", true}, {"value", 4 << 20}})) << "the limit itself passes";
  const Json refusal = {{"ok", false}, {"value", "the IPC request's body is larger than 4194304 bytes"}};
  EXPECT_EQ(results["five MiB"], refusal);
  EXPECT_EQ(results["five MiB of JSON"], refusal);
  // Only the two accepted bodies reached the handler. The refused ones were stopped before any
  // command ran.
  EXPECT_EQ(commands, 2);
}

// A BigInt and a cyclic object cannot be serialised as JSON, and a command name whose toString
// throws cannot be named. In every case invoke returns a promise instead of throwing.
TEST_F(WindowTest, ArgumentsThatCannotBeSentRejectThePromise) {
  harness().handler = [](IpcCall& call) {
    call.resolver->resolve(nullptr);
    return true;
  };
  open("main", "index.html?scenario=unsendable");
  ASSERT_TRUE(spin_until([&] { return harness().saw("unsendable-done"); }));
  const Json results = json_payload(harness().find("unsendable-done"));
  for (const char* name : {"bigint", "cycle", "unnameable"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(results[name]["threw"], false);
    EXPECT_EQ(results[name]["answer"]["ok"], false);
    // rfind with position 0 is a prefix test. The page's settle writes Error objects as "Error: "
    // plus the message.
    EXPECT_EQ(results[name]["answer"]["value"].get<std::string>().rfind("Error: ", 0), 0u)
        << results[name];
  }
  // None of the three reached the application.
  EXPECT_FALSE(harness().saw("never"));
}

TEST_F(WindowTest, InlineScriptIsRefusedByThePolicy) {
  harness().handler = [](IpcCall& call) {
    call.resolver->resolve(nullptr);
    return true;
  };
  // The csp scenario appends an inline script. script-src 'self' blocks it, so its flag stays
  // unset and its "inline" call never happens.
  open("main", "index.html?scenario=csp");
  ASSERT_TRUE(spin_until([&] { return harness().saw("control"); }));
  EXPECT_EQ(json_payload(harness().find("control")), (Json{{"inlineRan", false}}));
  EXPECT_FALSE(harness().saw("inline"));
}

TEST_F(WindowTest, NavigationHooksSeeEveryNavigationButOneDocument) {
  harness().handler = [](IpcCall& call) {
    call.resolver->resolve(nullptr);
    return true;
  };
  std::vector<std::string> asked, documents, loads;
  WebViewHooks hooks;
  // Refuses only the refused.html document and records every URL it is asked about.
  hooks.allow_navigation = [&](const std::string& url) {
    asked.push_back(url);
    return url.find("refused.html") == std::string::npos;
  };
  hooks.on_document_navigation = [&](const std::string& url) { documents.push_back(url); };
  hooks.on_page_load = [&](Window& window, const std::string& url, LoadEvent event) {
    EXPECT_EQ(window.label(), "main");
    loads.push_back((event == LoadEvent::Started ? "started " : "finished ") + url);
  };
  auto window = open("main", "index.html?scenario=navigate", std::move(hooks));
  const std::string page = std::string(kAppOrigin) + "/index.html?scenario=navigate";
  const std::string refused = std::string(kAppOrigin) + "/refused.html";
  // Waits until the refused navigation has been asked about. drain then runs what is still queued
  // before the lists are compared.
  const bool refusal_seen = spin_until([&] {
    return std::find(asked.begin(), asked.end(), refused) != asked.end();
  });
  ASSERT_TRUE(drain(app()));
  ASSERT_TRUE(refusal_seen);

  // The first load, the subframe, the fragment change and the refused page
  // were all asked about; only the first was a new document.
  EXPECT_EQ(asked, (std::vector<std::string>{page, std::string(kAppOrigin) + "/frame.html",
                                             page + "#section", refused}));
  // The subframe, the fragment change and the refused page did not produce a new document.
  EXPECT_EQ(documents, (std::vector<std::string>{page}));
  // The load finishes once the subframe has; the fragment may have changed by then.
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[0], "started " + page);
  // rfind with position 0 is a prefix test, so a trailing "#section" on the finished URL still
  // passes.
  EXPECT_EQ(loads[1].rfind("finished " + page, 0), 0u) << loads[1];
  auto url = window->url();
  ASSERT_TRUE(url);
  // The fragment change was allowed and the refused load never replaced the page.
  EXPECT_EQ(*url, page + "#section") << "the refused navigation left the page in place";
}

// Asked only for the main frame's documents: the subframe and the fragment
// change go by, the refused document never replaces the page.
TEST_F(WindowTest, MainFrameOnlyNavigationHookSeesDocumentsOfTheMainFrame) {
  harness().handler = [](IpcCall& call) {
    call.resolver->resolve(nullptr);
    return true;
  };
  const std::string page = std::string(kAppOrigin) + "/index.html?scenario=frames";
  const std::string refused = std::string(kAppOrigin) + "/refused.html";
  std::vector<std::string> asked, documents;
  WebViewHooks hooks;
  // Restricts the hook to documents of the main frame.
  hooks.navigation_main_frame_only = true;
  hooks.allow_navigation = [&](const std::string& url) {
    asked.push_back(url);
    // Anything but the page itself would be refused. The frame's text reaching the handler
    // therefore shows the subframe was never asked about.
    return url == page;
  };
  hooks.on_document_navigation = [&](const std::string& url) { documents.push_back(url); };
  auto window = open("main", "index.html?scenario=frames", std::move(hooks));
  const bool refusal_seen = spin_until([&] {
    return std::find(asked.begin(), asked.end(), refused) != asked.end();
  });
  ASSERT_TRUE(drain(app()));
  ASSERT_TRUE(refusal_seen);
  EXPECT_EQ(asked, (std::vector<std::string>{page, refused}));
  EXPECT_EQ(documents, (std::vector<std::string>{page}));
  EXPECT_EQ(json_payload(harness().find("framed")), (Json{{"text", "frame"}}))
      << "the subframe loaded without asking";
  // Polled, because the reported URL can lag behind the page.
  ASSERT_TRUE(spin_until([&] { return window->url().value_or("") == page + "#section"; }))
      << "the refused document left the page in place: " << window->url().value_or("");
}

// A main-frame document without a response is asked about once it replaced
// the page; refused, the page that was allowed comes back.
TEST_F(WindowTest, MainFrameOnlyRefusalOfADocumentWithoutResponseBringsThePageBack) {
  harness().handler = [](IpcCall& call) {
    call.resolver->resolve(nullptr);
    return true;
  };
  // In the blank scenario the first run sets a session flag and leaves for about:blank. The page
  // allowed again finds the flag and sends "back-after-blank".
  const std::string page = std::string(kAppOrigin) + "/index.html?scenario=blank";
  std::vector<std::string> asked, documents;
  WebViewHooks hooks;
  hooks.navigation_main_frame_only = true;
  hooks.allow_navigation = [&](const std::string& url) {
    asked.push_back(url);
    return url == page;
  };
  hooks.on_document_navigation = [&](const std::string& url) { documents.push_back(url); };
  auto window = open("main", "index.html?scenario=blank", std::move(hooks));
  ASSERT_TRUE(spin_until([&] { return harness().saw("back-after-blank"); }));
  // about:blank is asked about and refused, and the page is then asked about again as it comes
  // back.
  EXPECT_EQ(asked, (std::vector<std::string>{page, "about:blank", page}));
  // The page counts as a new document both on its first load and on its return.
  EXPECT_EQ(documents, (std::vector<std::string>{page, page}));
  EXPECT_EQ(window->url().value_or(""), page);
}

TEST_F(WindowTest, NewWindowRequestsReachTheHookAndOpenNothing) {
  harness().handler = [](IpcCall& call) {
    call.resolver->resolve(nullptr);
    return true;
  };
  std::vector<std::string> requested;
  WebViewHooks hooks;
  // Records every request to open a new window. Nothing here opens one.
  hooks.on_new_window = [&](const std::string& url) { requested.push_back(url); };
  // Toplevels are counted before the test's own window exists, so the only allowed growth is that
  // one window.
  GList* before = gtk_window_list_toplevels();
  const guint toplevels = g_list_length(before);
  g_list_free(before);

  open("main", "index.html?scenario=open", std::move(hooks));
  // Both the window.open call and the target=_blank link click must have reached the hook.
  ASSERT_TRUE(spin_until([&] { return harness().saw("clicked") && requested.size() >= 2; }));
  ASSERT_TRUE(drain(app()));
  EXPECT_EQ(requested, (std::vector<std::string>{"https://example.com/opened",
                                                 "https://example.com/linked"}));
  // window.open gave the page null.
  EXPECT_EQ(json_payload(harness().find("opened")), (Json{{"gotWindow", false}}));
  GList* after = gtk_window_list_toplevels();
  EXPECT_EQ(g_list_length(after), toplevels + 1) << "only the test's own window was added";
  g_list_free(after);
}

TEST_F(WindowTest, PageOfAnotherOriginIsNotTheApplication) {
  httplib::Server server;
  // Serves the foreign page from a local server, which gives it an origin other than the
  // application's.
  server.Get("/page.html", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(kForeignHtml, "text/html");
  });
  server.set_keep_alive_max_count(1);  // so that stop() need not wait for idle connections
  // An ephemeral port on the loopback address. A non-positive result means nothing was bound.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // listen_after_bind blocks, so it runs on its own thread until stop().
  std::thread serving([&] { server.listen_after_bind(); });

  harness().handler = [](IpcCall& call) {
    call.resolver->resolve(nullptr);
    return true;
  };
  bool close_requested = false;
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  auto window = open("main", origin + "/page.html");
  // Records whether the page's window:close turned into a close request.
  window->on_event([&](const WindowEvent& event) {
    if (std::holds_alternative<window_event::CloseRequested>(event)) close_requested = true;
  });
  const bool done = spin_until([&] { return harness().saw("foreign-done"); });
  // The server is stopped and its thread joined before any assertion, so a failed ASSERT cannot
  // leave a joinable thread behind.
  server.stop();
  serving.join();
  ASSERT_TRUE(done);
  ASSERT_TRUE(drain(app()));

  const Seen* call = harness().find("foreign-done");
  EXPECT_EQ(call->label, "main");
  EXPECT_EQ(call->origin, origin);
  // The origin is the loopback address and port, and the layer did not judge it to be the
  // application.
  EXPECT_FALSE(call->from_app_origin);
  // The granted built-in was refused, and the page could not even read why.
  EXPECT_FALSE(close_requested);
  // The page only sees an error whose text contains "Error".
  EXPECT_NE(json_payload(call)["close"].get<std::string>().find("Error"), std::string::npos);
  // The window survived the foreign close attempt.
  EXPECT_TRUE(app().get_window("main"));
}

// A document that comes back through history must hear events again. A
// document restored from the engine's page cache would keep the handlers of
// listeners the layer dropped when it was left, and hear nothing.
TEST_F(WindowTest, DocumentReturnedToThroughHistoryHearsEvents) {
  // Every call is answered, including the "got" that follows the emit.
  harness().handler = [](IpcCall& call) {
    call.resolver->resolve(nullptr);
    return true;
  };
  // The first run listens, sets a session flag and opens "?scenario=back", which calls
  // history.back(). The page that returns listens again and sends "listening-again".
  open("main", "index.html?scenario=away");
  // Stops at whichever comes first, so a page restored from the cache fails the check below at
  // once instead of timing out.
  ASSERT_TRUE(spin_until([&] { return harness().saw("listening-again") || harness().saw("restored"); }));
  EXPECT_FALSE(harness().saw("restored"));
  ASSERT_TRUE(app().emit("test:event", Json("again")));
  ASSERT_TRUE(spin_until([&] { return harness().saw("got"); }));
  EXPECT_EQ(json_payload(harness().find("got")), (Json{{"payload", "again"}}));
}

TEST_F(WindowTest, CloseRequestCanBeVetoedAndOtherwiseDestroys) {
  // An empty url: this test needs no page.
  auto window = open("closer", "");
  ASSERT_TRUE(window);
  std::vector<std::string> events;
  bool veto = true;
  window->on_event([&](const WindowEvent& event) {
    if (const auto* close = std::get_if<window_event::CloseRequested>(&event)) {
      events.push_back("close-requested");
      // While veto is set, every close request is cancelled.
      if (veto) close->prevent_close();
    } else if (std::holds_alternative<window_event::Destroyed>(event)) {
      events.push_back("destroyed");
    }
  });
  ASSERT_TRUE(window->close());
  // After the first event, drain makes sure no "destroyed" follows the vetoed request.
  ASSERT_TRUE(spin_until([&] { return !events.empty(); }));
  ASSERT_TRUE(drain(app()));
  EXPECT_EQ(events, (std::vector<std::string>{"close-requested"}));
  // The vetoed window is still registered under its label and still answers.
  EXPECT_EQ(app().get_window("closer"), window);
  EXPECT_TRUE(window->title());

  veto = false;
  ASSERT_TRUE(window->close());
  // The second request is followed by destruction, which makes three events in all.
  ASSERT_TRUE(spin_until([&] { return events.size() == 3; }));
  EXPECT_EQ(events, (std::vector<std::string>{"close-requested", "close-requested", "destroyed"}));
  EXPECT_EQ(app().get_window("closer"), nullptr);
  auto gone = window->title();
  ASSERT_FALSE(gone);
  // A handle that outlives its window gets errors instead of results.
  EXPECT_EQ(gone.error(), "window is destroyed");
  EXPECT_FALSE(window->show());
}

TEST_F(WindowTest, CallAnsweredAfterItsWindowIsGone) {
  std::shared_ptr<IpcResolver> held;
  // Keeps the resolver without answering, so the call outlives its window.
  harness().handler = [&](IpcCall& call) {
    held = call.resolver;
    return true;
  };
  auto window = open("main", "index.html?scenario=hold");
  ASSERT_TRUE(spin_until([&] { return held != nullptr; }));
  // The window goes away while its call is still open.
  std::dynamic_pointer_cast<detail::GtkWebWindow>(window)->destroy_now();
  ASSERT_EQ(app().get_window("main"), nullptr);

  // The answer comes from a worker thread for a window that no longer exists.
  std::thread late([&] { held->resolve(Json("too late")); });
  late.join();
  // Drops the last holder of the resolver before the loop runs.
  held.reset();
  ASSERT_TRUE(drain(app()));

  // The application carries on: a new window under the same label works.
  harness().seen.clear();
  // A new handler for the second half. The old one captures held, which is now empty.
  harness().handler = [](IpcCall& call) {
    call.resolver->resolve(nullptr);
    return true;
  };
  open("main", "index.html?scenario=whoami");
  ASSERT_TRUE(spin_until([&] { return harness().saw("whoami"); }));
}

// The engine's request behind a call must be released on the GUI thread,
// whichever thread answered the call and whichever let go of its resolver
// last. A plain object stands in for the request here, so that its
// finalisation can be watched.
TEST_F(WindowTest, ResolverReleasesWhatItHoldsOnTheGuiThread) {
  // Covers the three cases: answered on the GUI thread, answered on a worker, and never answered.
  enum class AnsweredOn { Gui, Worker, Nobody };
  for (AnsweredOn answered_on : {AnsweredOn::Gui, AnsweredOn::Worker, AnsweredOn::Nobody}) {
    // Prints 0, 1 or 2 for Gui, Worker or Nobody.
    SCOPED_TRACE(static_cast<int>(answered_on));
    // The reference from g_object_new is the only one. The resolver adopts it, so finalisation
    // marks the release of what the resolver holds.
    GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    // -1 until finalised, then 1 if that happened on the GUI thread and 0 otherwise.
    std::atomic<int> finalized_on_gui{-1};
    g_object_weak_ref(
        object,
        [](gpointer data, GObject*) {
          static_cast<std::atomic<int>*>(data)->store(App::on_gui_thread() ? 1 : 0);
        },
        &finalized_on_gui);
    std::vector<std::string> delivered;
    // The delivery callback must run on the GUI thread with the held object, exactly once.
    auto resolver = detail::gui_resolver(
        detail::GObjectPtr<GObject>::adopt(object),
        [&delivered, object](GObject* held, bool ok, const std::string& body) {
          EXPECT_TRUE(App::on_gui_thread());
          EXPECT_EQ(held, object);
          delivered.push_back((ok ? "ok " : "refused ") + body);
        });
    if (answered_on == AnsweredOn::Gui) resolver->resolve(Json(1));
    if (answered_on == AnsweredOn::Worker) std::thread([resolver] { resolver->resolve(Json(1)); }).join();
    // The last holder of the resolver lets go on a worker thread.
    std::thread([last = std::move(resolver)]() mutable { last.reset(); }).join();
    // drain runs the queued delivery and release, which the worker's reset handed to the GUI
    // thread.
    ASSERT_TRUE(drain(app()));
    EXPECT_EQ(finalized_on_gui.load(), 1);
    // An unanswered call is refused with its message written as a JSON string, hence the quotes.
    // An answer of Json(1) arrives as "ok 1".
    EXPECT_EQ(delivered, (std::vector<std::string>{answered_on == AnsweredOn::Nobody
                                                       ? "refused \"the command ended without an answer\""
                                                       : "ok 1"}));
  }
}

// The web view keeps a copy of the last button press (for window drags),
// which holds the GDK window it came from. Destroying the window lets go of
// it on the GUI thread; the last handle of the window may then be dropped by
// any thread without touching GDK.
TEST_F(WindowTest, DestroyedWindowHoldsNoGdkObjectsForItsLastOwner) {
  // Created directly, not through open(), so windows_ holds no reference. That keeps use_count at
  // 1 below and leaves destruction to this test.
  WindowSettings settings;
  settings.label = "pressed";
  settings.visible = false;
  auto created = app().create_window(std::move(settings));
  ASSERT_TRUE(created) << created.error();
  std::shared_ptr<Window> window = std::move(created).value();
  auto* view = std::dynamic_pointer_cast<detail::GtkWebWindow>(window)->web_view();

  // A small toplevel GDK window that serves only as the source of a synthetic press.
  GdkWindowAttr attributes{};
  attributes.window_type = GDK_WINDOW_TOPLEVEL;
  attributes.wclass = GDK_INPUT_OUTPUT;
  attributes.width = 8;
  attributes.height = 8;
  GdkWindow* source = gdk_window_new(nullptr, &attributes, 0);
  // -1 until the GDK window is finalised, then 1 if that happened on the GUI thread.
  std::atomic<int> finalized_on_gui{-1};
  g_object_weak_ref(
      G_OBJECT(source),
      [](gpointer data, GObject*) {
        static_cast<std::atomic<int>*>(data)->store(App::on_gui_thread() ? 1 : 0);
      },
      &finalized_on_gui);
  // The press reaches the layer's handler; this one ends the emission before
  // the engine would act on a press from a window it does not know.
  g_signal_connect(view, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  // The event holds its own reference to the source, which gdk_event_free releases.
  GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
  press->button.window = GDK_WINDOW(g_object_ref(source));
  press->button.button = 1;
  gboolean handled = FALSE;
  g_signal_emit_by_name(view, "button-press-event", press, &handled);
  gdk_event_free(press);
  // After the test's own references are gone, only the layer's copy of the press keeps the GDK
  // window alive.
  gdk_window_destroy(source);
  g_object_unref(source);
  ASSERT_EQ(finalized_on_gui.load(), -1) << "the layer keeps a copy of the press";

  // Destroying the window releases the copied press while still on the GUI thread.
  std::dynamic_pointer_cast<detail::GtkWebWindow>(window)->destroy_now();
  ASSERT_TRUE(drain(app()));
  // The worker below holds the only remaining handle.
  ASSERT_EQ(window.use_count(), 1);
  // Dropping the last handle on another thread must not be where the GDK window ends.
  std::thread([last = std::move(window)]() mutable { last.reset(); }).join();
  EXPECT_EQ(finalized_on_gui.load(), 1);
}

TEST_F(WindowTest, SettingsAndOperations) {
  // A temporary directory for the web view's data directory.
  test::TempDir data;
  WindowSettings settings;
  settings.label = "configured";
  settings.title = "Configured";
  settings.inner_width = 500;
  settings.inner_height = 300;
  settings.min_inner_width = 390;
  settings.min_inner_height = 200;
  settings.visible = false;
  settings.theme = Theme::Dark;
  // 0x0E / 255 is about 0.0549 and 0x10 / 255 about 0.0627, which the checks below compare to
  // 1e-6.
  settings.background_color = Rgba{0x0E, 0x0E, 0x10, 0xFF};
  settings.data_directory = data.path() / "webview";
  auto created = app().create_window(std::move(settings));
  ASSERT_TRUE(created) << created.error();
  auto window = *created;
  // Registered by hand, so TearDown destroys this window too.
  windows_.push_back(window);
  WindowSettings duplicate;
  duplicate.label = "configured";
  // A second window under an existing label is refused.
  EXPECT_FALSE(app().create_window(std::move(duplicate))) << "labels are unique";

  std::vector<Theme> themes;
  window->on_event([&](const WindowEvent& event) {
    if (const auto* changed = std::get_if<window_event::ThemeChanged>(&event)) {
      themes.push_back(changed->theme);
    }
  });
  // Reads the process-wide GTK setting that the theme choice writes.
  auto prefer_dark = [] {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark != FALSE;
  };
  // Theme::Dark turned GTK's prefer-dark setting on.
  EXPECT_TRUE(prefer_dark());
  auto* view = std::dynamic_pointer_cast<detail::GtkWebWindow>(window)->web_view();
  GdkRGBA background{};
  webkit_web_view_get_background_color(view, &background);
  EXPECT_NEAR(background.red, 0x0E / 255.0, 1e-6);
  EXPECT_NEAR(background.blue, 0x10 / 255.0, 1e-6);
  // The data directory was created when the window was built.
  EXPECT_TRUE(std::filesystem::is_directory(data.path() / "webview"));

  // Operations from a worker thread wait for the GUI thread's answer.
  std::atomic<bool> worker_done{false};
  // Each call blocks until the GUI thread has answered, so this thread must keep spinning the loop
  // while the worker runs.
  std::thread worker([&] {
    EXPECT_TRUE(window->set_theme(Theme::Light));
    EXPECT_TRUE(window->set_title("Renamed"));
    EXPECT_EQ(window->title().value_or("?"), "Renamed");
    EXPECT_EQ(window->is_visible().value_or(true), false);
    EXPECT_EQ(window->inner_size().value_or(PhysicalSize{}), (PhysicalSize{500, 300}));
    EXPECT_EQ(window->scale_factor().value_or(0), 1.0);
    // A zoom of 0 is refused, and 1.25 is accepted.
    EXPECT_FALSE(window->set_zoom(0));
    EXPECT_TRUE(window->set_zoom(1.25));
    EXPECT_FALSE(window->start_dragging()) << "a hidden window cannot be dragged";
    auto monitors = window->available_monitors();
    EXPECT_TRUE(monitors && !monitors->empty());
    if (monitors && !monitors->empty()) {
      EXPECT_EQ((*monitors)[0].size, (PhysicalSize{1920, 1080}));
    }
    worker_done = true;
  });
  // The worker's calls are answered by this thread's loop.
  const bool finished = spin_until([&] { return worker_done.load(); });
  // Joining an unfinished worker would block this thread, and with it the loop the worker is
  // waiting on.
  if (!finished) std::abort();  // the worker would wait for this loop forever
  worker.join();
  EXPECT_FALSE(prefer_dark());
  // The program's own set_theme emitted no ThemeChanged.
  EXPECT_TRUE(themes.empty()) << "the program's own choice is no change of the desktop's theme";
  EXPECT_DOUBLE_EQ(webkit_web_view_get_zoom_level(view), 1.25);

  // Clearing the theme choice leaves prefer-dark off.
  ASSERT_TRUE(window->set_theme(std::nullopt));
  EXPECT_FALSE(prefer_dark());
}

// With no window manager nothing carries out a maximize of a shown window:
// the wait for it ends at its bound, with the state unchanged.
TEST_F(WindowTest, WaitForTheMaximizedStateEndsAtItsBoundWithoutAWindowManager) {
  // Shown, unlike the other windows, so that it gets mapped.
  auto window = open("waiting", "", {}, /*visible=*/true);
  ASSERT_TRUE(window);
  auto* gtk = GTK_WIDGET(gtk_widget_get_toplevel(
      GTK_WIDGET(std::dynamic_pointer_cast<detail::GtkWebWindow>(window)->web_view())));
  // Mapped by the display server: from then on a maximize is a request to
  // the window manager, not a state GTK sets itself.
  ASSERT_TRUE(spin_until([&] {
    GdkWindow* gdk = gtk_widget_get_window(gtk);
    return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_WITHDRAWN) == 0;
  }));
  ASSERT_TRUE(window->maximize());
  std::optional<bool> seen;
  const auto bound = std::chrono::milliseconds(300);
  const auto asked = std::chrono::steady_clock::now();
  // value_or(true) turns an error into true, which the check below would catch.
  window->when_maximized(true, bound, [&] { seen = window->is_maximized().value_or(true); });
  ASSERT_TRUE(spin_until([&] { return seen.has_value(); }));
  // The callback ran no earlier than the 300 ms bound.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, bound);
  EXPECT_FALSE(*seen);
}

TEST_F(WindowTest, PostAndRunOnGuiKeepOrderAndThread) {
  std::vector<int> order;
  std::atomic<bool> ran_inline_on_gui{false};
  // Called on the GUI thread, the closure runs before run_on_gui returns.
  app().run_on_gui([&] { ran_inline_on_gui = App::on_gui_thread(); });
  EXPECT_TRUE(ran_inline_on_gui);

  // Writes to order happen only on the GUI thread, inside the posted closures.
  std::thread poster([&] {
    EXPECT_FALSE(App::on_gui_thread());
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE(app().post([&order, i] { order.push_back(i); }));
    }
    bool on_gui = false;
    // Queued behind the five posts and waited for, so it runs after them.
    app().run_on_gui([&] {
      on_gui = App::on_gui_thread();
      order.push_back(99);
    });
    EXPECT_TRUE(on_gui);
  });
  ASSERT_TRUE(spin_until([&] { return order.size() == 6; }));
  poster.join();
  // Posts run in the order they were made, and the blocking call comes last.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 99}));
}

// A timer runs its closure once, on the GUI thread, no earlier than its
// delay; a closure taken back (by reset, a new start or dropping the handle)
// never runs and is off the loop at once, so the application's tally of
// waiting closures never counts more than the timers hold.
TEST_F(WindowTest, ATimerRunsOnceAndWhatItTakesBackLeavesTheLoop) {
  using Clock = std::chrono::steady_clock;
  // No timers may be left over from earlier tests.
  ASSERT_EQ(app().timers_waiting(), 0u);
  std::vector<std::string> ran;
  bool off_gui_thread = false;
  // Builds a closure that records its name and notes whether it ever ran off the GUI thread.
  auto note = [&](std::string what) {
    return [&ran, &off_gui_thread, what] {
      if (!App::on_gui_thread()) off_gui_thread = true;
      ran.push_back(what);
    };
  };

  GuiTimer timer(app());
  const auto started = Clock::now();
  // 150 ms, long enough for the elapsed-time check to mean something.
  ASSERT_TRUE(timer.start(std::chrono::milliseconds(150), note("first")));
  EXPECT_TRUE(timer.pending());
  EXPECT_EQ(app().timers_waiting(), 1u);
  ASSERT_TRUE(spin_until([&] { return !ran.empty(); }));
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(150));
  EXPECT_FALSE(timer.pending());
  EXPECT_EQ(app().timers_waiting(), 0u);

  // Started again and again: only the last closure waits, and runs.
  for (int i = 0; i < 1000; ++i) {
    // Each start takes back the previous closure, so only "restart 999" remains to run.
    ASSERT_TRUE(timer.start(std::chrono::milliseconds(50), note("restart " + std::to_string(i))));
  }
  EXPECT_EQ(app().timers_waiting(), 1u);
  // Taken back, by reset and by dropping the handle: nothing runs.
  GuiTimer dropped(app());
  ASSERT_TRUE(dropped.start(std::chrono::milliseconds(50), note("dropped")));
  GuiTimer reset(app());
  ASSERT_TRUE(reset.start(std::chrono::milliseconds(50), note("reset")));
  EXPECT_EQ(app().timers_waiting(), 3u);
  reset.reset();
  EXPECT_FALSE(reset.pending());
  { GuiTimer gone = std::move(dropped); }
  // Of the three waiting closures only the restarted timer's remains.
  EXPECT_EQ(app().timers_waiting(), 1u);
  // 300 ms is well past the 50 ms delays, so anything still waiting would have run.
  test::spin_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "restart 999"}));

  // A closure that starts its own timer again waits anew.
  int rounds = 0;
  // The closure captures itself by reference and restarts the timer from inside its own run until
  // the third round.
  std::function<void()> again = [&] {
    if (++rounds < 3) (void)timer.start(std::chrono::milliseconds(10), again);
  };
  ASSERT_TRUE(timer.start(std::chrono::milliseconds(10), again));
  ASSERT_TRUE(spin_until([&] { return rounds == 3; }));
  EXPECT_EQ(app().timers_waiting(), 0u);

  // Dropped on another thread: taken back on the GUI thread.
  auto elsewhere = std::make_unique<GuiTimer>(app());
  ASSERT_TRUE(elsewhere->start(std::chrono::milliseconds(50), note("dropped elsewhere")));
  bool started_elsewhere = true;
  std::thread([&] {
    started_elsewhere = elsewhere->start(std::chrono::milliseconds(50), note("started elsewhere"));
    // The handle is destroyed on the worker thread. Its closure must still be taken back.
    elsewhere.reset();
  }).join();
  EXPECT_FALSE(started_elsewhere) << "only the GUI thread starts a timer";
  ASSERT_TRUE(spin_until([&] { return app().timers_waiting() == 0; }));
  test::spin_for(std::chrono::milliseconds(200));
  // Neither the dropped nor the refused closure ran. Only "first" and "restart 999" are recorded.
  EXPECT_EQ(ran.size(), 2u);
  EXPECT_FALSE(off_gui_thread);

  // A timer of no application never starts.
  GuiTimer unbound;
  // A default-constructed timer has no application, so even a zero delay is refused.
  EXPECT_FALSE(unbound.start(std::chrono::milliseconds(0), note("unbound")));
  EXPECT_FALSE(unbound.pending());
}

// Counter and NeverManaged serve only as type keys for state<T>.
struct Counter {
  int value = 0;
};
struct NeverManaged {};

TEST_F(WindowTest, DefaultWindowIconComesFromTheContextsPixels) {
  // 2 wide × 3 high × 4 bytes of RGBA gives 24 bytes, where byte i holds i * 10.
  static const std::vector<std::uint8_t> pixels = [] {
    std::vector<std::uint8_t> out(2 * 3 * 4);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 10);
    return out;
  }();
  AppContext context;
  context.default_window_icon = Icon{pixels, 2, 3};
  // Builds a second application. The default icon list is process-wide GTK state.
  auto built = AppBuilder().build(std::move(context));
  ASSERT_TRUE(built) << built.error();
  GList* icons = gtk_window_get_default_icon_list();
  ASSERT_EQ(g_list_length(icons), 1u);
  auto* pixbuf = GDK_PIXBUF(icons->data);
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 2);
  EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 3);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
  // Byte 9 is the green of the first pixel in the second row, and pixels[9] is 90.
  EXPECT_EQ(gdk_pixbuf_read_pixels(pixbuf)[4 * 2 + 1], 90) << "rows from the top, RGBA";
  g_list_free(icons);

  AppContext wrong;
  // 3 × 3 × 4 needs 36 bytes, but only 24 are given.
  wrong.default_window_icon = Icon{pixels, 3, 3};
  EXPECT_FALSE(AppBuilder().build(std::move(wrong))) << "the pixels do not fill 3 x 3";
}

TEST_F(WindowTest, ManagedRecordsAreFoundByType) {
  auto counter = std::make_shared<Counter>();
  // Records are managed on the shared harness application, so this one remains for later tests.
  app().manage(counter);
  EXPECT_EQ(app().state<Counter>(), counter);
  // A type that was never managed yields nullptr.
  EXPECT_EQ(app().state<NeverManaged>(), nullptr);
}

}  // namespace
}  // namespace platform
