// Helpers of the supervisor tests: the processes this test has started, a
// recorder of the supervisor's reports, and a launch in a temporary root.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "launch_options/launch_options.hpp"
#include "lifecycle/supervisor.hpp"
#include "service/stand_in.hpp"

namespace lifecycle_test {

// Every process whose parent is this test process, zombies included.
std::vector<pid_t> children_of_this_process();

// Writes an executable shell script and returns its path.
std::filesystem::path write_script(const std::filesystem::path& dir, const std::string& name,
                                   const std::string& body);

// Sets KESTRUNE_WEB_TEST_ variables for the services started while it lives
// (they inherit this process's environment) and removes them afterwards.
class ServiceFaults {
 public:
  explicit ServiceFaults(std::vector<std::pair<std::string, std::string>> variables);
  ~ServiceFaults();
  ServiceFaults(const ServiceFaults&) = delete;
  ServiceFaults& operator=(const ServiceFaults&) = delete;

 private:
  std::vector<std::pair<std::string, std::string>> variables_;
};

// One report of the supervisor, in a form that compares easily:
// "connected owned", "notice <title>: <message>", "ended abnormal", "ended normal",
// "quit 0".
struct Report {
  std::string text;
  std::string service_id;  // connected, ended
  std::string ready_file;  // connected: the ready file the anchor names then
};

class Recorder : public kestrune::SupervisorLinks {
 public:
  // The existing-service probe's answer; none unless set.
  std::function<kestrune::ExistingServiceProbe(kestrune::CommandReceiver&)> probe;
  std::filesystem::path private_state;  // where the anchor is read on a connection

  void connected(const kestrune::ServiceConnection& connection, kestrune::ConnectionMode mode) override;
  void notice(std::string message, std::string title) override;
  void ended(std::string service_id, bool abnormal) override;
  void quit(int exit_code) override;
  kestrune::ExistingServiceProbe probe_existing(kestrune::CommandReceiver& receiver) override;

  // Waits until `count` reports are in; false at the limit.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit);
  std::vector<Report> reports();
  std::vector<std::string> texts();
  int probes() const { return probes_; }

 private:
  void add(Report report);
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Report> reports_;
  std::atomic<int> probes_{0};
};

// A temporary root with a workspace, private state, web directory and agent
// root, the launch options for it and the stand-in's test variant as the
// service executable.
struct Launch {
  std::unique_ptr<stand_in::Root> root;
  kestrune::LaunchOptions options;
  kestrune::SidecarPaths sidecars;
  std::filesystem::path exit_record() const { return options.private_state / kestrune::kExitRecordName; }
};
Launch make_launch(bool smoke, const std::string& project = "demo-project");

// Starts the stand-in's test variant the way the supervisor starts its
// service (its arguments, a fresh ready file in the private state, faults from
// the environment) and waits, bounded, until its ready file reads: an owned
// service for the stop to work on. Nothing when it did not get ready.
std::optional<kestrune::OwnedService> start_owned_service(const Launch& launch);

// The requests in a stand-in's request log, as "METHOD path", oldest first.
std::vector<std::string> logged_requests(const std::filesystem::path& log);

// Runs `body` on a thread of its own on which the kernel's random source
// fails (getrandom answers EPERM through a seccomp filter of that thread
// alone), and waits for it. False, without running `body`, where no such
// filter can be installed.
bool run_without_random_source(const std::function<void()>& body);

// A supervisor on a thread of its own with a recorder, its channel and a
// buffer for the smoke lines. The destructor quits it if it still runs and
// joins the thread.
class SupervisorRun {
 public:
  SupervisorRun(const Launch& launch, double scale, Recorder& recorder,
                std::optional<std::string> sidecar_error = std::nullopt);
  ~SupervisorRun();
  SupervisorRun(const SupervisorRun&) = delete;
  SupervisorRun& operator=(const SupervisorRun&) = delete;

  void send(kestrune::SupervisorCommand command) { (void)sender_.send(std::move(command)); }
  // What the quit closure does: the flag first, then the command.
  void quit() {
    quit_started_->store(true);
    send(kestrune::supervisor_command::Shutdown{});
  }
  // Waits until the supervisor has returned; false at the limit.
  bool finished(std::chrono::milliseconds limit);
  // The smoke lines; read once the supervisor has returned.
  std::string output() const { return output_.str(); }

 private:
  kestrune::CommandSender sender_;
  kestrune::CommandReceiver receiver_;
  std::shared_ptr<std::atomic<bool>> quit_started_ = std::make_shared<std::atomic<bool>>(false);
  std::ostringstream output_;
  std::unique_ptr<kestrune::Supervisor> supervisor_;
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace lifecycle_test
