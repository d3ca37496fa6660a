// The program's own setup inside a real application under a virtual display:
// the records the program entry makes, the real command dispatcher and
// permission grant, and `setup_app` itself. Only the page is a test page, so
// that nothing but the test talks to the shell; scripts run in it through the
// web view, and call commands over the real IPC bridge as the front end does.
#pragma once

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/app_configuration.hpp"
#include "ipc/invoke_handler.hpp"
#include "lifecycle/supervisor.hpp"
#include "main/setup_app.hpp"
#include "platform/app.hpp"
#include "platform/gtk_window.hpp"
#include "platform/window_test_support.hpp"
#include "program/page_script.hpp"
#include "window_close/window_close.hpp"

namespace kestrune::test {

using platform::Json;
using platform::test::spin_until;

constexpr const char* kTestPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><button>ok</button>"
    "</body></html>";

// A temporary home for the whole run: data directory, TMPDIR and HOME.
class ProgramEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = std::make_unique<platform::test::TempDir>();
    std::filesystem::create_directories(root_->path() / "data");
    std::filesystem::create_directories(root_->path() / "tmp");
    std::filesystem::create_directories(root_->path() / "home");
    setenv("XDG_DATA_HOME", (root_->path() / "data").c_str(), 1);
    setenv("TMPDIR", (root_->path() / "tmp").c_str(), 1);
    setenv("HOME", (root_->path() / "home").c_str(), 1);
  }
  void TearDown() override { root_.reset(); }
  static std::filesystem::path data() { return std::getenv("XDG_DATA_HOME"); }

 private:
  std::unique_ptr<platform::test::TempDir> root_;
};

struct Program {
  platform::App app;
  std::shared_ptr<WindowClose> window_close;
  std::shared_ptr<platform::Window> main;

  WebKitWebView* view() const {
    return std::dynamic_pointer_cast<platform::detail::GtkWebWindow>(main)->web_view();
  }
  GtkWindow* gtk_window() const {
    return GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view())));
  }

  // Runs an async function body in the page and gives back what it returns,
  // as JSON; a thrown error comes back as {"error": text}.
  Json run(const std::string& body) const { return run_page_script(view(), body); }

  // Calls a command over the page's IPC bridge: {"ok": value} or {"error": text}.
  Json invoke(const std::string& command, const Json& args = Json::object()) const {
    return invoke_in_page(view(), command, args);
  }
};

// Which page the program's window shows.
enum class ProgramPage {
  test,       // kTestPage, so that nothing but the test talks to the shell
  front_end,  // the front end the program embeds
};

// The records of the program entry, the real dispatcher and grant, a test
// page (or the embedded front end); then the setup hook, as the event loop's
// first iteration runs it. A `time_scale` shortens the program's waits (the
// supervisor's and the tray's grace period) by that factor.
inline Program start_program(std::vector<std::string> args,
                             ProgramPage page = ProgramPage::test,
                             std::optional<double> time_scale = std::nullopt) {
  Program program;
  auto channel = platform::channel<SupervisorCommand>();
  auto exiting = std::make_shared<std::atomic<bool>>(false);
  auto prompt = std::make_shared<PromptIdCell>();
  program.window_close = new_window_close(channel.first, exiting, prompt);

  platform::AppBuilder builder;
  builder.manage(program.window_close);
  if (time_scale) builder.manage(std::make_shared<SupervisorTiming>(SupervisorTiming{*time_scale}));
  auto binding = std::make_shared<InvokeAppBinding>();
  builder.invoke_handler(make_invoke_handler(binding));
  builder.opener();
  builder.args(std::move(args));
  platform::AppContext context = generated_context(frontend_asset_table());
  if (page == ProgramPage::test) {
    context.assets = std::make_shared<platform::test::MapAssets>(
        std::map<std::string, std::string>{{"/index.html", kTestPage}});
  }
  auto built = builder.build(std::move(context));
  if (!built) {
    ADD_FAILURE() << built.error();
    return program;
  }
  program.app = std::move(built).value();
  auto set_up = setup_app(SetupCarried{channel.first, std::move(channel.second),
                                       program.window_close, exiting, prompt, binding},
                          program.app);
  if (!set_up) {
    ADD_FAILURE() << set_up.error();
    return program;
  }
  program.main = program.app.get_window("main");
  return program;
}

// Waits until the test page has loaded and its bridge answers.
inline bool page_ready(const Program& program) {
  if (!spin_until([&] {
        return !webkit_web_view_is_loading(program.view()) && program.main->url().ok();
      })) {
    return false;
  }
  return program.run("return typeof window.__KESTRUNE_IPC__;") == Json("object");
}

inline bool prefers_dark() {
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark != FALSE;
}

inline platform::Rgba web_view_background(const Program& program) {
  GdkRGBA color{};
  webkit_web_view_get_background_color(program.view(), &color);
  auto byte = [](double v) { return static_cast<std::uint8_t>(v * 255.0 + 0.5); };
  return platform::Rgba{byte(color.red), byte(color.green), byte(color.blue), byte(color.alpha)};
}

}  // namespace kestrune::test
