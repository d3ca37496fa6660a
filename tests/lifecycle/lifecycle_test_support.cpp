/*
 * Implements the lifecycle test helpers: a /proc scan for this process's children, script writing,
 * fault variables set in the environment for an object's lifetime, a recorder that stores
 * supervisor callbacks under a mutex so a test thread can wait for a report count, a launch in a
 * temporary root, a bounded start of an owned service, and a supervisor on its own thread.
 * SupervisorRun builds its Supervisor over its own receiver, quit flag and output buffer, so those
 * members are in use until the thread it starts is joined in the destructor.
 */
#include "lifecycle/lifecycle_test_support.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "connection/identifiers.hpp"
#include "connection/ready_file.hpp"
#include "connection/service_records.hpp"

namespace fs = std::filesystem;

namespace lifecycle_test {

// Reads the stat line of each /proc entry and keeps those whose parent field equals getpid(); an
// unreadable /proc sets ec and yields an empty list instead of throwing.
std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names are processes; entries such as "self" are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    // After the last ')' come the state and then the parent id, so ") S 1234 ..." gives state "S"
    // and parent 1234.
    rest >> state >> parent;
    if (parent == self) children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

fs::path write_script(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::path path = dir / name;
  // The shebang lets exec run the file as a script; 0700 gives the owner the execute bit.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0700);
  return path;
}

ServiceFaults::ServiceFaults(std::vector<std::pair<std::string, std::string>> variables)
    : variables_(std::move(variables)) {
  // Overwrites any value already set; the destructor removes each name outright.
  for (const auto& [name, value] : variables_) ::setenv(name.c_str(), value.c_str(), 1);
}

ServiceFaults::~ServiceFaults() {
  for (const auto& variable : variables_) ::unsetenv(variable.first.c_str());
}

namespace {
// Empty when the anchor file is missing or read_anchor_record yields nothing.
std::string anchor_ready_file(const fs::path& private_state) {
  std::ifstream in(private_state / "web-service.json");
  std::stringstream bytes;
  bytes << in.rdbuf();
  auto anchor = kestrune::read_anchor_record(bytes.str());
  return anchor ? anchor->ready_file : std::string();
}

std::string mode_text(kestrune::ConnectionMode mode) {
  switch (mode) {
    case kestrune::ConnectionMode::Owned:
      return "owned";
    case kestrune::ConnectionMode::Existing:
      return "existing";
    case kestrune::ConnectionMode::ExistingUnverified:
      return "existing_unverified";
  }
  // Reached only for a value outside the three listed enumerators.
  return "?";
}
}  // namespace

// The ready file is read at the moment of the connection, so a report shows which file the anchor
// named then; it stays empty while private_state is unset.
void Recorder::connected(const kestrune::ServiceConnection& connection, kestrune::ConnectionMode mode) {
  add({"connected " + mode_text(mode), connection.service_id,
       private_state.empty() ? std::string() : anchor_ready_file(private_state)});
}

void Recorder::notice(std::string message, std::string title) {
  add({"notice " + title + ": " + message, {}, {}});
}

void Recorder::ended(std::string service_id, bool abnormal) {
  add({abnormal ? "ended abnormal" : "ended normal", std::move(service_id), {}});
}

void Recorder::quit(int exit_code) { add({"quit " + std::to_string(exit_code), {}, {}}); }

kestrune::ExistingServiceProbe Recorder::probe_existing(kestrune::CommandReceiver& receiver) {
  // Counted whether or not a probe is set; with none, a default probe is returned.
  ++probes_;
  if (probe) return probe(receiver);
  return {};
}

void Recorder::add(Report report) {
  {
    std::lock_guard lock(mutex_);
    reports_.push_back(std::move(report));
  }
  // Notified after the lock is released, so a woken waiter does not block on the mutex at once.
  changed_.notify_all();
}

bool Recorder::wait_for(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate covers reports that arrived before the call: with 3 reports and count 3 it
  // returns true without waiting.
  return changed_.wait_for(lock, limit, [&] { return reports_.size() >= count; });
}

std::vector<Report> Recorder::reports() {
  std::lock_guard lock(mutex_);
  // Returns a copy so callers can iterate without holding the mutex.
  return reports_;
}

std::vector<std::string> Recorder::texts() {
  std::vector<std::string> out;
  for (const auto& report : reports()) out.push_back(report.text);
  return out;
}

Launch make_launch(bool smoke, const std::string& project) {
  auto root = stand_in::Root::create();
  // The function returns a Launch by value and has no error path, so a failed root ends the test
  // run.
  if (!root.ok()) std::abort();
  Launch launch;
  launch.root = std::move(root.value());
  const fs::path& base = launch.root->path();
  launch.options.workspace = base / "workspace";
  launch.options.private_state = base / "state";
  launch.options.project = project;
  launch.options.agent_config_root = base / "agent-config";
  launch.options.smoke = smoke;
  launch.sidecars.web_executable = KESTRUNE_STAND_IN_TEST_EXE;
  launch.sidecars.web_dir = base / "web";
  return launch;
}

// Polls the ready file every 10 ms for up to 15 s; gives nothing if no ready file path can be
// made, the spawn fails, the child exits first or time runs out.
std::optional<kestrune::OwnedService> start_owned_service(const Launch& launch) {
  auto ready_file = kestrune::new_ready_file_path(launch.options.private_state);
  if (!ready_file.ok()) return std::nullopt;
  auto child = kestrune::ChildProcess::spawn(
      {launch.sidecars.web_executable,
       kestrune::service_arguments(launch.options, launch.sidecars, ready_file.value()),
       launch.options.workspace});
  if (!child.ok()) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    auto ready = kestrune::read_ready_file(ready_file.value(), launch.options);
    if (ready.ok() && ready.value()) {
      return kestrune::OwnedService{std::move(*ready.value()), std::move(child.value())};
    }
    // Checked on each pass so a child that exits early ends the wait at once instead of after 15
    // s.
    auto exited = child.value().try_wait();
    if (exited.ok() && exited.value()) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

std::vector<std::string> logged_requests(const fs::path& log) {
  std::vector<std::string> requests;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    // Parsing without exceptions makes a malformed line a non-object, recorded as "unreadable: "
    // plus the line; missing keys become empty text.
    const auto entry = nlohmann::json::parse(line, nullptr, false);
    if (!entry.is_object()) {
      requests.push_back("unreadable: " + line);
      continue;
    }
    requests.push_back(entry.value("method", "") + " " + entry.value("path", ""));
  }
  return requests;
}

bool run_without_random_source(const std::function<void()>& body) {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  constexpr std::uint32_t kArch = 0;
#endif
  // On an architecture without a known audit value no filter is tried and body never runs.
  if (kArch == 0) return false;
  bool filtered = false;
  std::thread thread([&] {
    // Allows every call from a different architecture; otherwise loads the syscall number, fails
    // getrandom with EPERM and allows everything else.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    // Both apply to this thread only (no SECCOMP_FILTER_FLAG_TSYNC).
    filtered = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
               ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
    if (filtered) body();
  });
  thread.join();
  return filtered;
}

SupervisorRun::SupervisorRun(const Launch& launch, double scale, Recorder& recorder,
                             std::optional<std::string> sidecar_error) {
  auto [sender, receiver] = platform::channel<kestrune::SupervisorCommand>();
  sender_ = std::move(sender);
  receiver_ = std::move(receiver);
  // Set before the supervisor exists so the first connection report can read the anchor.
  recorder.private_state = launch.options.private_state;
  supervisor_.reset(new kestrune::Supervisor{
      launch.options,
      sidecar_error ? platform::Result<kestrune::SidecarPaths>(platform::fail(*sidecar_error))
                    : platform::Result<kestrune::SidecarPaths>(launch.sidecars),
      receiver_, quit_started_, recorder, kestrune::SupervisorTiming{scale}, &output_});
  thread_ = std::thread([this] {
    kestrune::run_service_supervisor(*supervisor_);
    {
      // done_ is set under the mutex so finished cannot miss it between its check and its wait.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
  });
}

bool SupervisorRun::finished(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return done_changed_.wait_for(lock, limit, [&] { return done_; });
}

SupervisorRun::~SupervisorRun() {
  // A zero limit only checks done_; quit is sent only to a supervisor still running, and the
  // thread is joined either way.
  if (!finished(std::chrono::milliseconds(0))) quit();
  thread_.join();
}

}  // namespace lifecycle_test
