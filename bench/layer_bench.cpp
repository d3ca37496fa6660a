// The bench page served through the desktop-shell layer: the program's real
// application context (configuration, policy, grant, embedded front end), a
// window made like the program's main window but shown at once, and an invoke
// handler for the bench's commands in front of the program's real dispatcher,
// with the shell's state registered as the program's setup registers it. Set
// against kestrune-bench-bare, it shows what the layer costs in start-up,
// memory, IPC round trips and events to the page.
//
// Usage: kestrune-bench-layer [DATA_DIRECTORY]
// With a directory, the web view keeps its website data there as the main
// window does in the private-state directory; without one, nothing is kept.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include "appearance/appearance.hpp"
#include "bench_page.h"
#include "bench_support.h"
#include "close_preference/close_preference.hpp"
#include "config/app_configuration.hpp"
#include "ipc/invoke_handler.hpp"
#include "keep_awake/keep_awake.hpp"
#include "lifecycle/supervisor_command.hpp"
#include "main_window/main_window.hpp"
#include "platform/app.hpp"
#include "platform/channel.hpp"
#include "platform/thread.hpp"
#include "shell_state/shell_state.hpp"
#include "tray/tray_state.hpp"
#include "webview_policy/webview_policy.hpp"
#include "window_close/window_close.hpp"
#include "window_state/window_state_event.hpp"

namespace {

// The program builds its context on a thread of this stack size; so does the bench.
constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

std::vector<std::uint8_t> page_bytes(const unsigned char* data, std::size_t size) {
  return std::vector<std::uint8_t>(data, data + size);
}

// The embedded front end with the bench page beside it. The bench's files are
// not stored compressed, so iterate() lists the front end's alone.
class BenchAssets final : public platform::AssetProvider {
 public:
  explicit BenchAssets(std::shared_ptr<const platform::AssetProvider> inner)
      : inner_(std::move(inner)) {}

  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override {
    if (key == "/bench.html") return page_bytes(bench_page_html, bench_page_html_size);
    if (key == "/bench.js") return page_bytes(bench_page_js, bench_page_js_size);
    return inner_->get(key);
  }
  void iterate(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& visit)
      const override {
    inner_->iterate(visit);
  }
  std::vector<std::string_view> script_hashes(std::string_view html_key) const override {
    return inner_->script_hashes(html_key);
  }

 private:
  std::shared_ptr<const platform::AssetProvider> inner_;
};

// The native arrivals of one desktop command's calls: the lead call, then
// one gap for each of the next kDesktopCalls calls (later ones are not timed).
constexpr std::size_t kDesktopCalls = 1000;
struct CommandTimes {
  std::string_view command;
  long long last_ns = 0;
  std::vector<double> gaps_ms;
};

// Touched on the GUI thread only (the invoke handler and the setup hook run there).
struct BenchState {
  platform::InvokeHandler dispatcher;
  std::shared_ptr<kestrune::InvokeAppBinding> binding;
  std::shared_ptr<platform::Window> window;
  bool pings_ended = false;
  long long pings_end_cpu_ns = 0;
  double pings_end_helpers_cpu_ms = 0;
  CommandTimes bootstrap{"desktop_bootstrap_state", 0, {}};
  CommandTimes metrics{"desktop_set_shell_metrics", 0, {}};
  long long events_started_ns = 0;
  double first_event_batch_ms = -1;
  double peak_after_first_round_mib = -1;
  double peak_after_last_round_mib = -1;
  long long main_entry_ns = 0;
  bool first_call_seen = false;
  double start_to_first_call_ms = 0;
  double main_to_first_call_ms = 0;
  long long last_ping_ns = 0;
  long long first_ping_cpu_ns = 0;
  double first_ping_helpers_cpu_ms = 0;
  std::size_t ping_count = 0;
  std::vector<double> arrival_gaps_ms;
  std::optional<platform::App> app;
};

double ms_between(long long from_ns, long long to_ns) {
  return static_cast<double>(to_ns - from_ns) / 1e6;
}

struct MedianP99 {
  double median = 0;
  double p99 = 0;
};

MedianP99 median_p99_us(std::vector<double> values_ms) {
  MedianP99 out;
  bench_median_p99(values_ms.data(), values_ms.size(), &out.median, &out.p99);
  out.median *= 1e3;
  out.p99 *= 1e3;
  return out;
}

double ratio(double value, double base) { return base > 0 ? value / base : 0; }

// The layer's own figures: the desktop commands against the raw round trip of
// this same run, the event batch, and the peak memory of the memory rounds.
std::string extra_members(const BenchState& state) {
  const MedianP99 ping = median_p99_us(state.arrival_gaps_ms);
  const MedianP99 bootstrap = median_p99_us(state.bootstrap.gaps_ms);
  const MedianP99 metrics = median_p99_us(state.metrics.gaps_ms);
  char line[1024];
  std::snprintf(
      line, sizeof line,
      "\"bootstrapCalls\":%zu,\"bootstrapMedianUs\":%.0f,\"bootstrapP99Us\":%.0f,"
      "\"bootstrapMedianRatio\":%.3f,\"bootstrapP99Ratio\":%.3f,"
      "\"metricsCalls\":%zu,\"metricsMedianUs\":%.0f,\"metricsP99Us\":%.0f,"
      "\"metricsMedianRatio\":%.3f,\"metricsP99Ratio\":%.3f,"
      "\"eventsMs\":%.1f,\"memPeakAfter100MiB\":%.2f,\"memPeakAfter10000MiB\":%.2f,"
      "\"memPeakGrowthMiB\":%.2f",
      state.bootstrap.gaps_ms.size(), bootstrap.median, bootstrap.p99,
      ratio(bootstrap.median, ping.median), ratio(bootstrap.p99, ping.p99),
      state.metrics.gaps_ms.size(), metrics.median, metrics.p99,
      ratio(metrics.median, ping.median), ratio(metrics.p99, ping.p99),
      state.first_event_batch_ms, state.peak_after_first_round_mib,
      state.peak_after_last_round_mib,
      state.peak_after_last_round_mib - state.peak_after_first_round_mib);
  return line;
}

void report(BenchState& state, const platform::Json& args, double ui_cpu_ms,
            double helpers_cpu_ms) {
  std::vector<double> samples;
  double first_call_at_ms = -1;
  if (args.is_object()) {
    if (auto found = args.find("samples"); found != args.end() && found->is_array()) {
      for (const auto& sample : *found) {
        if (sample.is_number()) samples.push_back(sample.get<double>());
      }
    }
    if (auto found = args.find("firstCallAtMs"); found != args.end() && found->is_number()) {
      first_call_at_ms = found->get<double>();
    }
  }
  bench_report line{};
  line.program = "layer";
  line.start_to_first_call_ms = state.start_to_first_call_ms;
  line.main_to_first_call_ms = state.main_to_first_call_ms;
  line.first_call_at_ms = first_call_at_ms;
  line.samples_ms = samples.data();
  line.sample_count = samples.size();
  line.arrival_gaps_ms = state.arrival_gaps_ms.data();
  line.arrival_gap_count = state.arrival_gaps_ms.size();
  line.ui_cpu_ms = ui_cpu_ms;
  line.helpers_cpu_ms = helpers_cpu_ms;
  line.ping_count = state.ping_count;
  const std::string extra = extra_members(state);
  line.extra_json = extra.c_str();
  bench_print_report(&line);
}

// The "count" member of the arguments; 0 when absent.
std::size_t json_count(const platform::Json* args) {
  if (!args || !args->is_object()) return 0;
  const auto found = args->find("count");
  if (found == args->end() || !found->is_number_unsigned()) return 0;
  return found->get<std::size_t>();
}

bool handle_call(BenchState& state, platform::IpcCall call) {
  const long long arrived_ns = bench_monotonic_ns();
  if (!state.first_call_seen) {
    state.first_call_seen = true;
    state.start_to_first_call_ms = bench_process_age_ms();
    state.main_to_first_call_ms = ms_between(state.main_entry_ns, arrived_ns);
  }
  const auto* args = std::get_if<platform::Json>(&call.payload);
  if (call.command != "bench_ping" && state.ping_count > 0 && !state.pings_ended) {
    // The first call after the pings closes their CPU account.
    state.pings_ended = true;
    state.pings_end_cpu_ns = bench_process_cpu_ns();
    state.pings_end_helpers_cpu_ms = bench_children_cpu_ms();
  }
  if (call.command == "bench_ping") {
    if (state.last_ping_ns != 0) {
      state.arrival_gaps_ms.push_back(ms_between(state.last_ping_ns, arrived_ns));
    } else {
      state.first_ping_cpu_ns = bench_process_cpu_ns();
      state.first_ping_helpers_cpu_ms = bench_children_cpu_ms();
    }
    state.last_ping_ns = arrived_ns;
    ++state.ping_count;
    const auto n = args && args->is_object() ? args->find("n") : platform::Json::const_iterator();
    if (!args || !args->is_object() || n == args->end() || !n->is_number_integer()) {
      call.resolver->reject(platform::Json(platform::ipc_missing_argument(call.command, "n")));
      return true;
    }
    call.resolver->resolve(platform::Json{{"pong", *n}});
    return true;
  }
  if (call.command == "bench_emit") {
    const std::size_t count = json_count(args);
    call.resolver->resolve(platform::Json(nullptr));
    // As the program sends the window's state: a check of the window and its
    // page, then an application-wide event.
    state.events_started_ns = bench_monotonic_ns();
    for (std::size_t i = 0; i < count; ++i) {
      kestrune::emit_window_state(*state.app, *state.window, false, i % 2 == 0);
    }
    return true;
  }
  if (call.command == "bench_events_done") {
    if (state.first_event_batch_ms < 0) {
      state.first_event_batch_ms = ms_between(state.events_started_ns, arrived_ns);
    }
    call.resolver->resolve(platform::Json(nullptr));
    return true;
  }
  if (call.command == "bench_memory_mark") {
    const double peak = bench_peak_rss_mib();
    if (state.peak_after_first_round_mib < 0) {
      state.peak_after_first_round_mib = peak;
    } else {
      state.peak_after_last_round_mib = peak;
    }
    call.resolver->resolve(platform::Json(nullptr));
    return true;
  }
  if (call.command == "bench_report") {
    const double ui_cpu_ms = ms_between(state.first_ping_cpu_ns, state.pings_end_cpu_ns);
    const double helpers_cpu_ms = state.pings_end_helpers_cpu_ms - state.first_ping_helpers_cpu_ms;
    report(state, args ? *args : platform::Json(), ui_cpu_ms, helpers_cpu_ms);
    call.resolver->resolve(platform::Json(nullptr));
    state.app->exit(0);
    return true;
  }
  if (call.command == "bench_failed") {
    std::fprintf(stderr, "bench page failed: %s\n", args ? args->dump().c_str() : "(raw bytes)");
    call.resolver->resolve(platform::Json(nullptr));
    state.app->exit(1);
    return true;
  }
  for (CommandTimes* times : {&state.bootstrap, &state.metrics}) {
    if (call.command != times->command || times->gaps_ms.size() >= kDesktopCalls) continue;
    if (times->last_ns != 0) times->gaps_ms.push_back(ms_between(times->last_ns, arrived_ns));
    times->last_ns = arrived_ns;
  }
  return state.dispatcher(std::move(call));
}

platform::WindowSettings bench_window_settings(
    std::optional<std::filesystem::path> data_directory) {
  // As the program's main window (with its light background), except that it
  // is shown at once and loads the bench page.
  platform::WindowSettings settings;
  settings.label = std::string(kestrune::kMainWindowLabel);
  settings.url = "bench.html";
  settings.title = "Kestrune";
  settings.inner_width = 1280;
  settings.inner_height = 800;
  settings.min_inner_width = 390;
  settings.min_inner_height = 540;
  settings.visible = true;
  settings.theme = std::nullopt;
  settings.background_color = platform::Rgba{0xFC, 0xFC, 0xFD, 0xFF};
  settings.data_directory = std::move(data_directory);
  // The window shows only the application's own page, which needs no GPU
  // compositing; painting without it saves the engine's GL buffers.
  settings.software_compositing = true;
  return settings;
}

// The private-state directory of the shell's files: beside the web view's
// data, or a directory that is never made when nothing is kept (the commands
// the bench calls write no file).
std::filesystem::path private_state_for(const std::optional<std::filesystem::path>& data) {
  if (data) return data->parent_path();
  return std::filesystem::temp_directory_path() /
         ("kestrune-bench-" + std::to_string(::getpid()));
}

// What the desktop commands need, registered as the program's setup does:
// the close preference, keep-awake controller, tray hint and the shell state
// built from them (not in smoke mode; no supervisor behind the channel).
void register_shell_state(platform::App& app, const std::filesystem::path& private_state,
                          const std::shared_ptr<kestrune::WindowClose>& window_close,
                          const kestrune::CommandSender& command_tx,
                          const std::shared_ptr<kestrune::PromptIdCell>& pending_prompt_id,
                          const std::shared_ptr<std::atomic<bool>>& exiting) {
  using namespace kestrune;
  auto close_store = load_close_preference(private_state / "desktop-close-behavior.json");
  app.manage(close_store);
  const auto appearance_path = private_state / "desktop-appearance.json";
  const SavedAppearance saved_appearance = load_saved_appearance(appearance_path);
  auto reveal_state = std::make_shared<RevealState>();
  reveal_state->revealed.store(true);  // the bench window is shown at once
  app.manage(reveal_state);
  const WebViewPolicyCells cells = new_webview_policy_cells();
  auto keep_awake = std::make_shared<KeepAwakeController>(KeepAwakeController::kGrace,
                                                          empty_keep_awake_backend(), false);
  app.manage(keep_awake);
  auto tray = new_tray_hint(private_state);
  app.manage(tray);
  ShellAppHandles handles{command_tx, pending_prompt_id, tray,     keep_awake,
                          close_store, window_close,      reveal_state, exiting,
                          cells.page_generation};
  app.manage(new_shell_app_state(std::move(handles), saved_appearance, appearance_path, nullptr,
                                 false));
}

}  // namespace

int main(int argc, char** argv) {
  auto state = std::make_shared<BenchState>();
  state->main_entry_ns = bench_monotonic_ns();
  std::signal(SIGPIPE, SIG_IGN);  // as the program does
  // No session bus, whatever the session names: the figures must not depend
  // on the desktop's bus, nor on GTK and WebKit trying to start one.
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  std::optional<std::filesystem::path> data_directory;
  if (argc > 1) data_directory = std::filesystem::path(argv[1]);

  // As the program's entry: the supervisor's channel, the close coordinator
  // registered with the builder, the one dispatcher bound to the application
  // in the setup.
  auto channel = platform::channel<kestrune::SupervisorCommand>();
  kestrune::CommandSender command_tx = std::move(channel.first);
  auto exiting = std::make_shared<std::atomic<bool>>(false);
  auto pending_prompt_id = std::make_shared<kestrune::PromptIdCell>();
  auto window_close = kestrune::new_window_close(command_tx, exiting, pending_prompt_id);
  state->binding = std::make_shared<kestrune::InvokeAppBinding>();
  state->dispatcher = kestrune::make_invoke_handler(state->binding);
  // No supervisor reads the channel: released as the program's setup does
  // while it has none.
  { kestrune::CommandReceiver released = std::move(channel.second); }

  platform::AppBuilder builder;
  builder.manage(window_close);
  builder.invoke_handler(
      [state](platform::IpcCall call) { return handle_call(*state, std::move(call)); });
  builder.setup([state, data_directory, window_close, command_tx, pending_prompt_id,
                 exiting](platform::App& app) -> platform::Result<void> {
    state->app = app;
    state->binding->bind(app);
    register_shell_state(app, private_state_for(data_directory), window_close, command_tx,
                         pending_prompt_id, exiting);
    auto window = app.create_window(bench_window_settings(data_directory));
    if (!window) return platform::fail(window.error());
    state->window = *window;
    // Closing the window before the page reported ends the bench as failed.
    (*window)->on_event([app](const platform::WindowEvent& event) mutable {
      if (std::holds_alternative<platform::window_event::Destroyed>(event)) app.exit(1);
    });
    return platform::success();
  });

  std::optional<platform::AppContext> context;
  auto joined = platform::run_on_thread_and_join(
      [&context] {
        context = kestrune::generated_context(kestrune::frontend_asset_table());
        context->assets = std::make_shared<const BenchAssets>(context->assets);
      },
      "kestrune-context", kContextThreadStack);
  if (!joined || !context) platform::fatal("the application context could not be built");

  auto app = builder.build(std::move(*context));
  if (!app) {
    std::fprintf(stderr, "kestrune-bench-layer: %s\n", app.error().c_str());
    return 1;
  }
  app->run(nullptr);
}
