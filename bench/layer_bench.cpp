// The bench page served through the desktop-shell layer: the program's real
// application context (configuration, policy, grant, embedded front end), a
// window made like the program's main window but shown at once, and an invoke
// handler for the bench's commands. Set against kestrune-bench-bare, it shows
// what the layer costs in start-up, memory and IPC round trips.
//
// Usage: kestrune-bench-layer [DATA_DIRECTORY]
// With a directory, the web view keeps its website data there as the main
// window does in the private-state directory; without one, nothing is kept.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench_page.h"
#include "bench_support.h"
#include "config/app_configuration.hpp"
#include "platform/app.hpp"
#include "platform/thread.hpp"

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

// Touched on the GUI thread only (the invoke handler and the setup hook run there).
struct BenchState {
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
  bench_print_report(&line);
}

bool handle_call(BenchState& state, platform::IpcCall call) {
  const long long arrived_ns = bench_monotonic_ns();
  if (!state.first_call_seen) {
    state.first_call_seen = true;
    state.start_to_first_call_ms = bench_process_age_ms();
    state.main_to_first_call_ms = ms_between(state.main_entry_ns, arrived_ns);
  }
  const auto* args = std::get_if<platform::Json>(&call.payload);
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
  if (call.command == "bench_report") {
    const double ui_cpu_ms = ms_between(state.first_ping_cpu_ns, bench_process_cpu_ns());
    const double helpers_cpu_ms = bench_children_cpu_ms() - state.first_ping_helpers_cpu_ms;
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
  return false;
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
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  auto state = std::make_shared<BenchState>();
  state->main_entry_ns = bench_monotonic_ns();
  std::signal(SIGPIPE, SIG_IGN);  // as the program does
  std::optional<std::filesystem::path> data_directory;
  if (argc > 1) data_directory = std::filesystem::path(argv[1]);

  platform::AppBuilder builder;
  builder.invoke_handler(
      [state](platform::IpcCall call) { return handle_call(*state, std::move(call)); });
  builder.setup([state, data_directory](platform::App& app) -> platform::Result<void> {
    state->app = app;
    auto window = app.create_window(bench_window_settings(data_directory));
    if (!window) return platform::fail(window.error());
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
