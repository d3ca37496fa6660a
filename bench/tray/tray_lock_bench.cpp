// What a burst of screen-lock toggles costs the program while its main window
// is hidden to the tray: once with the tray icon shown, once with it not shown
// (where each unlock starts the tray's grace period afresh and each lock ends
// it), and the ratio of the two CPU figures.
//
// The program's own setup runs in this process through the program tests'
// harness, on a private bus of the bench's own, with the tests' status-notifier
// watcher and host standing in for the desktop's tray. The screen saver that
// sends the burst is the tests' stand-in too, but in a child process (this
// program started again with --toggler): GDBus serialises every message of a
// process on one worker thread, and the sender's share of that must not count.
//
// Each phase is measured with getrusage(RUSAGE_SELF), user and system time of
// the whole process, from just before the burst is asked for until the
// program has gone quiet after it (less than 15 ms of CPU over 500 ms), then
// stayed so past the grace period: the periods the burst started run out
// within one grace period of its last toggle, and their cost belongs to it.
// The burst ends unlocked, so with the icon not shown the window comes back
// one grace period after it, inside the measurement.
//
// Usage: kestrune-bench-tray [--toggles N] [-n RUNS]   (N even, 100,000 by
// default; 1 run). Run under a display (bench/tray/tray.sh). Nothing here
// fails on a figure; a phase that could not be measured fails the run.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "close_preference/close_preference.hpp"
#include "main_window/main_window.hpp"
#include "platform/screen_saver_stand_in.hpp"
#include "platform/session_bus_support.hpp"
#include "platform/status_notifier_host.hpp"
#include "program/program_harness.hpp"
#include "tray/tray_state.hpp"
#include "tray_menu/tray_menu.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kestrune::test::Program;
using platform::test::spin_for;
using platform::test::spin_until;
using platform::test::StatusNotifierHost;

// Bounds every wait of a phase, so that a program that never settles ends
// the run instead of hanging it.
constexpr auto kPhaseLimit = 300s;
// Quiet: less than 15 ms of CPU over 500 ms. At rest the process spends
// about 5 ms of it, most on the bench's own waits (they wake the main loop
// every 10 ms), and more now and then; the burst keeps a core busy.
constexpr double kQuietCpuSeconds = 0.015;
constexpr auto kQuietSpan = 500ms;

// The screen saver's side, in the child: owns org.gnome.ScreenSaver, answers
// GetActive, and takes one command a line on standard input: "asked" answers
// how many times GetActive was asked, "flip N" sends N ActiveChanged in one
// burst from unlocked and answers "done" once they are flushed to the bus.
int run_toggler(const std::string& address) {
  try {
    platform::test::ScreenSaverStandIn saver(address, platform::test::ScreenSaverKind::gnome);
    std::string command;
    while (std::getline(std::cin, command)) {
      if (command == "asked") {
        std::cout << saver.get_active_calls() << std::endl;
      } else if (command.rfind("flip ", 0) == 0) {
        saver.flip(std::atoi(command.c_str() + 5));
        std::cout << "done" << std::endl;
      } else {
        std::cout << "unknown command" << std::endl;
      }
    }
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "toggler: %s\n", error.what());
    return 1;
  }
}

// The child screen saver, asked over a pipe; the answers are awaited while
// the GUI main context runs, so the program goes on meanwhile.
class Toggler {
 public:
  explicit Toggler(const std::string& address) {
    gchar* self = g_file_read_link("/proc/self/exe", nullptr);
    const std::string exe = self ? self : "";
    g_free(self);
    std::vector<char*> argv{const_cast<char*>(exe.c_str()), const_cast<char*>("--toggler"),
                            const_cast<char*>(address.c_str()), nullptr};
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                  nullptr, &pid_, &in_, &out_, nullptr, &error)) {
      std::fprintf(stderr, "could not start the toggler: %s\n", error->message);
      g_error_free(error);
      return;
    }
    // The web engine's processes, started later, must not hold the pipes:
    // the child ends when its standard input closes.
    fcntl(in_, F_SETFD, FD_CLOEXEC);
    fcntl(out_, F_SETFD, FD_CLOEXEC);
    fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
  }
  // Its standard input closed, the child gives its name up and ends; one
  // that has not ended within 5 s is killed.
  ~Toggler() {
    if (pid_ <= 0) return;
    close(in_);
    const auto limit = Clock::now() + 5s;
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (Clock::now() >= limit) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      g_usleep(10'000);
    }
    close(out_);
    g_spawn_close_pid(pid_);
  }
  Toggler(const Toggler&) = delete;
  Toggler& operator=(const Toggler&) = delete;

  // The child's one-line answer to `command`; none when it did not come
  // within `limit` or the child is gone.
  std::optional<std::string> ask(const std::string& command, std::chrono::milliseconds limit) {
    const std::string line = command + "\n";
    if (pid_ <= 0 || write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return std::nullopt;
    }
    bool ended = false;
    const auto answered = [&] {
      char chunk[256];
      ssize_t got = 0;
      while ((got = read(out_, chunk, sizeof chunk)) > 0) buffer_.append(chunk, static_cast<std::size_t>(got));
      ended = got == 0;
      return ended || buffer_.find('\n') != std::string::npos;
    };
    if (!spin_until(answered, limit) || buffer_.find('\n') == std::string::npos) return std::nullopt;
    const std::size_t end = buffer_.find('\n');
    std::string answer = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return answer;
  }

 private:
  GPid pid_ = 0;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs the GUI main context until the process is quiet; false when
// `deadline` passed first.
bool spin_until_quiet(Clock::time_point deadline) {
  for (;;) {
    const double before = cpu_seconds();
    spin_for(kQuietSpan);
    if (cpu_seconds() - before < kQuietCpuSeconds) return true;
    if (Clock::now() >= deadline) return false;
  }
}

bool visible(const Program& p) { return p.main->is_visible().value_or(false); }
bool icon_shown(const Program& p) { return p.app.state<kestrune::TrayState>()->tray_icon_shown(); }

// The watcher with its host (again), the icon shown, then the window shown
// and closed: with "tray" chosen and a service attached it hides to the tray.
bool hide_to_the_tray(const Program& p, StatusNotifierHost& host) {
  if (!host.watcher_running()) host.start_watcher(true);
  if (!host.wait_for_item() || !spin_until([&] { return icon_shown(p); })) return false;
  if (!visible(p)) kestrune::show_main_window(p.app, p.main);
  if (!spin_until([&] { return visible(p); })) return false;
  return p.main->close().ok() && spin_until([&] { return !visible(p); });
}

struct Phase {
  bool measured = false;
  double cpu_s = 0;
  double quiet_s = 0;  // until the program first went quiet
  double wall_s = 0;   // the whole measurement
};

Phase measure_burst(Toggler& toggler, int toggles) {
  Phase phase;
  const auto start = Clock::now();
  const auto deadline = start + kPhaseLimit;
  const double cpu_start = cpu_seconds();
  if (toggler.ask("flip " + std::to_string(toggles), kPhaseLimit) != "done") {
    std::printf("the toggler did not send the burst\n");
    return phase;
  }
  if (!spin_until_quiet(deadline)) {
    std::printf("the program did not go quiet within %lld s\n",
                static_cast<long long>(kPhaseLimit.count()));
    return phase;
  }
  phase.quiet_s = seconds_since(start) - std::chrono::duration<double>(kQuietSpan).count();
  // Quiet is not yet the end: the grace periods the burst started fire one
  // period after the program handled each unlock, and a program that handled
  // the burst in less than that can rest in between.
  spin_for(kestrune::kTrayReturnGrace + 1s);
  if (!spin_until_quiet(deadline + kestrune::kTrayReturnGrace)) {
    std::printf("the program did not go quiet again after the grace period\n");
    return phase;
  }
  phase.cpu_s = cpu_seconds() - cpu_start;
  phase.wall_s = seconds_since(start);
  phase.measured = true;
  return phase;
}

// 100000 as "100,000".
std::string grouped(long value) {
  const std::string digits = std::to_string(value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void print_phase(const char* name, const Phase& phase) {
  std::printf("  %-16s CPU %7.2f s   first quiet after %6.1f s   measured over %6.1f s\n", name,
              phase.cpu_s, phase.quiet_s, phase.wall_s);
}

// Runs the bench; it ends the process itself, with its status.
int run_bench(int toggles, int runs) {
  kestrune::test::ProgramEnvironment environment;
  environment.SetUp();
  auto bus = std::make_unique<platform::test::PrivateBus>();
  // The program connects to the session bus the environment names.
  setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
  auto host = std::make_unique<StatusNotifierHost>(bus->address());
  auto toggler = std::make_unique<Toggler>(bus->address());
  Program program = kestrune::test::start_program({});
  int status = 1;
  const auto finish = [&]() -> int {
    // The toggler and the stand-ins go before the bus; the application
    // stays up to the end: leave without taking it down piece by piece, as
    // the IPC soak does.
    std::fflush(stdout);
    toggler.reset();
    host.reset();
    bus.reset();
    environment.TearDown();
    std::_Exit(status);
  };
  if (!program.main || !kestrune::test::page_ready(program) ||
      !spin_until([&] { return program.app.state<kestrune::RevealState>()->revealed.load(); })) {
    std::printf("the program's window did not come up\n");
    return finish();
  }
  // Measured only once the program follows the screen saver: it asks
  // GetActive as soon as the name has an owner.
  const bool followed = spin_until([&] {
    const auto asked = toggler->ask("asked", 5s);
    return asked && std::atoi(asked->c_str()) >= 1;
  });
  if (!followed) {
    std::printf("the program never asked the screen saver\n");
    return finish();
  }
  // A service attached and "tray" chosen: a close hides the window to the tray.
  const kestrune::ServiceConnection service{"http://127.0.0.1:4100/#token=" + std::string(64, 'a'),
                                            std::string(64, 'a'), "svc-bench"};
  if (!program.window_close->attach_service_session(service, kestrune::ConnectionMode::Owned) ||
      !kestrune::set_close_preference(*program.app.state<kestrune::ClosePreferenceStore>(),
                                      kestrune::CloseBehavior::Tray)
           .ok()) {
    std::printf("could not set the program up to hide to the tray\n");
    return finish();
  }

  std::printf("Tray lock bench: %s ActiveChanged from another process (%s locks, %s unlocks, ending "
              "unlocked), main window hidden to the tray; %d run(s)\n",
              grouped(toggles).c_str(), grouped(toggles / 2).c_str(), grouped(toggles / 2).c_str(), runs);
  std::fflush(stdout);
  std::vector<double> shown_cpu, hidden_cpu, ratios;
  for (int run = 1; run <= runs; ++run) {
    if (!hide_to_the_tray(program, *host) || !spin_until_quiet(Clock::now() + kPhaseLimit)) {
      std::printf("run %d: could not hide the window to the tray\n", run);
      return finish();
    }
    const Phase shown = measure_burst(*toggler, toggles);
    if (!shown.measured) return finish();

    // The panel goes: the icon is no longer shown, and the grace period runs.
    host->stop_watcher();
    const auto gone = Clock::now();
    if (!spin_until([&] { return !icon_shown(program); })) {
      std::printf("run %d: the icon was still shown 20 s after the watcher went\n", run);
      return finish();
    }
    const bool quiet = spin_until_quiet(Clock::now() + kPhaseLimit);
    if (!quiet || visible(program)) {
      std::printf("run %d: %s %.1f s after the watcher went\n", run,
                  quiet ? "the window came back before the burst," : "the program was not quiet",
                  seconds_since(gone));
      return finish();
    }
    const Phase hidden = measure_burst(*toggler, toggles);
    if (!hidden.measured) return finish();

    const double ratio = hidden.cpu_s / shown.cpu_s;
    std::printf("run %d\n", run);
    print_phase("icon shown", shown);
    print_phase("icon not shown", hidden);
    std::printf("  not shown / shown: %.2f   (window back after the burst: %s)\n", ratio,
                visible(program) ? "yes" : "no");
    std::fflush(stdout);
    shown_cpu.push_back(shown.cpu_s);
    hidden_cpu.push_back(hidden.cpu_s);
    ratios.push_back(ratio);
  }
  std::printf("\nCPU of %s lock toggles, icon not shown / icon shown: %.2f (%.2f s / %.2f s%s)\n",
              grouped(toggles).c_str(), median(ratios), median(hidden_cpu), median(shown_cpu),
              runs > 1 ? ", medians of the runs" : "");
  status = 0;
  return finish();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--toggler") return run_toggler(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  int toggles = 100'000;
  int runs = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--toggles" && i + 1 < argc) {
      toggles = std::atoi(argv[++i]);
    } else if (arg == "-n" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: kestrune-bench-tray [--toggles N] [-n RUNS]\n");
      return 2;
    }
  }
  // An even burst from unlocked ends unlocked, as the measurement expects.
  if (toggles < 2 || toggles % 2 != 0 || runs < 1) {
    std::fprintf(stderr, "kestrune-bench-tray: N must be even and positive, RUNS positive\n");
    return 2;
  }
  return run_bench(toggles, runs);
}
