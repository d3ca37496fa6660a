// "kestrune-web": the stand-in local workbench service. It implements what the
// desktop shell relies on (ready file, anchor, lifecycle journal, the token-
// protected endpoints, the shutdown hand-off, attachment uploads and the web
// directory's page) and none of the workbench's inner working.
//
// Exit codes: 0 clean end, 1 runtime failure, 2 usage error.
//
// Built twice: "kestrune-web", the service the program starts, and, with
// KESTRUNE_WEB_TEST_FAULTS defined, "kestrune-web-test", which the tests start
// with faults switched on through the environment.

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_line.hpp"
#include "service_files.hpp"
#include "test_options.hpp"
#include "web_service.hpp"

namespace {

using namespace kestrune::web;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kExitRuntime = 1;
constexpr int kExitUsage = 2;

void report(const std::string& message) { std::fprintf(stderr, "kestrune-web: %s\n", message.c_str()); }

std::optional<fs::path> canonical_directory(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec || !fs::is_directory(canonical, ec)) return std::nullopt;
  return canonical;
}

#ifdef KESTRUNE_WEB_TEST_FAULTS
// Two children that sleep until they are killed. Forked, not started afresh,
// so they hold every descriptor of the service, its listening socket too, as
// helpers of a real service may: while either lives the port stays taken.
// Other threads already run, so a child makes only async-signal-safe calls.
platform::Result<void> start_sleeping_children(const std::string& pid_file) {
  // The service blocks its termination signals (they come through a
  // descriptor); the children take them at their default: SIGTERM ends them.
  sigset_t none;
  sigemptyset(&none);
  std::string pids;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) return platform::fail("cannot start a sleeping child");
    if (pid == 0) {
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (;;) ::pause();
    }
    pids += std::to_string(pid) + "\n";
  }
  return write_file_atomically(pid_file, pids);
}
#endif

// The service's three wake-up sources besides timers: standard input (its end
// asks the service to stop), the termination signals and the wake descriptor
// that request threads and the listener thread write to.
class MainLoop {
 public:
  MainLoop(const ServiceArguments& args, const TestOptions& options)
      : args_(args), options_(options) {}
  int run();

 private:
  enum class End { None, StdinClosed, Signal, Finished, ServingFailed, ExitBeforeReady, WriteFailed };

  bool publish_ready(const ServiceIdentity& identity, int port);
  End wait_for_end(const ServiceIdentity& identity, int port);

  const ServiceArguments& args_;
  const TestOptions& options_;
  UniqueFd signals_;
  UniqueFd wake_;
  std::atomic<bool> finish_accepted_{false};
  std::atomic<bool> listener_done_{false};
  bool ready_written_ = false;
  bool anchor_written_ = false;
};

void wake(int fd) {
  const eventfd_t one = 1;
  (void)eventfd_write(fd, one);
}

int MainLoop::run() {
  const auto workspace = canonical_directory(args_.workspace);
  const auto private_state = canonical_directory(args_.private_state);
  const auto web_dir = canonical_directory(args_.web_dir);
  if (!workspace || !private_state || !web_dir) {
    report(!workspace       ? "the workspace is not an existing directory"
           : !private_state ? "the private-state directory does not exist"
                            : "the web directory does not exist");
    std::fprintf(stderr, "%s\n", usage_text());
    return kExitUsage;
  }

  const auto id = random_hex(16);
  const auto token = random_hex(32);
  if (!id || !token) {
    report("cannot make a service id and access token: the random source failed");
    return kExitRuntime;
  }
  ServiceIdentity identity{"svc-" + *id, *token, args_.project, args_.workspace.string(), *workspace,
                           *web_dir};

  // Termination signals are taken through a descriptor; they must be blocked
  // before any thread starts so that no thread takes them instead.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  signals_.reset(signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK));
  wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!signals_.valid() || !wake_.valid()) {
    report("cannot set up the event descriptors");
    return kExitRuntime;
  }

  LifecycleJournal journal(args_.private_state, identity.service_id);
  const int wake_fd = wake_.get();
  WebService service(identity, options_, journal, [this, wake_fd] {
    finish_accepted_ = true;
    wake(wake_fd);
  });
  const auto port = service.bind();
  if (!port) {
    report(port.error());
    return kExitRuntime;
  }
#ifdef KESTRUNE_WEB_TEST_FAULTS
  if (options_.sleeping_children) {
    if (auto started = start_sleeping_children(*options_.sleeping_children); !started) {
      report("cannot start the sleeping children: " + started.error());
      return kExitRuntime;
    }
  }
#endif
  std::thread listener([this, &service, wake_fd] {
    service.run();
    listener_done_ = true;
    wake(wake_fd);
  });
  if (auto logged = journal.append("started"); !logged) report(logged.error());

  const End end = wait_for_end(identity, *port);

  // Stop accepting; every request under way is answered before run() returns.
  while (!listener_done_ && !service.running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!listener_done_) service.stop();
  listener.join();
  if (auto logged = journal.append("listener_closed"); !logged) report(logged.error());

  if (ready_written_) ::unlink(args_.ready_file.c_str());
  if (anchor_written_) remove_anchor_if_ours(args_.private_state, identity.service_id);

  switch (end) {
    case End::ExitBeforeReady:
      return options_.exit_before_ready.value_or(kExitRuntime);
    case End::ServingFailed:
      report("the listener stopped unexpectedly");
      return kExitRuntime;
    case End::WriteFailed:
      return kExitRuntime;
    default:
      return options_.end_exit_code;
  }
}

// The anchor goes first: whoever sees the ready file then also finds the
// anchor that names it.
bool MainLoop::publish_ready(const ServiceIdentity& identity, int port) {
  std::error_code ec;
  const fs::path ready_file = fs::absolute(args_.ready_file, ec);
  nlohmann::ordered_json anchor;
  anchor["schema_version"] = 1;
  anchor["service_id"] = identity.service_id;
  anchor["project_id"] = identity.project;
  anchor["workspace"] = identity.workspace;
  anchor["ready_file"] = ec ? args_.ready_file.string() : ready_file.string();
  if (auto written = write_anchor(args_.private_state, anchor.dump()); !written) {
    report("cannot write the service anchor: " + written.error());
    return false;
  }
  anchor_written_ = true;

  nlohmann::ordered_json ready;
  ready["service_id"] = identity.service_id;
  ready["url"] = "http://127.0.0.1:" + std::to_string(port) + "/#token=" + identity.token;
  ready["project_id"] = identity.project;
  ready["workspace"] = identity.workspace;
  if (auto written = write_file_atomically(args_.ready_file, ready.dump()); !written) {
    report("cannot write the ready file: " + written.error());
    return false;
  }
  ready_written_ = true;
  return true;
}

MainLoop::End MainLoop::wait_for_end(const ServiceIdentity& identity, int port) {
  std::optional<Clock::time_point> ready_due;
  if (!options_.no_ready || options_.exit_before_ready) ready_due = Clock::now() + options_.ready_delay;
  std::optional<Clock::time_point> crash_due;
  bool watch_stdin = true;

  for (;;) {
    const auto now = Clock::now();
    if (ready_due && now >= *ready_due) {
      std::error_code gate_error;
      if (options_.ready_after_file && !options_.exit_before_ready &&
          !std::filesystem::exists(*options_.ready_after_file, gate_error)) {
        ready_due = now + std::chrono::milliseconds(20);
        continue;
      }
      ready_due.reset();
      if (options_.exit_before_ready) return End::ExitBeforeReady;
      if (!publish_ready(identity, port)) return End::WriteFailed;
      if (options_.crash_after_ready) crash_due = now + *options_.crash_after_ready;
      continue;
    }
    if (crash_due && now >= *crash_due) {
      // An abrupt end, as a crash: nothing is cleaned up.
      ::kill(::getpid(), SIGKILL);
    }

    int timeout_ms = -1;
    for (const auto& due : {ready_due, crash_due}) {
      if (!due) continue;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - now).count();
      const int ms = static_cast<int>(std::max<long long>(0, std::min<long long>(left, 60'000)));
      timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
    }

    std::vector<pollfd> fds{{signals_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (watch_stdin) fds.push_back({STDIN_FILENO, POLLIN, 0});
    const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      report("waiting for events failed");
      return End::ServingFailed;
    }
    if (fds[0].revents != 0) return End::Signal;
    if (fds[1].revents != 0) {
      eventfd_t value = 0;
      (void)eventfd_read(wake_.get(), &value);
      if (finish_accepted_) return End::Finished;
      if (listener_done_) return End::ServingFailed;
    }
    if (watch_stdin && fds[2].revents != 0) {
      bool at_end = (fds[2].revents & POLLNVAL) != 0;
      if (!at_end) {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        at_end = n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
      }
      if (at_end) {
        if (!options_.ignore_stdin_eof) return End::StdinClosed;
        watch_stdin = false;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a closed connection must fail with an error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto line = parse_command_line(args);
  if (!line) {
    report(line.error());
    std::fprintf(stderr, "%s\n", usage_text());
    return kExitUsage;
  }
  if (line->version_only) {
    std::printf("kestrune-web %s\n", kServiceVersion);
    return 0;
  }
#ifdef KESTRUNE_WEB_TEST_FAULTS
  const auto options = read_test_options(process_environment());
  if (!options) {
    report(options.error());
    return kExitUsage;
  }
  MainLoop loop(line->arguments, *options);
#else
  // The installed service takes no faults: the environment it inherits from
  // the program cannot change what it answers.
  const TestOptions options;
  MainLoop loop(line->arguments, options);
#endif
  return loop.run();
}
