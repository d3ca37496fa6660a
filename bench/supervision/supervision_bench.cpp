// The real program supervising the real stand-in service, started the way a
// user starts it, from an installation of its own in a temporary root (the
// stand-in's test variant installed as "kestrune-web" beside it, so that its
// request log can be turned on through the environment the program passes
// on). Each round runs, one after the other:
//
//  - the program (kestrune-desktop) starting its own service: the ready
//    file's appearance (its change time, which the rename into the watched
//    private-state directory sets) to the supervisor's status probe arriving
//    at the service (the request log's wall-clock "t_us"), and the service's
//    own start to its ready file;
//    idle CPU once connected: the CPU time of the program, of its service and
//    of the web engine's helpers over an idle stretch, as a share of one core;
//    then a close (WM_DELETE_WINDOW to the main window, the close preference
//    saying "quit") to the program's exit, with the hand-off on the way;
//  - the program attached to a service that already runs (started by this
//    bench, with the installation's page, so the program stays with it at
//    once): idle CPU with the two-second identity probe, and close to exit;
//  - kestrune-bench-connect, the program's setup with its real front end,
//    twice: with the service's ready file 4 to 4.1 s late, when the page has
//    loaded (the supervisor and the event alone), and cold (the page's own loading
//    usually the longer part): the ready file to the page showing
//    "connected". A service the program started is not navigated to; the
//    page learns of it through an event, which only a page script sees;
//  - the bare baseline: the stand-in started and driven by this program
//    alone: ready file to a first request of this program's own; its idle
//    CPU; the hand-off (shutdown, status polls every 10 ms, finish, standard
//    input closed) to its exit.
//
// This process is a child subreaper: whatever a run leaves behind (a web
// engine helper, a service) becomes its child, is counted as left, killed and
// reaped, so nothing outlives the bench.
//
// Usage: kestrune-bench-supervision [-n RUNS] [--idle-seconds S]
// Needs a DISPLAY (bench/supervision/supervision.sh provides one). Prints one
// JSON line per run and a summary; exits 1 only when a run could not be measured.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using Json = nlohmann::json;

extern "C" char** environ;

namespace {

constexpr const char* kReadyPrefix = "web-ready-desktop-";
constexpr const char* kProject = "first-trune";
// Long enough for the page to load and boot before the service is ready; by
// then the supervisor polls every 100 ms. A random part of up to one poll
// period is added per run, so that the ready file falls anywhere between two
// polls instead of at the same place each time (the service and the
// supervisor start their clocks together).
constexpr int kSettledPageDelayMs = 4000;
constexpr int kLatePollPeriodMs = 100;
// How long the web engine's helpers may take to follow the program out.
constexpr double kLeftoverGraceMs = 2000;
constexpr const char* kStatusPath = "/api/v1/service";

std::int64_t wall_us() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The clock of the processes' start times in /proc (time since boot).
double boot_ms() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

double steady_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "kestrune-bench-supervision: %s\n", message.c_str());
  std::exit(1);
}

// ---------------------------------------------------------------------------
// Processes

struct ProcStat {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';
  std::string comm;
  std::uint64_t ticks = 0;  // utime + stime
  std::uint64_t start_ticks = 0;  // since boot
};

std::optional<ProcStat> parse_stat(const std::string& text, pid_t pid) {
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 > text.size()) {
    return std::nullopt;
  }
  ProcStat stat;
  stat.pid = pid;
  stat.comm = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
  // Fields from the state on: state(0) ppid(1) ... utime(11) stime(12) ... starttime(19).
  if (fields.size() < 20) return std::nullopt;
  stat.state = fields[0].empty() ? '?' : fields[0][0];
  stat.ppid = static_cast<pid_t>(std::stol(fields[1]));
  stat.ticks = std::stoull(fields[11]) + std::stoull(fields[12]);
  stat.start_ticks = std::stoull(fields[19]);
  return stat;
}

std::optional<ProcStat> proc_stat(pid_t pid) {
  return parse_stat(read_file("/proc/" + std::to_string(pid) + "/stat"), pid);
}

std::vector<ProcStat> all_processes() {
  std::vector<ProcStat> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto stat = proc_stat(static_cast<pid_t>(std::stol(name)))) found.push_back(*stat);
  }
  return found;
}

// The process and all its descendants, the process first.
std::vector<ProcStat> process_tree(pid_t root) {
  const auto all = all_processes();
  std::vector<ProcStat> tree;
  std::set<pid_t> members{root};
  for (const auto& stat : all) {
    if (stat.pid == root) tree.insert(tree.begin(), stat);
  }
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& stat : all) {
      if (!members.count(stat.pid) && members.count(stat.ppid)) {
        members.insert(stat.pid);
        tree.push_back(stat);
        grew = true;
      }
    }
  }
  return tree;
}

fs::path exe_of(pid_t pid) {
  std::error_code error;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
}

// The CPU time of a whole process (all its threads) in nanoseconds, from the
// kernel's per-process CPU clock: exact, unlike the 10 ms ticks of /proc.
std::optional<std::int64_t> cpu_ns(pid_t pid) {
  clockid_t clock = 0;
  timespec used{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &used) != 0) return std::nullopt;
  return static_cast<std::int64_t>(used.tv_sec) * 1000000000 + used.tv_nsec;
}

// A descriptor for any process (not only a child) that becomes readable when
// it ends; -1 when it is already gone.
int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Waits for the child's end through a process descriptor; the exit status, or
// nothing when the limit passes (the child is then killed and reaped).
std::optional<int> wait_child(pid_t pid, double limit_ms, double* ended_ms) {
  const int pidfd = open_pidfd(pid);
  const double deadline = steady_ms() + limit_ms;
  int status = 0;
  for (;;) {
    const double left = deadline - steady_ms();
    if (left <= 0) break;
    if (pidfd >= 0) {
      pollfd entry{pidfd, POLLIN, 0};
      if (poll(&entry, 1, static_cast<int>(left) + 1) > 0) {
        if (ended_ms) *ended_ms = steady_ms();
        waitpid(pid, &status, 0);
        close(pidfd);
        return status;
      }
    } else {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        if (ended_ms) *ended_ms = steady_ms();
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (pidfd >= 0) close(pidfd);
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return std::nullopt;
}

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status); }

// The processes a run left behind. Every orphan of the run has become this
// process's child (it is a subreaper) and none of its own children runs any
// more when this is called: what is still alive after the grace time is left
// behind; it is named, killed and reaped, and so is every ended one.
Json settle_leftovers(double grace_ms) {
  const pid_t self = getpid();
  const double deadline = steady_ms() + grace_ms;
  for (;;) {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    std::vector<ProcStat> alive;
    for (const auto& stat : all_processes()) {
      if (stat.ppid == self && stat.state != 'Z') alive.push_back(stat);
    }
    if (alive.empty()) return Json::array();
    if (steady_ms() >= deadline) {
      Json names = Json::array();
      for (const auto& stat : alive) {
        names.push_back(stat.comm);
        kill(stat.pid, SIGKILL);
      }
      for (const auto& stat : alive) wait_child(stat.pid, 5000, nullptr);
      return names;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The program's child running `exe`, looked for until the limit.
std::optional<ProcStat> child_running(pid_t parent, const fs::path& exe, double limit_ms) {
  const double deadline = steady_ms() + limit_ms;
  do {
    for (const auto& stat : all_processes()) {
      if (stat.ppid == parent && stat.state != 'Z' && exe_of(stat.pid) == exe) return stat;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (steady_ms() < deadline);
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Files

// When a file renamed into place appeared: the change time the rename gave
// it, unless that lies after `seen_us`, the moment its event was read. On a
// loaded machine this process may read the event late, later even than the
// program's reaction to the file; the kernel's time stamp is not late (a
// kernel with coarse time stamps puts it at most one tick early).
std::int64_t appeared_us(const fs::path& path, std::int64_t seen_us) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return seen_us;
  const std::int64_t changed =
      static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000 + info.st_ctim.tv_nsec / 1000;
  return changed > 0 && changed <= seen_us ? changed : seen_us;
}

struct ReadySeen {
  fs::path path;
  std::int64_t wall_us = 0;
  double boot_ms = 0;
};

// Watches a directory for a ready file renamed into place.
class ReadyWatch {
 public:
  explicit ReadyWatch(const fs::path& dir) : dir_(dir) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 || inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
      die("cannot watch " + dir.string());
    }
  }
  ~ReadyWatch() { close(fd_); }
  ReadyWatch(const ReadyWatch&) = delete;
  ReadyWatch& operator=(const ReadyWatch&) = delete;

  // The ready file and when it was seen, or nothing at the limit.
  std::optional<ReadySeen> wait(double limit_ms) {
    const double deadline = steady_ms() + limit_ms;
    alignas(inotify_event) char buffer[8192];
    while (steady_ms() < deadline) {
      pollfd entry{fd_, POLLIN, 0};
      if (poll(&entry, 1, 50) <= 0) continue;
      const std::int64_t seen_wall = wall_us();
      const double seen_boot = boot_ms();
      const ssize_t length = read(fd_, buffer, sizeof buffer);
      for (ssize_t offset = 0; offset < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->len == 0) continue;
        const std::string name = event->name;
        if (name.rfind(kReadyPrefix, 0) == 0 && name.size() > 5 &&
            name.compare(name.size() - 5, 5, ".json") == 0) {
          const std::int64_t appeared = appeared_us(dir_ / name, seen_wall);
          return ReadySeen{dir_ / name, appeared,
                           seen_boot - static_cast<double>(seen_wall - appeared) / 1000.0};
        }
      }
    }
    return std::nullopt;
  }

 private:
  fs::path dir_;
  int fd_ = -1;
};

struct LoggedRequest {
  std::int64_t t_us = 0;
  std::string method;
  std::string path;
};

std::vector<LoggedRequest> request_log(const fs::path& path) {
  std::vector<LoggedRequest> requests;
  std::istringstream lines(read_file(path));
  std::string line;
  while (std::getline(lines, line)) {
    const Json entry = Json::parse(line, nullptr, false);
    if (!entry.is_object()) continue;
    requests.push_back(LoggedRequest{entry.value("t_us", std::int64_t{0}), entry.value("method", ""),
                                     entry.value("path", "")});
  }
  return requests;
}

// The first request of that method and path at or after `after`, polled every
// millisecond until the limit.
std::optional<LoggedRequest> wait_request(const fs::path& log, const std::string& method,
                                          const std::string& path, std::int64_t after,
                                          double limit_ms) {
  const double deadline = steady_ms() + limit_ms;
  while (steady_ms() < deadline) {
    for (const auto& request : request_log(log)) {
      if (request.method == method && request.path == path && request.t_us >= after) return request;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

// Requests in [from, to), of that method and path when they are given.
int count_requests(const fs::path& log, std::int64_t from, std::int64_t to, const std::string& method = "",
                   const std::string& path = "") {
  int count = 0;
  for (const auto& request : request_log(log)) {
    if ((method.empty() || request.method == method) && (path.empty() || request.path == path) &&
        request.t_us >= from && request.t_us < to) {
      ++count;
    }
  }
  return count;
}

// ---------------------------------------------------------------------------
// HTTP over loopback, one request per connection

struct Answer {
  int status = 0;
  std::string body;
};

std::optional<Answer> http(int port, const std::string& method, const std::string& target,
                           const std::string& token, const std::string& body = "") {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return std::nullopt;
  }
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
  if (method == "POST") {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return std::nullopt;
  }
  std::string received;
  char buffer[4096];
  const double deadline = steady_ms() + 5000;
  while (steady_ms() < deadline) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  if (received.size() < 12 || received.rfind("HTTP/1.1 ", 0) != 0) return std::nullopt;
  Answer answer;
  answer.status = std::atoi(received.c_str() + 9);
  const auto end = received.find("\r\n\r\n");
  if (end != std::string::npos) answer.body = received.substr(end + 4);
  return answer;
}

// ---------------------------------------------------------------------------
// X11: the close of the main window

// Every window of the tree below `window` whose _NET_WM_PID is the pid.
void windows_of(Display* display, Window window, unsigned long pid, Atom pid_atom,
                std::vector<Window>& found) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) == Success &&
      data != nullptr) {
    if (format == 32 && count == 1 && *reinterpret_cast<unsigned long*>(data) == pid) {
      found.push_back(window);
    }
    XFree(data);
  }
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int child_count = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &child_count) != 0) {
    for (unsigned int i = 0; i < child_count; ++i) {
      windows_of(display, children[i], pid, pid_atom, found);
    }
    if (children != nullptr) XFree(children);
  }
}

// Sends WM_DELETE_WINDOW to the program's largest viewable window; false when
// it has none.
bool send_close(pid_t pid) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  std::vector<Window> found;
  windows_of(display, DefaultRootWindow(display), static_cast<unsigned long>(pid), pid_atom, found);
  Window target = 0;
  long best = -1;
  for (Window window : found) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0) continue;
    if (attributes.map_state != IsViewable) continue;
    const long area = static_cast<long>(attributes.width) * attributes.height;
    if (area > best) {
      best = area;
      target = window;
    }
  }
  if (target != 0) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = target;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(delete_window);
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, target, False, NoEventMask, &event);
    XFlush(display);
  }
  XCloseDisplay(display);
  return target != 0;
}

// ---------------------------------------------------------------------------
// Runs

struct Paths {
  fs::path root;  // the bench's temporary root
  fs::path install;  // kestrune-desktop, kestrune-web, kestrune-bridge, web/
  fs::path web_test;  // the stand-in's test variant as built
};

std::vector<std::string> environment_with(const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto eq = text.find('=');
    if (eq != std::string::npos && text.rfind("KESTRUNE_WEB_TEST_", 0) != 0) {
      env[text.substr(0, eq)] = text.substr(eq + 1);
    }
  }
  for (const auto& [key, value] : overrides) env[key] = value;
  std::vector<std::string> result;
  for (const auto& [key, value] : env) result.push_back(key + "=" + value);
  return result;
}

// Spawns with standard output and error to files; `stdin_fd` < 0 means /dev/null.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const fs::path& out, const fs::path& err, int stdin_fd, const fs::path& cwd,
            int close_in_child = -1) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = stdin_fd >= 0 ? stdin_fd : open("/dev/null", O_RDONLY);
    const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, STDIN_FILENO);
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    if (close_in_child >= 0) close(close_in_child);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  return pid;
}

double share_of_core(std::int64_t ns, double seconds) {
  return 100.0 * static_cast<double>(ns) / 1e9 / seconds;
}

double ticks_to_share(std::uint64_t ticks, double seconds) {
  return 100.0 * static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
}

struct CpuShares {
  double ui = 0;  // percent of one core
  double service = 0;
  double helpers = 0;  // everything else below the program (the web engine's processes)
  int helper_count = 0;
  std::string ui_threads;  // the UI process's busiest threads, "name pct" each (10 ms ticks)
};

std::map<pid_t, ProcStat> threads_of(pid_t pid) {
  std::map<pid_t, ProcStat> threads;
  std::error_code error;
  const fs::path dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    if (auto stat = parse_stat(read_file(entry.path() / "stat"), tid)) threads[tid] = *stat;
  }
  return threads;
}

// CPU of the tree over `seconds`; processes present at both samples count.
CpuShares idle_cpu(pid_t root, const fs::path& service_exe, double seconds) {
  std::map<pid_t, std::int64_t> before;
  for (const auto& stat : process_tree(root)) {
    if (auto used = cpu_ns(stat.pid)) before[stat.pid] = *used;
  }
  const auto threads_before = threads_of(root);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  CpuShares shares;
  for (const auto& stat : process_tree(root)) {
    const auto found = before.find(stat.pid);
    const auto used = cpu_ns(stat.pid);
    if (found == before.end() || !used) continue;
    const double share = share_of_core(*used - found->second, seconds);
    if (stat.pid == root) {
      shares.ui = share;
    } else if (exe_of(stat.pid) == service_exe) {
      shares.service += share;
    } else {
      shares.helpers += share;
      ++shares.helper_count;
    }
  }
  std::vector<std::pair<double, std::string>> busy;
  for (const auto& [tid, stat] : threads_of(root)) {
    const auto found = threads_before.find(tid);
    if (found == threads_before.end() || stat.ticks == found->second.ticks) continue;
    busy.emplace_back(ticks_to_share(stat.ticks - found->second.ticks, seconds), stat.comm);
  }
  std::sort(busy.rbegin(), busy.rend());
  for (std::size_t i = 0; i < busy.size() && i < 4; ++i) {
    char text[96];
    std::snprintf(text, sizeof text, "%s%s %.2f", i ? ", " : "", busy[i].second.c_str(), busy[i].first);
    shares.ui_threads += text;
  }
  return shares;
}

void put_cpu(Json& result, const CpuShares& cpu) {
  result["idleCpuUiPercent"] = cpu.ui;
  result["idleCpuServicePercent"] = cpu.service;
  result["idleCpuHelpersPercent"] = cpu.helpers;
  result["helperProcesses"] = cpu.helper_count;
  result["idleUiThreads"] = cpu.ui_threads;
}

// A program run's directory: the data home with the private-state directory
// the program derives from it, and a close preference that quits at once
// instead of asking the page.
struct ProgramDirs {
  fs::path dir;
  fs::path data;  // XDG_DATA_HOME
  fs::path state;  // <data>/Kestrune/state/<project>
  fs::path log;  // the stand-in's request log
};

ProgramDirs program_dirs(const Paths& paths, const std::string& name) {
  ProgramDirs dirs;
  dirs.dir = paths.root / name;
  dirs.data = dirs.dir / "data";
  dirs.state = dirs.data / "Kestrune" / "state" / kProject;
  dirs.log = dirs.dir / "requests.jsonl";
  fs::create_directories(dirs.dir / "tmp");
  fs::create_directories(dirs.dir / "home");
  fs::create_directories(dirs.state);
  for (fs::path p = dirs.state; p != dirs.dir; p = p.parent_path()) chmod(p.c_str(), 0700);
  write_file(dirs.state / "desktop-close-behavior.json", "{\"behavior\":\"quit\"}");
  return dirs;
}

std::vector<std::string> program_environment(const ProgramDirs& dirs,
                                             std::map<std::string, std::string> more = {}) {
  more["TMPDIR"] = (dirs.dir / "tmp").string();
  more["HOME"] = (dirs.dir / "home").string();
  more["XDG_DATA_HOME"] = dirs.data.string();
  more["NO_AT_BRIDGE"] = "1";
  more["GSETTINGS_BACKEND"] = "memory";
  more["KESTRUNE_WEB_TEST_REQUEST_LOG"] = dirs.log.string();
  return environment_with(more);
}

// The times from a close (steady clock) to the ends of the program and of its
// service, and the program's exit status; nothing when the program outlived
// the limit (it is then killed).
struct CloseOutcome {
  std::optional<int> status;
  double program_ms = -1;
  double service_ms = -1;
};

CloseOutcome close_and_wait(pid_t program, std::optional<pid_t> service, double limit_ms) {
  CloseOutcome outcome;
  const int program_fd = open_pidfd(program);
  const int service_fd = service ? open_pidfd(*service) : -1;
  const double close_at = steady_ms();
  if (!send_close(program)) {
    if (program_fd >= 0) close(program_fd);
    if (service_fd >= 0) close(service_fd);
    return outcome;
  }
  const double deadline = close_at + limit_ms;
  bool service_open = service_fd >= 0;
  while (program_fd >= 0 && steady_ms() < deadline) {
    pollfd entries[2] = {{program_fd, POLLIN, 0}, {service_fd, POLLIN, 0}};
    const int left = static_cast<int>(deadline - steady_ms()) + 1;
    if (poll(entries, service_open ? 2 : 1, left) <= 0) continue;
    const double now = steady_ms();
    if (service_open && entries[1].revents != 0) {
      outcome.service_ms = now - close_at;
      service_open = false;
    }
    if (entries[0].revents != 0) {
      outcome.program_ms = now - close_at;
      int status = 0;
      waitpid(program, &status, 0);
      outcome.status = status;
      break;
    }
  }
  if (program_fd >= 0) close(program_fd);
  if (service_fd >= 0) close(service_fd);
  if (!outcome.status) {
    kill(program, SIGKILL);
    waitpid(program, nullptr, 0);
  }
  return outcome;
}

Json program_run(const Paths& paths, int index, double idle_seconds, bool* failed) {
  const ProgramDirs dirs = program_dirs(paths, "program-" + std::to_string(index));
  const fs::path service_exe = paths.install / "kestrune-web";
  ReadyWatch watch(dirs.state);
  const double started = steady_ms();
  const pid_t pid = spawn({(paths.install / "kestrune-desktop").string()}, program_environment(dirs),
                          dirs.dir / "stdout", dirs.dir / "stderr", -1, dirs.dir);
  Json result{{"kind", "program"}, {"run", index}};
  auto fail = [&](const std::string& why) {
    result["error"] = why;
    *failed = true;
    kill(pid, SIGKILL);
    wait_child(pid, 5000, nullptr);
    result["processesLeft"] = settle_leftovers(0);
    std::fprintf(stderr, "%s\n", read_file(dirs.dir / "stderr").c_str());
    return result;
  };

  const auto ready = watch.wait(30000);
  if (!ready) return fail("no ready file within 30 s");
  result["startToReadyMs"] = steady_ms() - started;
  const auto service = child_running(pid, service_exe, 1000);
  if (!service) return fail("no service process under the program");
  const double service_started_ms =
      static_cast<double>(service->start_ticks) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  result["serviceStartToReadyMs"] = ready->boot_ms - service_started_ms;
  const auto probe = wait_request(dirs.log, "GET", kStatusPath, ready->wall_us, 10000);
  if (!probe) return fail("no status probe within 10 s of the ready file");
  result["readyToStatusProbeMs"] = static_cast<double>(probe->t_us - ready->wall_us) / 1000.0;

  // Let the page finish loading, then measure an idle stretch.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::int64_t idle_from = wall_us();
  put_cpu(result, idle_cpu(pid, service_exe, idle_seconds));
  result["requestsWhileIdle"] = count_requests(dirs.log, idle_from, wall_us());

  const std::int64_t close_wall = wall_us();
  const CloseOutcome closed = close_and_wait(pid, service->pid, 30000);
  if (closed.program_ms < 0 && !closed.status) {
    return fail("no viewable window to close, or no exit within 30 s of the close");
  }
  result["closeToExitMs"] = closed.program_ms;
  if (closed.service_ms >= 0) result["closeToServiceExitMs"] = closed.service_ms;
  result["exitCode"] = exit_code(*closed.status);
  int polls = 0;
  for (const auto& request : request_log(dirs.log)) {
    if (request.t_us < close_wall) continue;
    const double at = static_cast<double>(request.t_us - close_wall) / 1000.0;
    if (request.method == "POST" && request.path == "/api/v1/service/shutdown" &&
        !result.contains("closeToShutdownRequestMs")) {
      result["closeToShutdownRequestMs"] = at;
    } else if (request.method == "POST" && request.path.find("/finish") != std::string::npos &&
               !result.contains("closeToFinishRequestMs")) {
      result["closeToFinishRequestMs"] = at;
    } else if (request.method == "GET" && request.path == kStatusPath) {
      ++polls;
    }
  }
  result["handOffStatusPolls"] = polls;
  result["exitRecordWritten"] = fs::exists(dirs.state / "desktop-last-exit.json");
  result["processesLeft"] = settle_leftovers(kLeftoverGraceMs);
  return result;
}

// The program attached to a service this bench started first in the
// program's own private-state directory, serving the installation's page, so
// that the program stays with it without asking.
Json attached_run(const Paths& paths, int index, double idle_seconds, bool* failed) {
  const ProgramDirs dirs = program_dirs(paths, "attached-" + std::to_string(index));
  const fs::path root = dirs.data / "Kestrune";
  fs::create_directories(root / "workspaces" / kProject);
  const fs::path workspace = fs::canonical(root / "workspaces" / kProject);
  const fs::path ready_file =
      dirs.state / (std::string(kReadyPrefix) + "00112233445566778899aabbccddeeff.json");
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) die("pipe");
  ReadyWatch watch(dirs.state);
  const pid_t service =
      spawn({paths.web_test.string(), "--workspace", workspace.string(), "--private-state",
             fs::canonical(dirs.state).string(), "--project", kProject, "--web-dir",
             (paths.install / "web").string(), "--port", "0", "--ready-file", ready_file.string(),
             "--parent-stdin", "--agent-config-root", (root / "agent-config").string()},
            environment_with({{"KESTRUNE_WEB_TEST_REQUEST_LOG", dirs.log.string()}}),
            dirs.dir / "service-stdout", dirs.dir / "service-stderr", pipe_fds[0], workspace,
            pipe_fds[1]);
  close(pipe_fds[0]);
  Json result{{"kind", "attached"}, {"run", index}};
  pid_t program = -1;
  auto stop_service = [&] {
    if (pipe_fds[1] >= 0) close(pipe_fds[1]);
    pipe_fds[1] = -1;
    return wait_child(service, 15000, nullptr);
  };
  auto fail = [&](const std::string& why) {
    result["error"] = why;
    *failed = true;
    if (program > 0) {
      kill(program, SIGKILL);
      wait_child(program, 5000, nullptr);
      std::fprintf(stderr, "%s\n", read_file(dirs.dir / "stderr").c_str());
    }
    stop_service();
    result["processesLeft"] = settle_leftovers(0);
    return result;
  };
  if (!watch.wait(15000)) return fail("the existing service wrote no ready file");

  const std::int64_t program_started = wall_us();
  program = spawn({(paths.install / "kestrune-desktop").string()}, program_environment(dirs),
                  dirs.dir / "stdout", dirs.dir / "stderr", -1, dirs.dir);
  if (!wait_request(dirs.log, "GET", kStatusPath, program_started, 15000)) {
    return fail("the program never asked the existing service");
  }
  // Past the page's loading, the build check and the first identity probe.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  if (child_running(program, paths.install / "kestrune-web", 0)) {
    return fail("the program started a service of its own");
  }
  const std::int64_t idle_from = wall_us();
  put_cpu(result, idle_cpu(program, paths.install / "kestrune-web", idle_seconds));
  result["requestsWhileIdle"] = count_requests(dirs.log, idle_from, wall_us());

  const std::int64_t close_wall = wall_us();
  const CloseOutcome closed = close_and_wait(program, std::nullopt, 30000);
  if (!closed.status) return fail("no viewable window to close, or no exit within 30 s of the close");
  result["closeToExitMs"] = closed.program_ms;
  result["exitCode"] = exit_code(*closed.status);
  int status = 0;
  result["serviceLeftRunning"] = waitpid(service, &status, WNOHANG) == 0;
  result["shutdownRequested"] =
      count_requests(dirs.log, close_wall, wall_us() + 1, "POST", "/api/v1/service/shutdown") > 0;
  const auto ended = stop_service();
  result["serviceExitCode"] = ended ? exit_code(*ended) : -999;
  result["processesLeft"] = settle_leftovers(kLeftoverGraceMs);
  return result;
}

// The program's setup with its real front end (kestrune-bench-connect, run
// from the installation): from the ready file to the page showing the
// connection, and the supervisor's status probe in between.
// With `ready_delay_ms` the service writes its ready file only that long
// after it listens, so that the page has loaded and settled by then: the
// figure is then the supervisor's and the event's alone. Without it, a cold
// start, the page's own loading is usually the longer part.
Json connect_run(const Paths& paths, int index, int ready_delay_ms, bool* failed) {
  const ProgramDirs dirs =
      program_dirs(paths, "connect-" + std::to_string(index) + "-" + std::to_string(ready_delay_ms));
  const pid_t pid = spawn({(paths.install / "kestrune-bench-connect").string()},
                          program_environment(dirs, {{"KESTRUNE_WEB_TEST_READY_DELAY_MS",
                                                      std::to_string(ready_delay_ms)}}),
                          dirs.dir / "stdout", dirs.dir / "stderr", -1, dirs.dir);
  Json result{{"kind", "connect"}, {"run", index}, {"readyDelayMs", ready_delay_ms}};
  const auto status = wait_child(pid, 60000, nullptr);
  result["processesLeft"] = settle_leftovers(kLeftoverGraceMs);
  const Json line = Json::parse(read_file(dirs.dir / "stdout"), nullptr, false);
  if (!status || !line.is_object() || !line.contains("readyToPageConnectedMs")) {
    result["error"] = line.is_object() && line.contains("error") ? line["error"] : Json("no result");
    *failed = true;
    std::fprintf(stderr, "%s\n", read_file(dirs.dir / "stderr").c_str());
    return result;
  }
  result["exitCode"] = exit_code(*status);
  result["readyToPageConnectedMs"] = line["readyToPageConnectedMs"];
  const std::int64_t ready_us = line.value("readyWallUs", std::int64_t{0});
  const double connected_ms = line.value("connectedWallMs", 0.0);
  for (const auto& request : request_log(dirs.log)) {
    if (request.method == "GET" && request.path == kStatusPath && request.t_us >= ready_us) {
      result["readyToStatusProbeMs"] = static_cast<double>(request.t_us - ready_us) / 1000.0;
      result["statusProbeToPageConnectedMs"] = connected_ms - static_cast<double>(request.t_us) / 1000.0;
      break;
    }
  }
  return result;
}

// The stand-in alone, driven by this program: the floor under the figures above.
Json baseline_run(const Paths& paths, int index, double idle_seconds, bool* failed) {
  const fs::path dir = paths.root / ("baseline-" + std::to_string(index));
  for (const char* sub : {"workspace", "state", "agent-config"}) fs::create_directories(dir / sub);
  chmod((dir / "state").c_str(), 0700);
  const fs::path log = dir / "requests.jsonl";
  const fs::path ready_file = dir / "state" / (std::string(kReadyPrefix) + "0123456789abcdef0123456789abcdef.json");
  ReadyWatch watch(dir / "state");
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) die("pipe");
  const pid_t pid = spawn({paths.web_test.string(), "--workspace", (dir / "workspace").string(),
                           "--private-state", (dir / "state").string(), "--project", kProject,
                           "--web-dir", (paths.install / "web").string(), "--port", "0", "--ready-file",
                           ready_file.string(), "--parent-stdin", "--agent-config-root",
                           (dir / "agent-config").string()},
                          environment_with({{"KESTRUNE_WEB_TEST_REQUEST_LOG", log.string()}}),
                          dir / "stdout", dir / "stderr", pipe_fds[0], dir / "workspace", pipe_fds[1]);
  close(pipe_fds[0]);
  Json result{{"kind", "baseline"}, {"run", index}};
  auto close_stdin = [&] {
    if (pipe_fds[1] >= 0) close(pipe_fds[1]);
    pipe_fds[1] = -1;
  };
  auto fail = [&](const std::string& why) {
    result["error"] = why;
    *failed = true;
    close_stdin();
    kill(pid, SIGKILL);
    wait_child(pid, 5000, nullptr);
    result["processesLeft"] = settle_leftovers(0);
    return result;
  };
  const auto ready = watch.wait(15000);
  if (!ready) return fail("no ready file");
  const Json record = Json::parse(read_file(ready->path), nullptr, false);
  const std::string url = record.is_object() ? record.value("url", "") : "";
  const auto colon = url.rfind(':');
  const auto hash = url.find("/#token=");
  if (colon == std::string::npos || hash == std::string::npos) return fail("unreadable ready file");
  const int port = std::atoi(url.c_str() + colon + 1);
  const std::string token = url.substr(hash + 8);
  const auto page = http(port, "GET", "/", "");
  if (!page || page->status != 200) return fail("GET / failed");
  if (const auto first = wait_request(log, "GET", "/", ready->wall_us, 1000)) {
    result["readyToFirstRequestMs"] = static_cast<double>(first->t_us - ready->wall_us) / 1000.0;
  }

  std::this_thread::sleep_for(std::chrono::seconds(2));
  const CpuShares cpu = idle_cpu(pid, paths.web_test, idle_seconds);
  result["idleCpuServicePercent"] = cpu.ui;

  const double begin = steady_ms();
  const auto status = http(port, "GET", kStatusPath, token);
  if (!status || status->status != 200) return fail("status failed");
  const Json service = Json::parse(status->body, nullptr, false);
  Json request{{"command_id", "bench-close"},
               {"expected_version", service.value("version", "")},
               {"project_ids", Json::array({kProject})},
               {"service_id", service.value("service_id", "")}};
  const auto accepted = http(port, "POST", "/api/v1/service/shutdown", token, request.dump());
  if (!accepted || accepted->status != 202) return fail("shutdown refused");
  for (;;) {
    const auto polled = http(port, "GET", kStatusPath, token);
    if (!polled) return fail("status failed during the hand-off");
    if (Json::parse(polled->body, nullptr, false).value("phase", "") == "ready_to_exit") break;
    if (steady_ms() - begin > 5000) return fail("no ready_to_exit within 5 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Json finish{{"acknowledge_unconfirmed", false}, {"service_id", service.value("service_id", "")}};
  http(port, "POST", "/api/v1/service/shutdown/bench-close/finish", token, finish.dump());
  close_stdin();
  double ended_at = 0;
  const auto exit_status = wait_child(pid, 15000, &ended_at);
  if (!exit_status) return fail("the stand-in did not end");
  result["handOffToExitMs"] = ended_at - begin;
  result["exitCode"] = exit_code(*exit_status);
  result["processesLeft"] = settle_leftovers(kLeftoverGraceMs);
  return result;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string figure(std::vector<double> values, const char* format) {
  if (values.empty()) return "-";
  std::sort(values.begin(), values.end());
  char text[128];
  char median_text[32];
  char low[32];
  char high[32];
  std::snprintf(median_text, sizeof median_text, format, median(values));
  std::snprintf(low, sizeof low, format, values.front());
  std::snprintf(high, sizeof high, format, values.back());
  std::snprintf(text, sizeof text, "%10s  (%s .. %s)", median_text, low, high);
  return text;
}

std::vector<double> field(const std::vector<Json>& runs, const char* name) {
  std::vector<double> values;
  for (const auto& run : runs) {
    if (run.contains(name) && run[name].is_number()) values.push_back(run[name].get<double>());
  }
  return values;
}

void row(const char* label, const std::vector<Json>& runs, const char* name, const char* format,
         const char* target = "", double limit = -1) {
  const auto values = field(runs, name);
  const char* met = limit < 0 || values.empty() ? "-" : (median(values) < limit ? "yes" : "NO");
  std::printf("  %-44s %-34s %-8s %s\n", label, figure(values, format).c_str(), target, met);
}

void ratio(const char* label, const std::vector<Json>& runs, const char* name,
           const std::vector<Json>& bare_runs, const char* bare_name) {
  const auto values = field(runs, name);
  const auto bare = field(bare_runs, bare_name);
  if (values.empty() || bare.empty() || median(bare) <= 0) {
    std::printf("  %-44s %10s\n", label, "-");
    return;
  }
  std::printf("  %-44s %10.2f  (%.2f / %.2f)\n", label, median(values) / median(bare), median(values),
              median(bare));
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  double idle_seconds = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-n" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (arg == "--idle-seconds" && i + 1 < argc) {
      idle_seconds = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: kestrune-bench-supervision [-n RUNS] [--idle-seconds S]\n");
      return 2;
    }
  }
  if (runs < 1 || !(idle_seconds > 0) || idle_seconds > 600) die("RUNS must be positive and S in (0, 600]");
  // No session bus for the programs it starts, whatever the session names:
  // the program's tray would go to the desktop's panel, and without a bus
  // GTK and WebKit would try to start one.
  setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  if (std::getenv("DISPLAY") == nullptr) die("needs a DISPLAY (run it through bench/supervision/supervision.sh)");
  // Orphans of the runs (a helper or service left behind) become children of
  // this process, so that they can be counted and ended.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) die("cannot become a child subreaper");

  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrune-supervision-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) die("cannot create a temporary directory");
  Paths paths;
  paths.root = pattern;
  paths.install = paths.root / "install";
  paths.web_test = KESTRUNE_BENCH_WEB_TEST_EXE;
  const fs::path app = KESTRUNE_BENCH_APP_DIR;
  fs::create_directories(paths.install);
  fs::copy_file(app / "kestrune-desktop", paths.install / "kestrune-desktop");
  fs::copy_file(paths.web_test, paths.install / "kestrune-web");
  fs::copy_file(app / "kestrune-bridge", paths.install / "kestrune-bridge");
  fs::copy(app / "web", paths.install / "web", fs::copy_options::recursive);
  fs::copy_file(KESTRUNE_BENCH_CONNECT_EXE, paths.install / "kestrune-bench-connect");

  std::vector<Json> program_runs;
  std::vector<Json> attached_runs;
  std::vector<Json> connect_runs;
  std::vector<Json> cold_runs;
  std::vector<Json> baseline_runs;
  bool failed = false;
  std::printf("Supervision: %d rounds of the program, the program attached, its setup with the page "
              "and the bare stand-in (%ld cores, idle stretch %.0f s)\n",
              runs, sysconf(_SC_NPROCESSORS_ONLN), idle_seconds);
  auto report = [](std::vector<Json>& into, Json run) {
    std::printf("  %s\n", run.dump().c_str());
    std::fflush(stdout);
    into.push_back(std::move(run));
  };
  std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> late_part(0, kLatePollPeriodMs - 1);
  for (int i = 1; i <= runs; ++i) {
    report(program_runs, program_run(paths, i, idle_seconds, &failed));
    report(attached_runs, attached_run(paths, i, idle_seconds, &failed));
    report(connect_runs, connect_run(paths, i, kSettledPageDelayMs + late_part(random), &failed));
    report(cold_runs, connect_run(paths, i, 0, &failed));
    report(baseline_runs, baseline_run(paths, i, idle_seconds, &failed));
  }

  std::printf("\nMedians (range) over %d runs                      median      (min .. max)      target   met\n",
              runs);
  std::printf("The program with its own service\n");
  row("start to ready file (ms)", program_runs, "startToReadyMs", "%.1f");
  row("service start to ready file (ms, 10 ms steps)", program_runs, "serviceStartToReadyMs", "%.0f");
  row("ready file to status probe (ms)", program_runs, "readyToStatusProbeMs", "%.1f");
  row("idle CPU, UI process (% of a core)", program_runs, "idleCpuUiPercent", "%.3f", "< 1", 1);
  row("idle CPU, service (% of a core)", program_runs, "idleCpuServicePercent", "%.3f");
  row("idle CPU, web engine helpers (%)", program_runs, "idleCpuHelpersPercent", "%.3f");
  row("requests to the service while idle", program_runs, "requestsWhileIdle", "%.0f");
  row("close to shutdown request (ms)", program_runs, "closeToShutdownRequestMs", "%.1f");
  row("close to finish request (ms)", program_runs, "closeToFinishRequestMs", "%.1f");
  row("close to service exit (ms)", program_runs, "closeToServiceExitMs", "%.1f");
  row("close to program exit (ms)", program_runs, "closeToExitMs", "%.1f", "< 400", 400);
  std::printf("The program attached to a service that already runs\n");
  row("idle CPU, UI process (% of a core)", attached_runs, "idleCpuUiPercent", "%.3f", "< 1", 1);
  row("idle CPU, web engine helpers (%)", attached_runs, "idleCpuHelpersPercent", "%.3f");
  row("identity probes while idle", attached_runs, "requestsWhileIdle", "%.0f");
  row("close to program exit (ms)", attached_runs, "closeToExitMs", "%.1f");
  std::printf("The program's setup with its front end (kestrune-bench-connect), page loaded, service\n"
              "ready 4 to 4.1 s after its start (the supervisor polls every 100 ms by then)\n");
  row("ready file to status probe (ms)", connect_runs, "readyToStatusProbeMs", "%.1f");
  row("status probe to page connected (ms)", connect_runs, "statusProbeToPageConnectedMs", "%.1f");
  row("ready file to page connected (ms)", connect_runs, "readyToPageConnectedMs", "%.1f");
  // The program's own first-interval connection: its supervisor's probe
  // after the ready file plus the event's way to a loaded page, round by round.
  std::vector<Json> composed;
  for (std::size_t i = 0; i < program_runs.size() && i < connect_runs.size(); ++i) {
    const Json& program = program_runs[i];
    const Json& connect = connect_runs[i];
    if (!program.contains("readyToStatusProbeMs") || !connect.contains("statusProbeToPageConnectedMs")) {
      continue;
    }
    composed.push_back({{"ms", program["readyToStatusProbeMs"].get<double>() +
                                   connect["statusProbeToPageConnectedMs"].get<double>()}});
  }
  std::printf("First poll interval: the program's ready file to status probe + probe to page connected\n");
  row("ready file to page connected (ms)", composed, "ms", "%.1f", "< 40", 40);
  std::printf("The same setup, cold start (service ready before the page has loaded)\n");
  row("ready file to status probe (ms)", cold_runs, "readyToStatusProbeMs", "%.1f");
  row("ready file to page connected (ms)", cold_runs, "readyToPageConnectedMs", "%.1f");
  std::printf("The bare stand-in, driven by this program\n");
  row("ready file to first request (ms)", baseline_runs, "readyToFirstRequestMs", "%.2f");
  row("idle CPU, service (% of a core)", baseline_runs, "idleCpuServicePercent", "%.3f");
  row("hand-off to exit, 10 ms polls (ms)", baseline_runs, "handOffToExitMs", "%.1f");
  std::printf("Ratios, program / bare (medians)\n");
  ratio("ready file to first request", program_runs, "readyToStatusProbeMs", baseline_runs,
        "readyToFirstRequestMs");
  ratio("idle CPU of the service", program_runs, "idleCpuServicePercent", baseline_runs,
        "idleCpuServicePercent");
  ratio("close to exit / hand-off to exit", program_runs, "closeToExitMs", baseline_runs,
        "handOffToExitMs");

  int unclean = 0;
  int left = 0;
  for (const auto* kind : {&program_runs, &attached_runs, &connect_runs, &cold_runs, &baseline_runs}) {
    for (const auto& run : *kind) {
      if (run.contains("processesLeft")) left += static_cast<int>(run["processesLeft"].size());
      const bool bad_exit = run.value("exitCode", -99) != 0 || run.value("exitRecordWritten", false) ||
                            (run.contains("serviceLeftRunning") && !run.value("serviceLeftRunning", false)) ||
                            run.value("shutdownRequested", false);
      if (bad_exit) ++unclean;
    }
  }
  std::printf("  runs with a non-zero exit, an exit record or a service stopped that was not ours: %d\n",
              unclean);
  std::printf("  processes left behind by the runs (killed): %d\n", left);
  fs::remove_all(paths.root);
  return failed ? 1 : 0;
}
