// Lifecycle updates against a real application with a real, hidden main
// window under a virtual display: the window's title per mode and state, the
// "desktop:connection" event the page receives, which updates reveal the
// window, and the legacy navigation to a service's own page (the real
// stand-in). Updates are applied on a worker thread, as the supervisor does,
// while the test thread runs the GUI loop.
#include <gtest/gtest.h>

#include <glib.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "ipc/ipc_test_support.hpp"
#include "main/lifecycle_update.hpp"
#include "platform/gtk_window.hpp"
#include "platform/main_loop_support.hpp"
#include "service/stand_in.hpp"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using platform::Json;

constexpr const char* kIndexHtml = R"(<!doctype html>
<html><head><meta charset="utf-8"><script src="/app.js"></script></head><body>page</body></html>)";

constexpr const char* kAppJs = R"JS(
"use strict";
const ipc = window.__KESTRUNE_IPC__;
(async () => {
  await ipc.listen("desktop:connection", (e) => ipc.invoke("got", { payload: e.payload }));
  await ipc.invoke("ready", {});
})();
)JS";

class Assets : public platform::AssetProvider {
 public:
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override {
    const std::string text = key == "/index.html" ? kIndexHtml : key == "/app.js" ? kAppJs : "";
    if (text.empty()) return std::nullopt;
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }
  void iterate(const std::function<void(std::string_view, std::span<const std::uint8_t>)>&)
      const override {}
  std::vector<std::string_view> script_hashes(std::string_view) const override { return {}; }
};

struct Harness {
  platform::App app;
  std::vector<Json> events;
  bool ready = false;

  static Harness& get() {
    static Harness* harness = [] {
      auto* h = new Harness();
      platform::AppContext context;
      context.config.product_name = "LifecycleTest";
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
          h->events.push_back(std::get<Json>(call.payload).at("payload"));
        } else if (call.command == "ready") {
          h->ready = true;
        } else {
          return false;
        }
        call.resolver->resolve(nullptr);
        return true;
      });
      auto built = builder.build(std::move(context));
      if (!built) std::abort();
      h->app = std::move(built).value();
      return h;
    }();
    return *harness;
  }
};

using platform::test::spin_for;
using platform::test::spin_until;

ServiceConnection service(const std::string& id) {
  const std::string token(64, 'a');
  return ServiceConnection{"http://127.0.0.1:4100/#token=" + token, token, id};
}

class LifecycleWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = &Harness::get();
    auto cells = new_webview_policy_cells();
    ctx_.command_tx = fixture_.state->command_tx;
    ctx_.window_close = fixture_.window_close;
    ctx_.pending_prompt_id = fixture_.prompt;
    ctx_.service_origin = cells.service_origin;
    ctx_.connection = cells.connection;
    ctx_.navigation_origin = cells.navigation_origin;
    ctx_.app_state = fixture_.state;
    ctx_.reveal = fixture_.state->reveal;
    ctx_.exiting = fixture_.exiting;
    ctx_.app = h_->app;
    main_ = open_hidden_main();
  }

  // The binary's one main window, showing the application's page, hidden.
  std::shared_ptr<platform::Window> open_hidden_main() {
    auto main = h_->app.get_window("main");
    if (!main) {
      h_->ready = false;  // a window of an earlier test may have said so
      platform::WindowSettings settings;
      settings.label = "main";
      settings.url = "index.html";
      settings.visible = false;
      settings.inner_width = 400;
      settings.inner_height = 300;
      auto window = h_->app.create_window(std::move(settings));
      EXPECT_TRUE(window.ok());
      if (!window.ok()) return nullptr;
      main = window.value();
      EXPECT_TRUE(spin_until([&] { return h_->ready; }));
    } else if (!main_page_trusted(*main)) {
      h_->ready = false;
      EXPECT_TRUE(main->navigate("kestrune-app://localhost/index.html").ok());
      EXPECT_TRUE(spin_until([&] { return h_->ready; }));
    }
    (void)main->hide();
    EXPECT_TRUE(spin_until([&] { return !main->is_visible().value_or(true); }));
    h_->events.clear();
    return main;
  }

  // Applies on a worker thread while this thread runs the loop.
  void apply(LifecycleUpdate update) {
    auto done = std::async(std::launch::async, [this, u = std::move(update)]() mutable {
      apply_lifecycle_update(ctx_, std::move(u));
    });
    ASSERT_TRUE(spin_until([&] { return done.wait_for(0s) == std::future_status::ready; }, 15s));
    done.get();
  }

  std::string title() const { return main_->title().value_or("?"); }
  bool revealed() {
    spin_for(200ms);
    return fixture_.state->reveal->revealed.load();
  }
  bool got_state(const std::string& state) {
    return spin_until([&] {
      for (const auto& e : h_->events) {
        if (e.value("state", "") == state) return true;
      }
      return false;
    }, 5s);
  }

  Harness* h_ = nullptr;
  ipc_test::StateFixture fixture_;
  LifecycleContext ctx_;
  std::shared_ptr<platform::Window> main_;
};

TEST_F(LifecycleWindow, TitlesEventsAndRevealPerUpdate) {
  ASSERT_TRUE(main_);
  // A service that serves the desktop page: kept despite another build, it
  // is connected in the embedded page, not navigated to.
  auto started = stand_in::StandIn::start_ready();
  ASSERT_TRUE(started.ok()) << started.error();
  const ServiceConnection serving{started.value()->url(), started.value()->token(),
                                  started.value()->service_id()};
  struct Case {
    const char* what;
    std::vector<LifecycleUpdate> before;
    LifecycleUpdate update;
    std::string title;
    std::string state;
    bool reveals;
  };
  const std::vector<Case> cases = {
      // Before any session the title is left alone.
      {"error notice before any session", {}, lifecycle_update::Notice{"暂时无法打开工作台", "m"}, "",
       "error", true},
      {"connected owned", {}, lifecycle_update::Connected{service("s"), ConnectionMode::Owned},
       "Kestrune", "connected", false},
      {"connected existing", {}, lifecycle_update::Connected{service("s"), ConnectionMode::Existing},
       "Kestrune — 已连接现有后台", "connected", false},
      {"installation check", {}, lifecycle_update::InstallationCheck{std::string(32, 'a'), VersionMatch::Different},
       "Kestrune — 后台版本需要核对", "installation_check", true},
      {"error notice with a session",
       {lifecycle_update::Connected{service("s"), ConnectionMode::Existing}},
       lifecycle_update::Notice{"暂时无法打开工作台", "m"}, "Kestrune — 暂时无法打开工作台", "error", true},
      // The session of the cases before is still attached (the mode's title
      // with the status).
      {"connecting notice with a session", {}, lifecycle_update::Notice{"正在打开工作台", "m"},
       "Kestrune — 正在打开工作台", "connecting", true},
      {"ended with a session", {lifecycle_update::Connected{service("s"), ConnectionMode::Owned}},
       lifecycle_update::Ended{"s", true}, "Kestrune — 后台已结束，页面保留", "ended", false},
      {"connected existing_unverified in the embedded page", {},
       lifecycle_update::Connected{serving, ConnectionMode::ExistingUnverified},
       "Kestrune — 使用版本未匹配的现有后台", "connected", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh window state for every case: hidden, not yet revealed, no title.
    (void)main_->hide();
    ASSERT_TRUE(spin_until([&] { return !main_->is_visible().value_or(true); }));
    fixture_.state->reveal->revealed = false;
    ASSERT_TRUE(main_->set_title("").ok());
    for (const auto& update : c.before) apply(update);
    fixture_.state->reveal->revealed = false;
    h_->events.clear();

    apply(c.update);
    EXPECT_TRUE(got_state(c.state));
    EXPECT_EQ(title(), c.title);
    EXPECT_EQ(revealed(), c.reveals);
    EXPECT_EQ(main_->is_visible().value_or(false), c.reveals);
  }
}

TEST_F(LifecycleWindow, LegacyNavigationShowsTheServicesOwnPage) {
  ASSERT_TRUE(main_);
  // A service from before desktop support: its build endpoint is missing.
  stand_in::Options options;
  options.env = {{"KESTRUNE_WEB_TEST_BUILD_404", "1"}};
  auto started = stand_in::StandIn::start_ready(std::move(options));
  ASSERT_TRUE(started.ok()) << started.error();
  auto& running = *started.value();
  const ServiceConnection connection{running.url(), running.token(), running.service_id()};

  const Json before = to_json(connection_state_snapshot(*fixture_.state));
  apply(lifecycle_update::Connected{connection, ConnectionMode::ExistingUnverified});
  EXPECT_EQ(title(), "Kestrune — 使用版本未匹配的现有后台");
  EXPECT_TRUE(spin_until([&] { return main_->url().value_or("") == running.url(); }));
  EXPECT_TRUE(revealed());
  EXPECT_EQ(ctx_.navigation_origin->value, running.origin());
  EXPECT_EQ(ctx_.service_origin->value, running.origin());
  EXPECT_TRUE(fixture_.window_close->is_attached_service(running.service_id()));
  // The embedded page is being replaced: nothing stored, nothing told.
  EXPECT_EQ(to_json(connection_state_snapshot(*fixture_.state)), before);

  // A state while the service's page shows is stored all the same.
  apply(lifecycle_update::Notice{"暂时无法打开工作台", "later"});
  EXPECT_EQ(to_json(connection_state_snapshot(*fixture_.state)).at("message"), "later");
}

// The web view refuses the navigation to an older service's own page (here
// the window goes away while its title is set, so the navigation that follows
// finds no window): the cells go back, the window is revealed, the supervisor
// is told, and the one diagnostic line gives the reason without the
// service's address or token. A session attached before took the new service
// early, so the stored connection stays the new one.
TEST_F(LifecycleWindow, ARefusedLegacyNavigationPutsTheCellsBackAndTellsTheSupervisor) {
  ASSERT_TRUE(main_);
  apply(lifecycle_update::Connected{service("svc-owned"), ConnectionMode::Owned});
  const Json before = to_json(connection_state_snapshot(*fixture_.state));
  fixture_.state->reveal->revealed = false;

  auto gtk = std::dynamic_pointer_cast<platform::detail::GtkWebWindow>(main_);
  ASSERT_TRUE(gtk);
  GObject* toplevel = G_OBJECT(gtk_widget_get_toplevel(GTK_WIDGET(gtk->web_view())));
  struct Hook {
    std::shared_ptr<platform::detail::GtkWebWindow> window;
    bool fired = false;
  } hook{gtk};
  const gulong handler = g_signal_connect(
      toplevel, "notify::title", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
        auto* hooked = static_cast<Hook*>(data);
        if (hooked->fired) return;
        hooked->fired = true;
        hooked->window->destroy_now();
      }),
      &hook);

  // Nothing listens on port 1: the service cannot say it serves the desktop page.
  const std::string token(64, 'b');
  const ServiceConnection older{"http://127.0.0.1:1/#token=" + token, token, "svc-older"};
  testing::internal::CaptureStderr();
  apply(lifecycle_update::Connected{older, ConnectionMode::ExistingUnverified});
  const std::string diagnostics = testing::internal::GetCapturedStderr();
  if (!hook.fired) g_signal_handler_disconnect(toplevel, handler);  // destroyed: its handlers went with it
  main_.reset();
  ASSERT_TRUE(hook.fired);

  EXPECT_NE(diagnostics.find("Kestrune Desktop: legacy workbench navigation failed: window is destroyed\n"),
            std::string::npos)
      << diagnostics;
  EXPECT_EQ(diagnostics.find("token="), std::string::npos) << diagnostics;
  EXPECT_EQ(diagnostics.find("127.0.0.1"), std::string::npos) << diagnostics;
  EXPECT_EQ(ctx_.service_origin->value, "http://127.0.0.1:4100");
  EXPECT_FALSE(ctx_.navigation_origin->value.has_value());
  ASSERT_TRUE(ctx_.connection->value.has_value());
  EXPECT_EQ(ctx_.connection->value->service_id, "svc-older");
  EXPECT_TRUE(fixture_.window_close->is_attached_service("svc-older"));
  EXPECT_EQ(to_json(connection_state_snapshot(*fixture_.state)), before);
  EXPECT_TRUE(revealed());
  int failures = 0;
  while (auto command = fixture_.receiver->try_recv()) {
    failures += std::holds_alternative<supervisor_command::NavigationFailed>(*command);
  }
  EXPECT_EQ(failures, 1);
}

}  // namespace
}  // namespace kestrune
