// The service supervisor through many crash-and-recover cycles of the
// stand-in: each service SIGKILLs itself a while after writing its ready
// file, and the supervisor restarts it. The supervisor runs in this process
// on a thread of its own, as in its tests (the rest of the shell is a
// recorder of its reports), with its waits shortened by its time scale so
// that the recovery window (300 s at scale 1) lets the cycles go on. The
// readiness deadline (30 s at scale 1) shrinks with it, so the scale cannot go
// much below 0.01 (300 ms to get ready, a window of 3 s): the recoveries go on
// as long as two cycles take longer than the window, hence a crash delay of
// 1.6 s. The crash delay is the service's own and is not scaled. A start
// that misses the shortened readiness deadline (the stand-in writes its
// records with fsync, which a busy disk can hold up for longer) ends that
// supervisor for good; the soak then starts another on the same private
// state and goes on counting, and lists each run.
//
// Prints the cycles done, the time from one connection to the next, any
// other report, and what was left: child processes of this process,
// processes working in the soak's root, this process's open descriptors
// before and after, and files left in the private-state directory.
//
// Usage: kestrune-soak-supervisor [--cycles N] [--scale S] [--crash-after-ms M]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lifecycle/lifecycle_test_support.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::size_t open_descriptors() {
  std::size_t count = 0;
  std::error_code error;
  for (auto it = fs::directory_iterator("/proc/self/fd", error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    ++count;
  }
  // The directory's own descriptor was open while it was listed.
  return count > 0 ? count - 1 : 0;
}

// Processes whose working directory lies in `root` (the service runs in the workspace).
std::vector<pid_t> processes_in(const fs::path& root) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_error;
    const fs::path cwd = fs::read_symlink(entry.path() / "cwd", link_error);
    if (!link_error && cwd.string().rfind(root.string(), 0) == 0) found.push_back(std::stoi(name));
  }
  return found;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  int cycles = 200;
  double scale = 0.01;
  int crash_after_ms = 1600;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--cycles" && i + 1 < argc) {
      cycles = std::atoi(argv[++i]);
    } else if (arg == "--scale" && i + 1 < argc) {
      scale = std::atof(argv[++i]);
    } else if (arg == "--crash-after-ms" && i + 1 < argc) {
      crash_after_ms = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: kestrune-soak-supervisor [--cycles N] [--scale S] [--crash-after-ms M]\n");
      return 2;
    }
  }
  if (cycles < 1 || scale <= 0 || scale > 1 || crash_after_ms < 0) {
    std::fprintf(stderr, "kestrune-soak-supervisor: needs cycles >= 1, 0 < scale <= 1, a delay >= 0\n");
    return 2;
  }
  const double window_ms = 300000.0 * scale;
  std::printf("Supervisor soak: %d crash-and-recover cycles, time scale %g (recovery window %.0f ms), "
              "each service crashing %d ms after its ready file\n",
              cycles, scale, window_ms, crash_after_ms);
  if (2.0 * crash_after_ms < window_ms) {
    std::printf("  note: two cycles may fit in the window: the recoveries can run out\n");
  }
  if (30000.0 * scale < 250) {
    std::printf("  note: the readiness deadline is only %.0f ms at this scale\n", 30000.0 * scale);
  }
  std::fflush(stdout);

  // Runs of the supervisor at most: a soak whose every start fails ends.
  constexpr int kMaxRuns = 20;
  const std::size_t fds_before = open_descriptors();
  const std::size_t children_before = lifecycle_test::children_of_this_process().size();
  lifecycle_test::Launch launch = lifecycle_test::make_launch(false);
  const fs::path root = launch.root->path();
  std::vector<double> gaps_ms;
  std::vector<double> restarts_ms;  // from a "recovering" notice to the next connection
  std::map<std::string, int> others;
  std::vector<std::string> run_lines;
  int recoveries = 0;
  int recovering_notices = 0;
  std::size_t most_children_between_runs = 0;
  bool silent = false;
  const auto started = Clock::now();
  {
    lifecycle_test::ServiceFaults faults({{"KESTRUNE_WEB_TEST_CRASH_AFTER_READY_MS", std::to_string(crash_after_ms)}});
    // A supervisor whose start failed has ended for good. The soak then starts
    // one again on the same private state, as the next start of the program
    // would, so that a start missing the shortened readiness deadline on a
    // busy machine does not end the soak; each run is listed.
    for (int runs = 0; recoveries < cycles && runs < kMaxRuns && !silent; ++runs) {
      lifecycle_test::Recorder recorder;
      lifecycle_test::SupervisorRun run(launch, scale, recorder);
      std::size_t seen = 0;
      bool connected = false;
      bool ended = false;
      bool recovering = false;
      Clock::time_point last_connected{};
      Clock::time_point recovering_since{};
      const int recoveries_before = recoveries;
      std::string ending;
      // Takes the reports not seen yet.
      auto take = [&](Clock::time_point now) {
        const auto reports = recorder.reports();
        for (; seen < reports.size(); ++seen) {
          const std::string& text = reports[seen].text;
          if (text == "connected owned") {
            if (connected) gaps_ms.push_back(std::chrono::duration<double, std::milli>(now - last_connected).count());
            connected = true;
            last_connected = now;
            if (recovering) {
              restarts_ms.push_back(std::chrono::duration<double, std::milli>(now - recovering_since).count());
              recovering = false;
              ++recoveries;
              if (recoveries % 50 == 0) {
                std::printf("  %d cycles, %zu descriptors open\n", recoveries, open_descriptors());
                std::fflush(stdout);
              }
            }
          } else if (text.find(std::string(kestrune::kTitleRecovering)) != std::string::npos) {
            ++recovering_notices;
            recovering_since = now;
            recovering = true;
          } else if (text.rfind("quit", 0) != 0) {
            ++others[text];
            if (text.rfind("notice", 0) == 0) ending += (ending.empty() ? "" : " / ") + text;
            // A failed start: after a recovery the supervisor reports the end
            // as well; a failed first start only waits for the quit.
            if (text.rfind("ended", 0) == 0 ||
                text.find(std::string(kestrune::kTitleCannotOpen)) != std::string::npos) {
              ended = true;
            }
          }
        }
      };
      while (recoveries < cycles && !ended) {
        if (!recorder.wait_for(seen + 1, std::chrono::seconds(30))) {
          std::printf("  no report for 30 s after %zu reports; stopping\n", seen);
          silent = true;
          break;
        }
        take(Clock::now());
      }
      run.quit();
      const bool returned = run.finished(std::chrono::seconds(30));
      take(Clock::now());
      bool quit_reported = false;
      for (const auto& text : recorder.texts()) {
        if (text.rfind("quit", 0) == 0) quit_reported = true;
      }
      // What the run left behind, once the supervisor has reaped its child.
      std::size_t left = 0;
      for (int i = 0; i < 50; ++i) {
        left = lifecycle_test::children_of_this_process().size();
        if (left <= children_before) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      most_children_between_runs = std::max(most_children_between_runs, left - std::min(left, children_before));
      run_lines.push_back("run " + std::to_string(runs + 1) + ": " +
                          std::to_string(recoveries - recoveries_before) + " recoveries, " +
                          (ended ? "then ended after: " + ending : std::string("still supervising at the end")) +
                          "; returned after the quit: " + (returned ? "yes" : "NO") +
                          ", quit reported: " + (quit_reported ? "yes" : "no"));
    }
  }
  const double total_s = std::chrono::duration<double>(Clock::now() - started).count();
  // A child ended by the supervisor is reaped by it; give the last a moment.
  std::vector<pid_t> children;
  std::vector<pid_t> in_root;
  for (int i = 0; i < 50; ++i) {
    children = lifecycle_test::children_of_this_process();
    in_root = processes_in(root);
    if (children.size() <= children_before && in_root.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::size_t state_files = 0;
  std::size_t ready_files = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(launch.options.private_state, error)) {
    ++state_files;
    if (entry.path().filename().string().rfind("web-ready-desktop-", 0) == 0) ++ready_files;
  }
  launch.root.reset();
  const std::size_t fds_after = open_descriptors();

  std::printf("\nCycles: %d recoveries (%d \"recovering\" notices) in %.1f s, in %zu supervisor runs\n",
              recoveries, recovering_notices, total_s, run_lines.size());
  for (const auto& line : run_lines) std::printf("  %s\n", line.c_str());
  std::printf("Connection to next connection: median %.0f ms, p99 %.0f ms, max %.0f ms "
              "(crash delay %d ms included)\n",
              percentile(gaps_ms, 0.5), percentile(gaps_ms, 0.99), percentile(gaps_ms, 1.0), crash_after_ms);
  std::printf("Recovering notice to connection (the restart): median %.0f ms, p99 %.0f ms, max %.0f ms "
              "(readiness deadline %.0f ms)\n",
              percentile(restarts_ms, 0.5), percentile(restarts_ms, 0.99), percentile(restarts_ms, 1.0),
              30000.0 * scale);
  for (const auto& [text, count] : others) std::printf("Other report (%dx): %s\n", count, text.c_str());
  std::printf("Children left between runs (most): %zu\n", most_children_between_runs);
  std::printf("Children of this process left: %zu (before: %zu); processes working in the root: %zu\n",
              children.size(), children_before, in_root.size());
  std::printf("Descriptors of this process: before %zu, after %zu%s\n", fds_before, fds_after,
              fds_after > fds_before ? "  LEAKED" : "");
  std::printf("Files in the private-state directory at the end: %zu, of them ready files: %zu\n", state_files,
              ready_files);
  return 0;
}
