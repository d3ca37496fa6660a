// The installed stand-in service under a crowd of loopback clients for a
// while: ordinary keep-alive requests, header drippers, idle keep-alives and
// slow body uploads, together far beyond its connection cap. It prints what
// every request got (an answer by status, a refusal, or nothing), whether the
// service survived, and its open descriptors at rest, at the peak, and once
// the crowd has gone. Figures only: nothing here fails on a slow answer.
//
// Usage: kestrune-soak-service [--clients N] [--seconds S] [--uploads U]
// Defaults: 1,000 clients for 60 s, 50 of them slow uploads (below the
// service's 64 workers, so that they slow the others without starving them).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Reports on standard error and ends the whole soak with status 1. It is used only where setup
// fails and no figure would mean anything.
[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "kestrune-soak-service: %s\n", message.c_str());
  std::exit(1);
}

// Reads the whole file as bytes. A missing or unreadable file gives an empty string, which the
// ready-file poll in main treats as not ready yet.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts the entries of the process's descriptor directory. If the directory cannot be opened or
// read, for example once the process has gone, it stops and answers what it has counted, 0 at
// worst.
std::size_t open_descriptors(pid_t pid) {
  std::error_code error;
  std::size_t count = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != fs::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

// Answers the text after "name:" on the first line that has it, with leading blanks and tabs
// removed. For example, "VmRSS:\t  2048 kB" gives "2048 kB". It answers "?" when the field is
// absent, as when the process has gone and the file reads empty.
std::string status_field(pid_t pid, const std::string& name) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = text.find(name + ":");
  if (at == std::string::npos) return "?";
  const auto end = text.find('\n', at);
  std::string value = text.substr(at + name.size() + 1, end - at - name.size() - 1);
  value.erase(0, value.find_first_not_of(" \t"));
  return value;
}

// The four behaviours a client can have. A client's kind is set once in main and kept across every
// reconnection.
enum class Kind { fast, dripper, idle, upload };
const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::fast: return "keep-alive requests";
    case Kind::dripper: return "header drippers";
    case Kind::idle: return "idle keep-alives";
    case Kind::upload: return "slow uploads";
  }
  return "?";
}

// What happened to each request sent (or begun), by the client's kind.
struct Tally {
  std::map<int, std::uint64_t> statuses;  // answered, by status
  std::uint64_t connect_failed = 0;  // refused or reset before a request could leave
  std::uint64_t closed_unanswered = 0;  // the service closed with a request under way, no answer
  std::uint64_t reset_unanswered = 0;  // reset with a request under way, no answer
  std::uint64_t timed_out = 0;  // no answer within 30 s (the client gave up)
  std::uint64_t idle_closed = 0;  // idle keep-alives the service closed
  // Only fast clients add latencies, one per answer, measured from begin_request to the whole
  // answer. Answers with 503 are included.
  std::vector<double> latencies_ms;  // answered requests of the fast clients
};

// State of one simulated client and its current connection. open_connection resets everything but
// kind, so fields such as requests_on_connection and answered_once describe only the current
// connection.
struct Client {
  int fd = -1;
  Kind kind = Kind::fast;
  // True between a non-blocking connect that returned EINPROGRESS and the event that settles it.
  // Nothing is sent or dripped while it holds.
  bool connecting = false;
  bool pending = false;  // a request has begun and has no answer yet
  std::string out;  // bytes still to send now
  std::string later;  // bytes to drip, one step at a time
  // Bytes moved from later to out at each step, with drip_every between steps. Only drippers and
  // uploads ever fill later.
  std::size_t drip_step = 1;
  std::chrono::milliseconds drip_every{0};
  Clock::time_point next_drip{};
  Clock::time_point request_started{};
  Clock::time_point reconnect_at{};  // when closed: when to open a new connection
  std::string in;
  int requests_on_connection = 0;
  bool answered_once = false;  // idle keep-alive: its one request is answered
};

// Drives every client from one thread. main feeds epoll reports to on_event and calls tick on each
// client, and these reach open_connection, flush, read_pass, answered and ended, which update the
// tallies by kind.
struct Soak {
  int port = 0;
  std::string token;
  int epoll_fd = -1;
  // Each socket's epoll data is its client's index into this vector, so the order of clients must
  // stay fixed once connections are open.
  std::vector<Client> clients;
  std::map<Kind, Tally> tallies;
  std::uint64_t connections_opened = 0;
  std::uint32_t next_source = 0;
  std::uint64_t upload_counter = 0;

  // The head of the next request for the keep-alive kinds. Uploads build their own head in
  // begin_request, so they get an empty string here.
  std::string request_for(Client& client) {
    switch (client.kind) {
      case Kind::fast:
        // On a fast connection, the requests numbered 3, 7, 11 and so on (every fourth, counting
        // from 0) ask for the page without a token. The others call the API with the bearer token.
        if (client.requests_on_connection % 4 == 3) {
          return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        }
        return "GET /api/v1/service HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
               "\r\n\r\n";
      case Kind::dripper:
        return "GET /api/v1/service/build HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
               token + "\r\n\r\n";
      case Kind::idle:
        return "GET /api/v1/service/build HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
               token + "\r\n\r\n";
      case Kind::upload:
        break;
    }
    return "";
  }

  // Starts a request. It marks it pending from now and drops any leftover input. It then fills out
  // with what can be sent at once and later with what tick drips.
  void begin_request(Client& client, Clock::time_point now) {
    client.pending = true;
    client.request_started = now;
    client.in.clear();
    if (client.kind == Kind::dripper) {
      // One byte every 250 ms: the head cannot be whole within the service's 3 s.
      client.out.clear();
      client.later = request_for(client);
      client.drip_step = 1;
      client.drip_every = std::chrono::milliseconds(250);
      // The first byte is due at once; tick moves it, so nothing goes out before the connect has
      // settled.
      client.next_drip = now;
    } else if (client.kind == Kind::upload) {
      // 4,096 bytes in 64-byte steps every 100 ms: about 6.4 s per upload,
      // each read of the body well within the service's 5 s.
      const std::size_t size = 4096;
      // The name cycles through 64 values, slow-0.bin to slow-63.bin, so repeated uploads reuse
      // names rather than adding new ones.
      client.out = "POST /api/v1/projects/soak/attachments?name=slow-" +
                   std::to_string(upload_counter++ % 64) + ".bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   "Authorization: Bearer " + token + "\r\nContent-Type: application/octet-stream\r\n"
                   "Content-Length: " + std::to_string(size) + "\r\n\r\n";
      client.later = std::string(size, 'k');
      client.drip_step = 64;
      client.drip_every = std::chrono::milliseconds(100);
      // The head goes out at once, and the first body step follows one interval later.
      client.next_drip = now + client.drip_every;
    } else {
      client.out = request_for(client);
      client.later.clear();
    }
  }

  // Replaces the client's state with a fresh connection of the same kind. On an immediate connect
  // failure it counts a refused connect and retries after 100 ms. Otherwise it registers the
  // socket and begins the first request.
  void open_connection(Client& client, Clock::time_point now) {
    const Kind kind = client.kind;
    client = Client{};
    client.kind = kind;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket: " + std::string(std::strerror(errno)));
    // Spread the clients over many loopback source addresses, so that the
    // connections' quick turnover never runs out of source ports.
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(0x7F000000u | (2u + next_source++ % 250u) << 8 | 1u);
    (void)bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
    const int one = 1;
    // Disables Nagle's algorithm, so each dripped byte or 64-byte step leaves as its own segment
    // instead of being held back.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int result = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (result != 0 && errno != EINPROGRESS) {
      close(fd);
      ++tallies[client.kind].connect_failed;
      client.reconnect_at = now + std::chrono::milliseconds(100);
      return;
    }
    ++connections_opened;
    client.fd = fd;
    // A loopback connect can complete at once; then the request is flushed right away. Otherwise
    // EPOLLOUT is watched, and on_event sends the request once the connect settles.
    client.connecting = result != 0;
    epoll_event event{};
    event.events = client.connecting ? EPOLLIN | EPOLLOUT | EPOLLRDHUP : EPOLLIN | EPOLLRDHUP;
    event.data.u64 = static_cast<std::uint64_t>(&client - clients.data());
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event);
    begin_request(client, now);
    if (!client.connecting) flush(client, now);
  }

  // Unregisters and closes the socket if there is one. It clears pending without counting anything
  // and schedules the next connection after pause; tick reopens it when that time comes.
  void close_connection(Client& client, Clock::time_point now, std::chrono::milliseconds pause) {
    if (client.fd >= 0) {
      epoll_ctl(epoll_fd, EPOLL_CTL_DEL, client.fd, nullptr);
      close(client.fd);
    }
    client.fd = -1;
    client.pending = false;
    client.reconnect_at = now + pause;
  }

  // The connection ended (EOF or an error) with `pending` telling whether a
  // request was under way.
  void ended(Client& client, Clock::time_point now, bool reset) {
    Tally& tally = tallies[client.kind];
    if (client.pending) {
      // A reset on a fresh connection, before any answer or any byte came back, counts as a
      // refused connect rather than a lost request. So does any end while the connect was still
      // unsettled.
      if (client.connecting || (client.requests_on_connection == 0 && reset && client.in.empty())) {
        ++tally.connect_failed;
      } else if (reset) {
        ++tally.reset_unanswered;
      } else {
        ++tally.closed_unanswered;
      }
    } else if (client.kind == Kind::idle && client.answered_once) {
      ++tally.idle_closed;
    }
    close_connection(client, now, std::chrono::milliseconds(50));
  }

  // One whole answer is in `client.in`: its status, and whether the service closes.
  std::optional<std::pair<int, bool>> take_answer(Client& client) {
    // A whole answer needs the blank line ending the head plus Content-Length bytes of body;
    // without that header the body counts as empty. For example, a 100-byte head with
    // Content-Length 20 needs 124 bytes in `in`.
    const auto end = client.in.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    std::string head = client.in.substr(0, end);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::size_t length = 0;
    const auto cl = lower.find("\r\ncontent-length:");
    // 17 is the length of "\r\ncontent-length:", so strtoull starts right at the value.
    if (cl != std::string::npos) length = std::strtoull(lower.c_str() + cl + 17, nullptr, 10);
    if (client.in.size() < end + 4 + length) return std::nullopt;
    // The status is read at the fixed offset 9 of the status line, so "HTTP/1.1 503 ..." gives
    // 503. A head of 12 bytes or fewer gives 0.
    const int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
    const bool closes = lower.find("\r\nconnection: close") != std::string::npos;
    // Removes exactly this answer, so any answer behind it stays in `in` for the next call.
    client.in.erase(0, end + 4 + length);
    return std::make_pair(status, closes);
  }

  // Records an answer, then decides the connection's next step: close it after a pause, keep it
  // open idle, or start the next request at once.
  void answered(Client& client, int status, bool closes, Clock::time_point now) {
    Tally& tally = tallies[client.kind];
    ++tally.statuses[status];
    if (client.kind == Kind::fast) {
      tally.latencies_ms.push_back(
          std::chrono::duration<double, std::milli>(now - client.request_started).count());
    }
    client.pending = false;
    ++client.requests_on_connection;
    // This is checked first, so a refused idle client also closes instead of waiting for the
    // service.
    if (status == 503) {
      // Refused at the cap: come back a little later.
      close_connection(client, now, std::chrono::milliseconds(250));
      return;
    }
    if (closes || client.kind == Kind::dripper || client.kind == Kind::upload) {
      close_connection(client, now, std::chrono::milliseconds(10));
      return;
    }
    if (client.kind == Kind::idle) {
      client.answered_once = true;  // now wait for the service to close it
      return;
    }
    // A fast connection carries at most 50 requests. It is then closed and reopened without a
    // pause, so connections keep turning over for the whole soak.
    if (client.requests_on_connection >= 50) {
      close_connection(client, now, std::chrono::milliseconds(0));
      return;
    }
    begin_request(client, now);
    flush(client, now);
  }

  // Sends as much of out as the socket takes. On EAGAIN the rest stays in out for a later on_event
  // or drip step.
  void flush(Client& client, Clock::time_point now) {
    while (!client.out.empty()) {
      const ssize_t n = send(client.fd, client.out.data(), client.out.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        // The service may have answered (a 408, a 413) and closed before
        // taking the rest: read what came before counting a reset.
        client.out.clear();
        client.later.clear();
        // read_pass may itself take an answer, end the connection or close it. Only if the socket
        // is still open afterwards is the failed send counted as a reset.
        read_pass(client, now);
        if (client.fd >= 0) ended(client, now, true);
        return;
      }
      client.out.erase(0, static_cast<std::size_t>(n));
    }
  }

  // Reads until the socket would block, taking every whole answer as it arrives. Any answer can
  // close the connection, after which fd is -1 and reading stops.
  void read_pass(Client& client, Clock::time_point now) {
    char buffer[16384];
    for (;;) {
      const ssize_t n = recv(client.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        client.in.append(buffer, static_cast<std::size_t>(n));
        while (client.fd >= 0) {
          auto answer = take_answer(client);
          if (!answer) break;
          answered(client, answer->first, answer->second, now);
        }
        if (client.fd < 0) return;
        continue;
      }
      if (n == 0) {
        // A read of 0 is an orderly close by the service.
        ended(client, now, false);
        return;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // Any other read error ends the connection as a reset.
      ended(client, now, true);
      return;
    }
  }

  // Handles one epoll report for a client. Reports for a client that was already closed earlier in
  // the same round are dropped.
  void on_event(Client& client, std::uint32_t events, Clock::time_point now) {
    if (client.fd < 0) return;
    if (client.connecting && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
      int error = 0;
      socklen_t size = sizeof error;
      // SO_ERROR holds the outcome of the non-blocking connect; a non-zero value means refused or
      // reset.
      getsockopt(client.fd, SOL_SOCKET, SO_ERROR, &error, &size);
      if (error != 0) {
        ++tallies[client.kind].connect_failed;
        client.pending = false;
        close_connection(client, now, std::chrono::milliseconds(100));
        return;
      }
      client.connecting = false;
      // Only the readable events from now on; writes go out when they are due.
      epoll_event event{};
      // Registration is level-triggered, so keeping EPOLLOUT would report the connected socket as
      // writable on every wait.
      event.events = EPOLLIN | EPOLLRDHUP;
      event.data.u64 = static_cast<std::uint64_t>(&client - clients.data());
      epoll_ctl(epoll_fd, EPOLL_CTL_MOD, client.fd, &event);
    }
    // flush can end the connection, hence the fd check before reading.
    if (!client.connecting && !client.out.empty()) flush(client, now);
    if (client.fd < 0) return;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) read_pass(client, now);
  }

  // Runs for every client on each loop pass. It reopens closed clients when due, gives up on
  // requests older than 30 s, and moves the next drip step into out.
  void tick(Client& client, Clock::time_point now) {
    if (client.fd < 0) {
      if (now >= client.reconnect_at) open_connection(client, now);
      return;
    }
    if (client.pending && now - client.request_started > std::chrono::seconds(30)) {
      ++tallies[client.kind].timed_out;
      close_connection(client, now, std::chrono::milliseconds(0));
      return;
    }
    // Drips wait until the connect has settled. Each step takes at most what is left, so the last
    // upload step may be shorter than drip_step.
    if (!client.connecting && !client.later.empty() && now >= client.next_drip) {
      const std::size_t step = std::min(client.drip_step, client.later.size());
      client.out += client.later.substr(0, step);
      client.later.erase(0, step);
      client.next_drip = now + client.drip_every;
      flush(client, now);
    }
  }
};

// Starts the service in a fresh tree under root and answers its pid. The parent keeps the write
// end of a pipe whose read end is the child's standard input.
pid_t start_service(const fs::path& exe, const fs::path& root, int* stdin_write) {
  for (const char* sub : {"workspace", "state", "web", "agent-config"}) fs::create_directories(root / sub);
  std::ofstream(root / "web" / "index.html") << "<!doctype html><title>soak</title>\n";
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the executed service. dup2 onto descriptor 0 clears that
  // flag on the copy, so only the read end survives exec, as stdin. The parent's later close then
  // gives the service EOF.
  if (pipe2(fds, O_CLOEXEC) != 0) die("pipe");
  const std::string ready = (root / "state" / "web-ready-desktop-00000000000000000000000000000000.json").string();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[0], STDIN_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    // The service's standard error goes to a file in root, which main prints at the end.
    const int err_fd = open((root / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err_fd, STDERR_FILENO);
    // 126 here and 127 after a failed exec reach main only as a service that never wrote its ready
    // file.
    if (chdir((root / "workspace").c_str()) != 0) _exit(126);
    execl(exe.c_str(), exe.c_str(), "--workspace", (root / "workspace").c_str(), "--private-state",
          (root / "state").c_str(), "--project", "soak", "--web-dir", (root / "web").c_str(),
          "--port", "0", "--ready-file", ready.c_str(), "--parent-stdin", "--agent-config-root",
          (root / "agent-config").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[0]);
  *stdin_write = fds[1];
  return pid;
}

// Takes the values by copy in order to sort them. The index is p times (n-1), rounded down, so 101
// values give index 50 for p 0.5, 99 for p 0.99 and 100 (the maximum) for p 1.0. An empty list
// gives 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

}  // namespace

// Parses options and starts the service, then samples it at rest and runs the event loop until the
// time is up. Afterwards it lets the crowd go, waits for descriptors to settle, probes and stops
// the service, and prints the tallies.
int main(int argc, char** argv) {
  int client_count = 1000;
  double seconds = 60;
  int uploads = 50;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--clients" && i + 1 < argc) {
      client_count = std::atoi(argv[++i]);
    } else if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--uploads" && i + 1 < argc) {
      uploads = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: kestrune-soak-service [--clients N] [--seconds S] [--uploads U]\n");
      return 2;
    }
  }
  // With --clients 10, for example, at most 5 clients may upload.
  if (client_count < 4 || seconds <= 0 || uploads < 0 || uploads > client_count / 2) {
    die("needs at least 4 clients, a positive time and at most half the clients uploading");
  }
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // Raises the soft descriptor limit to the hard one. The soak needs one descriptor per client
  // plus 64 to spare.
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < static_cast<rlim_t>(client_count) + 64) die("too few descriptors allowed");
  // A send to a connection the service has closed must show up as an error, not end the soak.
  signal(SIGPIPE, SIG_IGN);

  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrune-soak-service-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, which is why the changed pattern then serves as root.
  if (mkdtemp(pattern.data()) == nullptr) die("cannot create a temporary directory");
  const fs::path root = pattern;
  int stdin_write = -1;
  const pid_t pid = start_service(KESTRUNE_SOAK_WEB_EXE, root, &stdin_write);
  const fs::path ready = root / "state" / "web-ready-desktop-00000000000000000000000000000000.json";
  Soak soak;
  // Polls the ready file up to 1,500 times, 10 ms apart, about 15 s in all. A missing or
  // half-written file fails to parse without throwing, because of the false argument, and counts
  // as not ready.
  for (int i = 0; i < 1500 && soak.port == 0; ++i) {
    const auto record = nlohmann::json::parse(read_file(ready), nullptr, false);
    if (record.is_object() && record.contains("url")) {
      const std::string url = record["url"].get<std::string>();
      soak.port = std::atoi(url.c_str() + url.rfind(':') + 1);
      soak.token = url.substr(url.find("#token=") + 7);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (soak.port == 0) die("the service did not get ready");
  // A second of quiet before the resting figures are taken.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::size_t resting_fds = open_descriptors(pid);
  const std::string resting_threads = status_field(pid, "Threads");
  const std::string resting_rss = status_field(pid, "VmRSS");

  // A fifth of the rest drip their heads, a fifth idle after one request.
  const int drippers = (client_count - uploads) / 5;
  const int idlers = (client_count - uploads) / 5;
  soak.clients.resize(static_cast<std::size_t>(client_count));
  for (int i = 0; i < client_count; ++i) {
    Kind kind = Kind::fast;
    if (i < uploads) {
      kind = Kind::upload;
    } else if (i < uploads + drippers) {
      kind = Kind::dripper;
    } else if (i < uploads + drippers + idlers) {
      kind = Kind::idle;
    }
    soak.clients[static_cast<std::size_t>(i)].kind = kind;
  }
  soak.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  std::printf("Service soak: %d clients (%d slow uploads, %d header drippers, %d idle keep-alives, "
              "%d keep-alive requesters) for %.0f s against %s\n",
              client_count, uploads, drippers, idlers, client_count - uploads - drippers - idlers,
              seconds, KESTRUNE_SOAK_WEB_EXE);
  std::fflush(stdout);

  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // Every client connects at the start; later connections come only from tick.
  for (auto& client : soak.clients) soak.open_connection(client, start);
  std::size_t peak_fds = resting_fds;
  auto next_sample = start;
  std::vector<epoll_event> events(1024);
  bool service_alive = true;
  while (Clock::now() < end) {
    // The 10 ms timeout lets ticks (drips, reconnects, timeouts) run even when no socket reports
    // anything.
    const int n = epoll_wait(soak.epoll_fd, events.data(), static_cast<int>(events.size()), 10);
    const auto now = Clock::now();
    for (int i = 0; i < n; ++i) {
      soak.on_event(soak.clients[events[static_cast<std::size_t>(i)].data.u64], events[static_cast<std::size_t>(i)].events, now);
    }
    for (auto& client : soak.clients) soak.tick(client, now);
    // Descriptors and liveness are sampled every 500 ms, so a peak between two samples is not
    // seen.
    if (now >= next_sample) {
      peak_fds = std::max(peak_fds, open_descriptors(pid));
      next_sample = now + std::chrono::milliseconds(500);
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        service_alive = false;
        std::printf("the service ENDED during the soak (status %d)\n", status);
        break;
      }
    }
  }
  // The crowd leaves; requests still under way are counted as given up.
  std::uint64_t abandoned = 0;
  // Counted before close_connection clears pending.
  for (auto& client : soak.clients) {
    if (client.fd >= 0 && client.pending) ++abandoned;
    soak.close_connection(client, Clock::now(), std::chrono::milliseconds(0));
  }
  close(soak.epoll_fd);

  // Wait until the service's descriptors are back at rest (idle and head
  // timeouts are 2 s and 3 s, the body reads 5 s).
  const auto left_at = Clock::now();
  std::size_t after_fds = open_descriptors(pid);
  // Waits up to 20 s for the service's descriptors to fall back to the resting count; after_fds
  // keeps the last reading.
  while (service_alive && after_fds > resting_fds && Clock::now() - left_at < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after_fds = open_descriptors(pid);
  }
  const double settle_ms = std::chrono::duration<double, std::milli>(Clock::now() - left_at).count();
  const std::string after_threads = service_alive ? status_field(pid, "Threads") : "-";
  const std::string after_rss = service_alive ? status_field(pid, "VmRSS") : "-";
  // Still answering?
  bool answers_after = false;
  if (service_alive) {
    Soak probe;
    probe.port = soak.port;
    // The probe uses a blocking socket. It sends one request that asks the service to close and
    // checks only the first bytes it reads back.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(soak.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      const std::string request = "GET /api/v1/service HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                  "Authorization: Bearer " + soak.token + "\r\n\r\n";
      (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      char buffer[64] = {};
      // Needs more than 12 bytes, starting exactly with the status line prefix "HTTP/1.1 200".
      answers_after = recv(fd, buffer, sizeof buffer - 1, 0) > 12 && std::strncmp(buffer, "HTTP/1.1 200", 12) == 0;
    }
    close(fd);
  }
  // EOF on the service's standard input, the pipe passed with --parent-stdin, asks it to end. It
  // is then given about 10 s to exit.
  close(stdin_write);
  int status = 0;
  bool ended_cleanly = false;
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // Clean means a normal exit with status 0; a signal or any other status does not count.
      ended_cleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // After the last wait the service is killed and reaped, so no zombie is left behind.
    if (i == 99) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }

  std::printf("\nConnections opened: %llu in %.0f s\n",
              static_cast<unsigned long long>(soak.connections_opened), seconds);
  // Holds closed, reset and timed-out requests only. Refused connects and 503 answers are refusals
  // and stay out of it.
  std::uint64_t total_unanswered = 0;
  // The map orders by kind (fast, dripper, idle, upload). Only kinds that recorded something have
  // an entry.
  for (auto& [kind, tally] : soak.tallies) {
    std::uint64_t answered = 0;
    std::string by_status;
    for (const auto& [code, count] : tally.statuses) {
      answered += count;
      by_status += " " + std::to_string(code) + ":" + std::to_string(count);
    }
    std::printf("%-20s answered %llu (%s ), connect refused/reset %llu, closed unanswered %llu, "
                "reset unanswered %llu, timed out %llu",
                kind_name(kind), static_cast<unsigned long long>(answered), by_status.c_str(),
                static_cast<unsigned long long>(tally.connect_failed),
                static_cast<unsigned long long>(tally.closed_unanswered),
                static_cast<unsigned long long>(tally.reset_unanswered),
                static_cast<unsigned long long>(tally.timed_out));
    if (kind == Kind::idle) {
      std::printf(", closed by the service when idle %llu", static_cast<unsigned long long>(tally.idle_closed));
    }
    if (kind == Kind::fast) {
      std::printf(", latency p50 %.1f ms p99 %.1f ms max %.1f ms", percentile(tally.latencies_ms, 0.5),
                  percentile(tally.latencies_ms, 0.99), percentile(tally.latencies_ms, 1.0));
    }
    std::printf("\n");
    total_unanswered += tally.closed_unanswered + tally.reset_unanswered + tally.timed_out;
  }
  std::printf("Requests under way when the soak ended (not counted above): %llu\n",
              static_cast<unsigned long long>(abandoned));
  std::printf("Requests neither answered nor refused: %llu\n", static_cast<unsigned long long>(total_unanswered));
  std::printf("Service alive through the soak: %s; answers afterwards: %s; ended with 0 on stdin close: %s\n",
              service_alive ? "yes" : "NO", answers_after ? "yes" : "NO", ended_cleanly ? "yes" : "NO");
  std::printf("Service descriptors: resting %zu, peak %zu, afterwards %zu (%.0f ms after the clients left)%s\n",
              resting_fds, peak_fds, after_fds, settle_ms, after_fds <= resting_fds ? "" : "  NOT BACK");
  std::printf("Service threads: resting %s, afterwards %s; RSS resting %s, afterwards %s\n",
              resting_threads.c_str(), after_threads.c_str(), resting_rss.c_str(), after_rss.c_str());
  const std::string err = read_file(root / "stderr");
  // At most the first 2,000 bytes of the service's standard error are shown.
  if (!err.empty()) std::printf("Service standard error:\n%s\n", err.substr(0, 2000).c_str());
  // Removes the whole temporary tree, including the service's workspace, state and stderr file.
  fs::remove_all(root);
  return 0;
}
