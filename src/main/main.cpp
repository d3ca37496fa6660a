#include "main/main.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "config/app_configuration.hpp"
#include "ipc/invoke_handler.hpp"
#include "keep_awake/keep_awake.hpp"
#include "launch_options/launch_options.hpp"
#include "lifecycle/supervisor_command.hpp"
#include "main/setup_app.hpp"
#include "platform/thread.hpp"
#include "platform/web_engine.hpp"
#include "tray/tray_state.hpp"
#include "window_close/window_close.hpp"
#include "window_state/window_geometry.hpp"

namespace kestrune {

namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
// How long the end of a smoke run waits for the web engine to end its helper
// processes, and then for the ones it killed itself.
constexpr auto kWebEngineEndLimit = std::chrono::milliseconds(3000);
constexpr auto kHelpersKillLimit = std::chrono::milliseconds(1000);

constexpr const char* kBuildFailureLine =
    "Kestrune Desktop: 无法创建桌面窗口；请确认已安装 WebKitGTK / GTK Runtime，且桌面资源完整。";

}  // namespace

void desktop_main(std::vector<std::string> arguments) {
  auto channel = platform::channel<SupervisorCommand>();
  CommandSender command_tx = std::move(channel.first);
  CommandReceiver command_rx = std::move(channel.second);
  auto exiting = std::make_shared<std::atomic<bool>>(false);
  auto pending_prompt_id = std::make_shared<PromptIdCell>();
  auto window_close = new_window_close(command_tx, exiting, pending_prompt_id);

  platform::AppBuilder builder;
  builder.manage(window_close);
  auto invoke_binding = std::make_shared<InvokeAppBinding>();
  builder.invoke_handler(make_invoke_handler(invoke_binding));
  builder.opener();
  builder.args(std::move(arguments));

  auto carried = std::make_shared<SetupCarried>(SetupCarried{
      command_tx, std::move(command_rx), window_close, exiting, pending_prompt_id,
      invoke_binding});
  builder.setup([carried](platform::App& app) { return setup_app(std::move(*carried), app); });

  // The context is only ever built on its own thread with a large stack: the
  // tables it sets up are deep, and the main thread's stack is not ours to size.
  std::optional<platform::AppContext> context;
  auto joined = platform::run_on_thread_and_join(
      [&context] { context = generated_context(frontend_asset_table()); }, "kestrune-context", kContextThreadStack);
  if (!joined.ok()) platform::fatal("unable to create thread with 8MiB stack");
  if (!context) platform::fatal("the generated application context failed during its creation");

  auto app = builder.build(std::move(*context));
  if (!app.ok()) {
    // The error's own text is not shown: the line says what the user can do.
    std::fputs(kBuildFailureLine, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::exit(1);
  }

  // The run-loop callback keeps this sender for the whole run, so the
  // supervisor never sees its channel disconnected while the program lives.
  app.value().run([window_close, keep_sender = std::move(command_tx)](
                      platform::App& running, const platform::RunEvent& event) {
    on_run_event(window_close, running, event);
  });
}

void on_run_event(const std::shared_ptr<WindowClose>& window_close, platform::App& app,
                  const platform::RunEvent& event) {
  switch (event.kind) {
    case platform::RunEvent::Kind::Exit:
      if (auto keep_awake = app.state<KeepAwakeController>()) release_keep_awake_and_wait(*keep_awake);
      if (auto tray = app.state<TrayState>(); tray && tray->has_tray_icon()) {
        (void)tray->tray->set_visible(false);
      }
      if (auto store = app.state<WindowStateStore>()) write_window_state_now(*store);
      // The smoke root goes now: the supervisor thread holds the launch
      // options too and may not have let go of them when the process ends.
      // The web engine goes first: its helper processes outlive the program
      // by a moment and write the web view's storage into its data directory
      // inside the root, after the removal, and so bring part of it back.
      // The engine is asked to end them; one it has not ended in time is
      // killed, which loses only the smoke run's thrown-away data.
      if (auto options = app.state<LaunchOptions>(); options && options->smoke_root) {
        if (!app.end_web_engine(kWebEngineEndLimit)) {
          (void)platform::kill_web_engine_helpers(kHelpersKillLimit);
        }
        options->smoke_root->remove_now();
      }
      break;
    case platform::RunEvent::Kind::ExitRequested:
      if (window_close->exit_started()) {
        // The program's own exit is under way with the first code it chose.
        // A request from the desktop now (it carries no code) would end the
        // loop with 0 before the exit closure prepared the exit: let the
        // program's own request, which follows, end it instead.
        if (!event.code) event.prevent_exit();
        return;
      }
      event.prevent_exit();
      window_close->request_quit(app);
      break;
  }
}

}  // namespace kestrune
