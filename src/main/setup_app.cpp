#include "main/setup_app.hpp"

#include <chrono>
#include <utility>

#include "appearance/appearance.hpp"
#include "close_preference/close_preference.hpp"
#include "config/app_configuration.hpp"
#include "drag_drop/drag_drop.hpp"
#include "keep_awake/keep_awake.hpp"
#include "launch_options/launch_options.hpp"
#include "lifecycle/supervisor.hpp"
#include "lifecycle/supervisor_thread.hpp"
#include "main/lifecycle_update.hpp"
#include "main/program_links.hpp"
#include "main/web_view_hooks.hpp"
#include "main/window_events.hpp"
#include "main_window/main_window.hpp"
#include "platform/thread.hpp"
#include "shell_state/shell_state.hpp"
#include "tray/tray_state.hpp"
#include "tray_menu/tray_menu.hpp"
#include "window_state/window_geometry.hpp"
#include "window_state/window_state_event.hpp"

namespace kestrune {

namespace {

constexpr double kMainInnerWidth = 1280;
constexpr double kMainInnerHeight = 800;
constexpr double kMainMinWidth = 390;
constexpr double kMainMinHeight = 540;
constexpr const char* kWebViewDataDir = "desktop-webview";
constexpr const char* kClosePreferenceFile = "desktop-close-behavior.json";
constexpr const char* kAppearanceFile = "desktop-appearance.json";
constexpr const char* kWindowStateFile = "desktop-window-state.json";

platform::WindowSettings main_window_settings(const LaunchOptions& options,
                                              const SavedAppearance& appearance) {
  platform::WindowSettings settings;
  settings.label = std::string(kMainWindowLabel);
  settings.url = "index.html";
  settings.title = "Kestrune";
  settings.inner_width = kMainInnerWidth;
  settings.inner_height = kMainInnerHeight;
  settings.min_inner_width = kMainMinWidth;
  settings.min_inner_height = kMainMinHeight;
  settings.visible = false;
  // The saved look is in place before the page draws, so a dark workbench
  // never flashes white while it loads.
  settings.theme = window_theme_for(appearance.appearance.preference);
  settings.background_color = background_for_theme(appearance.appearance.resolved);
  settings.data_directory = options.private_state / kWebViewDataDir;
  // The page draws no 3D or video: painting without the GPU's compositing
  // saves the web process's GL buffers (about a fifth of the program's memory
  // under a software renderer) and costs nothing at start-up.
  settings.software_compositing = true;
  return settings;
}

}  // namespace

platform::Result<void> setup_app(SetupCarried carried, platform::App& app) {
  // Before any page exists, so its first command already finds the state.
  if (carried.invoke_binding) carried.invoke_binding->bind(app);

  auto data_dir = app.data_dir();
  if (!data_dir.ok()) return platform::fail("unknown path");

  auto resolved = resolve_launch_options(app.args(), data_dir.value());
  if (!resolved.ok()) return platform::fail(resolved.error());
  LaunchOptions options = std::move(resolved).value();
  const bool smoke = options.smoke;
  const auto& private_state = options.private_state;

  carried.window_close->set_smoke_mode(smoke);

  auto close_store = load_close_preference(private_state / kClosePreferenceFile);
  app.manage(close_store);

  const auto appearance_path = private_state / kAppearanceFile;
  const SavedAppearance saved_appearance = load_saved_appearance(appearance_path);

  auto reveal_state = std::make_shared<RevealState>();
  app.manage(reveal_state);

  const WebViewPolicyCells cells = new_webview_policy_cells();

  // This platform offers no sleep inhibition the program may use: the
  // controller reports itself unavailable and never starts its worker.
  auto keep_awake = std::make_shared<KeepAwakeController>(
      KeepAwakeController::kGrace, empty_keep_awake_backend(), false);
  app.manage(keep_awake);

  // A smoke run takes no drops.
  std::shared_ptr<DragDropState> drop_state;
  if (!smoke) {
    drop_state = new_drag_drop_state(cells.page_generation, cells.connection, carried.exiting);
  }

  auto limiter = std::make_shared<ExternalLinkLimiter>();

  platform::WindowSettings settings = main_window_settings(options, saved_appearance);
  settings.hooks =
      make_main_web_view_hooks(app, cells, carried.window_close, limiter, smoke, drop_state);
  auto window = app.create_window(std::move(settings));
  if (!window.ok()) return platform::fail(window.error());
  std::shared_ptr<platform::Window> main = window.value();

  // The tray, after the window: its icon is drawn for the primary monitor's
  // scale, which only a window can tell. A smoke run shows no icon; a tray the
  // desktop cannot show leaves an icon-less state, and closing then quits.
  std::shared_ptr<TrayState> tray;
  if (smoke) {
    tray = new_tray_hint(private_state);
  } else {
    auto primary = main->primary_monitor();
    const double scale =
        primary.ok() && primary.value() ? primary.value()->scale_factor : 1.0;
    // The one time scale the tests set shortens the tray's grace period too.
    const auto timing = app.state<SupervisorTiming>();
    const auto return_grace = std::chrono::ceil<std::chrono::milliseconds>(
        timing ? timing->of(kTrayReturnGrace) : std::chrono::nanoseconds(kTrayReturnGrace));
    tray = build_tray(app, private_state, carried.window_close, close_store, scale, nullptr,
                      return_grace);
  }
  app.manage(tray);

  (void)main->set_zoom(saved_appearance.zoom);

  std::shared_ptr<WindowStateStore> window_state_store;
  if (!smoke) {
    window_state_store = new_window_state_store(private_state / kWindowStateFile,
                                                kWindowGeometryDebounce);
    reveal_state->maximize_on_reveal.store(restore_window_state(*window_state_store, *main));
    app.manage(window_state_store);
  }

  ShellAppHandles handles{carried.command_tx,   carried.pending_prompt_id, tray,
                          keep_awake,           close_store,               carried.window_close,
                          reveal_state,         carried.exiting,           cells.page_generation};
  auto shell_state = new_shell_app_state(std::move(handles), saved_appearance, appearance_path,
                                         drop_state, smoke);
  app.manage(shell_state);

  std::optional<platform::Sender<WindowStateWake>> debouncer;
  if (smoke) {
    if (auto shown = main->show(); !shown.ok()) return platform::fail(shown.error());
  } else {
    debouncer = start_window_state_debouncer(app, main);
    start_reveal_fallback(app, main, reveal_state, carried.exiting);
  }

  main->on_event([routing = WindowEventRouting{app, main, std::move(debouncer),
                                               carried.window_close, tray,
                                               window_state_store, drop_state}](
                     const platform::WindowEvent& event) { on_window_event(routing, event); });

  auto resource_dir = app.resource_dir();
  if (!resource_dir.ok()) return platform::fail(resource_dir.error());
  auto program_dir = app.executable_dir();
  auto sidecars =
      resolve_sidecar_paths(program_dir.ok() ? program_dir.value() : std::filesystem::path{},
                            resource_dir.value());

  // The run-loop callback removes the smoke root when the loop ends; it
  // finds it through this copy of the launch options.
  app.manage(std::make_shared<LaunchOptions>(options));

  // Last, once every record it uses exists and the window-event handler is
  // installed: the supervisor thread, which owns the receiving end of its
  // channel from now on.
  auto context = std::make_unique<LifecycleContext>();
  context->app = app;
  context->command_tx = carried.command_tx;
  context->window_close = carried.window_close;
  context->pending_prompt_id = carried.pending_prompt_id;
  context->service_origin = cells.service_origin;
  context->connection = cells.connection;
  context->navigation_origin = cells.navigation_origin;
  context->app_state = shell_state;
  context->reveal = reveal_state;
  context->exiting = carried.exiting;
  auto links = new_program_links(std::move(context), options, sidecars);
  auto started = platform::spawn_detached(
      [options = std::move(options), sidecars = std::move(sidecars),
       receiver = std::make_shared<CommandReceiver>(std::move(carried.command_rx)),
       quit_started = carried.window_close->quit_started(), app,
       links = std::make_shared<std::unique_ptr<SupervisorThreadLinks>>(std::move(links))]() mutable {
        // The thread body runs once: what it was handed is moved on from here.
        supervisor_thread(std::move(options), std::move(sidecars), std::move(*receiver),
                          std::move(quit_started), app, std::move(*links));
      });
  if (!started.ok()) platform::fatal("failed to spawn thread");
  return platform::success();
}

}  // namespace kestrune
