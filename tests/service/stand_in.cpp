#include "service/stand_in.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace stand_in {
namespace {

#ifndef KESTRUNE_STAND_IN_EXE
#error "KESTRUNE_STAND_IN_EXE must name the built stand-in"
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Gives two lowercase hex digits per byte, so 16 bytes make a 32-character string. It loops
// because getrandom may return fewer bytes than asked, and it retries when a signal interrupts the
// call.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  std::size_t filled = 0;
  while (filled < bytes) {
    const ssize_t got = getrandom(buffer.data() + filled, bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();  // a test host without a random source cannot run these tests
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : buffer) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

// Returns an empty string when the file cannot be opened, so callers cannot tell a missing file
// from an empty one.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream state after flush also reflects a failed open, so one check covers opening, writing
// and flushing.
bool write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out.flush());
}

// A status that is neither a normal exit nor a signal death leaves the default ExitStatus in
// place.
ExitStatus decode_wait_status(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) {
    out.exited = true;
    out.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
  return out;
}

// Any status that did not exit normally is shown by its signal number.
std::string describe(const ExitStatus& status) {
  return status.exited ? "exit code " + std::to_string(status.code)
                       : "signal " + std::to_string(status.signal);
}

// The cast to unsigned char keeps tolower defined for bytes above 127.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The log files of one child: two instances may share a root.
struct LogPaths {
  fs::path out;
  fs::path err;
};

LogPaths log_paths(const fs::path& root, pid_t pid) {
  const std::string stem = "stand-in-" + std::to_string(pid);
  return {root / (stem + ".stdout.log"), root / (stem + ".stderr.log")};
}

}  // namespace

// TMPDIR is used only when it is an absolute path, and /tmp otherwise. mkdtemp replaces the XXXXXX
// in the pattern itself, and canonical resolves symlinks so that later paths compare equal to what
// the child sees.
platform::Result<std::unique_ptr<Root>> Root::create(const std::string& index_html) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/kestrune-stand-in-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return platform::fail("mkdtemp failed");
  std::error_code ec;
  const fs::path path = fs::canonical(pattern, ec);
  if (ec) return platform::fail("cannot resolve the temporary root");
  // The Root is built before the subdirectories, so an early return still removes the temporary
  // directory through its destructor.
  std::unique_ptr<Root> root(new Root(path));
  for (const char* sub : {"workspace", "state", "web", "agent-config"}) {
    fs::create_directory(path / sub, ec);
    if (ec) return platform::fail(std::string("cannot create ") + sub);
  }
  if (!write_file(path / "web" / "index.html", index_html)) return platform::fail("cannot write index.html");
  return root;
}

// Errors are swallowed because a destructor cannot report them.
Root::~Root() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// Port 0 lets the service choose its own port, which the test learns later from the ready file.
std::vector<std::string> standard_arguments(const fs::path& root, const std::string& project,
                                            const fs::path& ready_file) {
  return {"--workspace", (root / "workspace").string(), "--private-state", (root / "state").string(),
          "--project", project, "--web-dir", (root / "web").string(), "--port", "0", "--ready-file",
          ready_file.string(), "--parent-stdin", "--agent-config-root",
          (root / "agent-config").string()};
}

// A caller-given root is only borrowed. Otherwise a fresh Root is created and owned, so it lives
// exactly as long as this StandIn.
platform::Result<std::unique_ptr<StandIn>> StandIn::start(Options options) {
  std::unique_ptr<StandIn> self(new StandIn());
  self->project_ = options.project;

  if (options.root) {
    self->root_ = *options.root;
  } else {
    auto root = Root::create(options.index_html);
    if (!root) return platform::fail(root.error());
    self->owned_root_ = std::move(*root);
    self->root_ = self->owned_root_->path();
  }
  // The random name keeps several instances that share a root from reading each other's ready
  // files.
  self->ready_file_ = self->private_state() / ("web-ready-desktop-" + random_hex(16) + ".json");

  std::vector<std::string> args;
  const fs::path exe = options.executable.value_or(fs::path(KESTRUNE_STAND_IN_EXE));
  args.push_back(exe.string());
  // Custom arguments replace the standard set entirely, so such a caller must pass its own
  // ready-file path if it wants wait_ready to work.
  if (options.arguments) {
    args.insert(args.end(), options.arguments->begin(), options.arguments->end());
  } else {
    const auto standard = standard_arguments(self->root_, options.project, self->ready_file_);
    args.insert(args.end(), standard.begin(), standard.end());
  }

  // Copies the parent environment without variables that start with the test prefix and without
  // names the caller overrides, then appends the overrides. Each name therefore appears at most
  // once.
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string item(*entry);
    const std::string name = item.substr(0, item.find('='));
    if (name.rfind("KESTRUNE_WEB_TEST_", 0) == 0) continue;
    const bool overridden = std::any_of(options.env.begin(), options.env.end(),
                                        [&](const auto& kv) { return kv.first == name; });
    if (!overridden) env.push_back(item);
  }
  for (const auto& [name, value] : options.env) env.push_back(name + "=" + value);

  // argv and envp point into args and env, which stay alive until posix_spawn has returned.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipe_fds[2];
  // O_CLOEXEC keeps the parent's write end out of the child. The read end survives because dup2
  // onto descriptor 0 clears the flag on the copy.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return platform::fail("pipe2 failed");

  // Logs get a temporary name until the pid is known.
  const std::string tag = random_hex(4);
  const fs::path out_tmp = self->root_ / ("stand-in-" + tag + ".stdout.log");
  const fs::path err_tmp = self->root_ / ("stand-in-" + tag + ".stderr.log");

  // In the child, stdin becomes the pipe and stdout and stderr go to fresh log files readable only
  // by the owner.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The child is moved into the workspace only with the standard arguments, whose paths are
  // absolute anyway.
  if (!options.arguments) posix_spawn_file_actions_addchdir_np(&actions, self->workspace().c_str());

  // The child gets an empty signal mask, and SIGPIPE, SIGTERM and SIGINT reset to their defaults.
  // Ignored or blocked signals from the test runner would otherwise carry over through exec.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent drops its copy of the read end so that closing the write end later gives the child
  // end-of-file.
  close(pipe_fds[0]);
  if (rc != 0) {
    close(pipe_fds[1]);
    return platform::fail("posix_spawn failed: " + std::string(std::strerror(rc)));
  }
  self->pid_ = pid;
  self->stdin_fd_ = pipe_fds[1];
  // The logs are renamed to the pid-based names that captured_stdout and captured_stderr rebuild
  // from pid_. Rename errors are ignored.
  const LogPaths logs = log_paths(self->root_, pid);
  std::error_code ec;
  fs::rename(out_tmp, logs.out, ec);
  fs::rename(err_tmp, logs.err, ec);
  return self;
}

// Returns the started instance only once it is ready. If readiness fails, the unique_ptr is
// dropped and the destructor stops the child.
platform::Result<std::unique_ptr<StandIn>> StandIn::start_ready(Options options,
                                                                std::chrono::milliseconds limit) {
  auto started = start(std::move(options));
  if (!started) return started;
  if (auto ready = (*started)->wait_ready(limit); !ready) return platform::fail(ready.error());
  return started;
}

// A child that is still running first has stdin closed and gets 5 seconds to exit on its own. Only
// then is it killed with SIGKILL. The second close_stdin covers a child that was already reaped.
StandIn::~StandIn() {
  if (pid_ > 0 && !status_) {
    close_stdin();
    if (!wait_exit(std::chrono::seconds(5))) kill();
  }
  close_stdin();
}

platform::Result<void> StandIn::wait_ready(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    std::error_code ec;
    if (fs::exists(ready_file_, ec)) {
      const std::string text = read_file(ready_file_);
      const auto record = nlohmann::json::parse(text, nullptr, false);
      if (record.is_object() && record.contains("url") && record["url"].is_string()) {
        const std::string url = record["url"].get<std::string>();
        static const std::string kPrefix = "http://127.0.0.1:";
        // The search starts after the prefix, so the text of the prefix itself cannot match.
        const auto slash = url.find("/#token=", kPrefix.size());
        if (url.rfind(kPrefix, 0) == 0 && slash != std::string::npos) {
          ready_record_ = record;
          url_ = url;
          origin_ = url.substr(0, slash);
          port_ = std::atoi(url.substr(kPrefix.size(), slash - kPrefix.size()).c_str());
          token_ = url.substr(slash + std::string("/#token=").size());
          service_id_ = record.value("service_id", std::string());
          return platform::success();
        }
      }
      // A half-visible file cannot happen with an atomic writer; keep polling anyway.
    }
    // Checking the exit first turns a crash during startup into an immediate failure that names
    // the exit code or signal, instead of a timeout.
    if (auto status = exit_status())
      return platform::fail("the stand-in ended before it was ready (" + describe(*status) + ")");
    if (Clock::now() >= deadline) return platform::fail("no ready file within the limit");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Lines that are not JSON objects, including a last line that is only half written, are skipped
// rather than treated as errors.
std::vector<nlohmann::json> StandIn::journal() const {
  std::vector<nlohmann::json> lines;
  std::istringstream in(read_file(journal_file()));
  std::string line;
  while (std::getline(in, line)) {
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_object()) lines.push_back(std::move(value));
  }
  return lines;
}

// Keeps only events whose service_id matches this instance. Until wait_ready has succeeded,
// service_id_ is empty, so only lines with no service_id, or an empty one, match.
std::vector<std::string> StandIn::journal_events() const {
  std::vector<std::string> events;
  for (const auto& line : journal()) {
    if (line.value("service_id", std::string()) == service_id_ && line.contains("event") &&
        line["event"].is_string())
      events.push_back(line["event"].get<std::string>());
  }
  return events;
}

// Setting -1 makes repeated calls harmless.
void StandIn::close_stdin() {
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

// Once the child is reaped, the status is cached, because a second waitpid on the same pid would
// fail. WNOHANG keeps this a non-blocking check.
std::optional<ExitStatus> StandIn::exit_status() {
  if (status_ || pid_ <= 0) return status_;
  int status = 0;
  const pid_t got = waitpid(pid_, &status, WNOHANG);
  if (got == pid_) status_ = decode_wait_status(status);
  return status_;
}

// Polls every 5 ms and returns nullopt on timeout, leaving the child running.
std::optional<ExitStatus> StandIn::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (auto status = exit_status()) return status;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// After SIGKILL a blocking waitpid reaps the child, retrying when a signal interrupts it. Does
// nothing if the child is already reaped or was never started.
void StandIn::kill() {
  if (pid_ <= 0 || exit_status()) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = decode_wait_status(status);
}

std::string StandIn::captured_stdout() const { return read_file(log_paths(root_, pid_).out); }
std::string StandIn::captured_stderr() const { return read_file(log_paths(root_, pid_).err); }

// Expects a lowercase name, because http stores header names in lowercase.
std::string HttpResponse::header(const std::string& lower_name) const {
  const auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

namespace {

// A descriptor closed when it goes out of scope.
class Socket {
 public:
  // Takes ownership of fd, and a negative value means there is nothing to close.
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Clamps to zero, so a passed deadline makes poll return at once and the caller reports a timeout.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<long long>(0, left.count()));
}

// Each chunk is a hex size line, CRLF, the data and CRLF, up to a size of zero, after which
// trailers are ignored. For example, 5 CRLF hello CRLF 0 CRLF CRLF gives hello: the size 5 moves
// pos to 3, the data is appended, pos moves to 10, and the next size line reads 0. Returns nullopt
// when a size line or a chunk runs past the end.
std::optional<std::string> decode_chunked(const std::string& raw) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const auto eol = raw.find("\r\n", pos);
    if (eol == std::string::npos) return std::nullopt;
    const std::size_t size = std::strtoul(raw.substr(pos, eol - pos).c_str(), nullptr, 16);
    pos = eol + 2;
    if (size == 0) return out;
    if (pos + size > raw.size()) return std::nullopt;
    out.append(raw, pos, size);
    pos += size + 2;
  }
}

}  // namespace

// Sends one request with Connection: close and reads until the peer closes, so the whole answer is
// everything received. Every wait shares one deadline taken from request.timeout.
platform::Result<HttpResponse> http(int port, const HttpRequest& request) {
  const auto deadline = Clock::now() + request.timeout;
  Socket sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return platform::fail("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return platform::fail("connect failed: " + std::string(std::strerror(errno)));

  std::string head = request.method + " " + request.target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                     std::to_string(port) + "\r\nConnection: close\r\n";
  bool framed = false;
  for (const auto& [name, value] : request.headers) {
    head += name + ": " + value + "\r\n";
    // Notes a framing header from the caller so that a second Content-Length is not added.
    framed = framed || lower(name) == "content-length" || lower(name) == "transfer-encoding";
  }
  // A POST with an empty body still gets Content-Length: 0.
  if (!framed && (!request.body.empty() || request.method == "POST"))
    head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  head += "\r\n";

  // The service may answer (413, 401) and close before the body is sent whole;
  // a failed send then still leaves its answer to read.
  for (const std::string* part : std::array<const std::string*, 2>{&head, &request.body}) {
    std::size_t sent = 0;
    bool broken = false;
    while (sent < part->size()) {
      pollfd pfd{sock.get(), POLLOUT, 0};
      // A poll error, including EINTR, fails here the same as a timeout.
      if (poll(&pfd, 1, remaining_ms(deadline)) <= 0) return platform::fail("send timed out");
      const ssize_t n = send(sock.get(), part->data() + sent, part->size() - sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        broken = true;
        break;
      }
      sent += static_cast<std::size_t>(n);
    }
    if (broken) break;
  }

  std::string raw;
  std::array<char, 65536> buffer{};
  for (;;) {
    pollfd pfd{sock.get(), POLLIN, 0};
    const int ready = poll(&pfd, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return platform::fail("receive timed out");
    const ssize_t n = recv(sock.get(), buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A reset after some bytes have arrived keeps the answer the service had already sent.
      if (errno == ECONNRESET && !raw.empty()) break;
      return platform::fail("recv failed: " + std::string(std::strerror(errno)));
    }
    if (n == 0) break;
    raw.append(buffer.data(), static_cast<std::size_t>(n));
  }

  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return platform::fail("no complete answer head");
  HttpResponse response;
  std::istringstream lines(raw.substr(0, head_end));
  std::string line;
  std::getline(lines, line);
  // The status code sits at columns 9 to 11, so HTTP/1.1 200 OK gives 200.
  if (line.rfind("HTTP/1.", 0) != 0 || line.size() < 12) return platform::fail("bad status line");
  response.status = std::atoi(line.substr(9, 3).c_str());
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    // Header names are stored in lowercase. When a header repeats, the last value wins.
    response.headers[lower(line.substr(0, colon))] = value;
  }
  response.body = raw.substr(head_end + 4);
  if (lower(response.header("transfer-encoding")) == "chunked") {
    auto decoded = decode_chunked(response.body);
    if (!decoded) return platform::fail("bad chunked body");
    response.body = std::move(*decoded);
  } else if (const auto length = response.header("content-length"); !length.empty()) {
    const std::size_t size = std::strtoul(length.c_str(), nullptr, 10);
    if (response.body.size() < size) return platform::fail("answer body cut short");
    response.body.resize(size);
  }
  return response;
}

// If socket or connect fails, fd_ keeps its initial value, and later send and wait_closed calls
// see no connection.
RawConnection::RawConnection(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

// stop_ is set under the mutex and all waiters are woken, so the drip thread leaves its sleep. It
// is joined before the descriptor is closed so that it never sends on a closed or reused fd.
RawConnection::~RawConnection() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  stop_changed_.notify_all();
  if (dripper_.joinable()) dripper_.join();
  if (fd_ >= 0) ::close(fd_);
}

// Returns false when there is no connection, or when send fails or returns 0. EINTR is retried.
bool RawConnection::send(std::string_view bytes) {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return fd_ >= 0;
}

// A background thread sends one byte, then waits for the interval. It ends early when a send fails
// or stop_ is set, for example 10 bytes at 100 ms take about a second.
void RawConnection::drip(std::string bytes, std::chrono::milliseconds interval) {
  dripper_ = std::thread([this, bytes = std::move(bytes), interval] {
    for (const char byte : bytes) {
      if (!send(std::string_view(&byte, 1))) return;
      std::unique_lock lock(mutex_);
      if (stop_changed_.wait_for(lock, interval, [this] { return stop_; })) return;
    }
  });
}

// Keeps everything received in received_ and returns the time from the call until the service
// closed or reset the connection. Returns nullopt if the limit passes first. With no connection it
// returns at once.
std::optional<std::chrono::milliseconds> RawConnection::wait_closed(std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  const auto deadline = start + limit;
  std::array<char, 4096> buffer{};
  while (fd_ >= 0) {
    pollfd pfd{fd_, POLLIN, 0};
    const int ready = poll(&pfd, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // closed (or reset) by the service
    received_.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

platform::Result<HttpResponse> http_get(int port, const std::string& target,
                                        const std::optional<std::string>& token) {
  HttpRequest request;
  request.target = target;
  if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
  return http(port, request);
}

// Content-Type is always sent. The body length is added by http, because no framing header is
// given.
platform::Result<HttpResponse> http_post(int port, const std::string& target,
                                         const std::optional<std::string>& token, std::string body,
                                         const std::string& content_type) {
  HttpRequest request;
  request.method = "POST";
  request.target = target;
  request.body = std::move(body);
  request.headers.emplace_back("Content-Type", content_type);
  if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
  return http(port, request);
}

}  // namespace stand_in
