#include "main/setup_app.hpp"

#include <variant>

#include "launch_options/launch_options.hpp"
#include "main/main.hpp"
#include "window_state/window_state_event.hpp"

namespace kestrune {

namespace {

constexpr double kMainInnerWidth = 1280;
constexpr double kMainInnerHeight = 800;
constexpr double kMainMinWidth = 390;
constexpr double kMainMinHeight = 540;
constexpr const char* kWebViewDataDir = "desktop-webview";

platform::WindowSettings main_window_settings(const LaunchOptions& options) {
  platform::WindowSettings settings;
  settings.label = std::string(kMainWindowLabel);
  settings.url = "index.html";
  settings.title = "Kestrune";
  settings.inner_width = kMainInnerWidth;
  settings.inner_height = kMainInnerHeight;
  settings.min_inner_width = kMainMinWidth;
  settings.min_inner_height = kMainMinHeight;
  settings.visible = false;
  // Until the saved appearance is read, the window follows the desktop and
  // starts light, as a first start does.
  settings.theme = std::nullopt;
  settings.background_color = background_for_theme(platform::Theme::Light);
  settings.data_directory = options.private_state / kWebViewDataDir;
  return settings;
}

}  // namespace

platform::Rgba background_for_theme(platform::Theme resolved) {
  return resolved == platform::Theme::Dark ? platform::Rgba{0x0E, 0x0E, 0x10, 0xFF}
                                           : platform::Rgba{0xFC, 0xFC, 0xFD, 0xFF};
}

platform::Result<void> setup_app(SetupCarried carried, platform::App& app) {
  auto data_dir = app.data_dir();
  if (!data_dir.ok()) return platform::fail("unknown path");

  auto resolved = resolve_launch_options(app.args(), data_dir.value());
  if (!resolved.ok()) return platform::fail(resolved.error());
  LaunchOptions options = std::move(resolved).value();
  const bool smoke = options.smoke;

  carried.window_close->set_smoke_mode(smoke);

  auto reveal_state = std::make_shared<RevealState>();
  app.manage(reveal_state);

  auto window = app.create_window(main_window_settings(options));
  if (!window.ok()) return platform::fail(window.error());
  std::shared_ptr<platform::Window> main = window.value();

  if (smoke) {
    if (auto shown = main->show(); !shown.ok()) return platform::fail(shown.error());
  } else {
    start_reveal_fallback(app, main, reveal_state, carried.exiting);
  }

  // Every close request of the main window is vetoed first; until the close
  // preference and the tray exist, closing means quitting.
  main->on_event([app, window_close = carried.window_close](const platform::WindowEvent& event) {
    if (const auto* close = std::get_if<platform::window_event::CloseRequested>(&event)) {
      close->prevent_close();
      window_close->request_quit(app);
    }
  });

  auto resource_dir = app.resource_dir();
  if (!resource_dir.ok()) return platform::fail(resource_dir.error());
  auto program_dir = app.executable_dir();
  auto sidecars =
      resolve_sidecar_paths(program_dir.ok() ? program_dir.value() : std::filesystem::path{},
                            resource_dir.value());
  // The supervisor takes the launch options, the sidecar paths and the
  // receiving end of its channel. Until it runs, the receiver is released
  // here (a quit then finds the supervisor gone and exits at once), and the
  // launch options stay registered so that the smoke root lives until exit.
  (void)sidecars;
  app.manage(std::make_shared<LaunchOptions>(std::move(options)));
  { CommandReceiver released = std::move(carried.command_rx); }
  return platform::success();
}

}  // namespace kestrune
