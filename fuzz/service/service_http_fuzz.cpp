// The stand-in service as a client reaches it: the input is sent whole over
// one loopback connection to a real WebService (request lines, headers,
// bodies, pipelined requests, the API's endpoints and attachment uploads),
// the sending side is closed, and the answer is read to the end. The service
// serves a scratch workspace and web directory for the whole run and listens
// on 127.0.0.1 only.
//
// Input: the bytes of the connection. "@TOKEN@" stands for the service's
// bearer token and "@SERVICE@" for its id, so that seeds can pass the check.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "fuzz_support.hpp"
#include "service_files.hpp"
#include "test_options.hpp"
#include "web_service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrune::web;

constexpr std::string_view kToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kServiceId = "svc-0123456789abcdef0123456789abcdef";

// One service for the whole run, stopped and joined at exit.
class RunningService {
 public:
  RunningService() {
    const fs::path root = fuzz::scratch() / "service";
    fuzz::reset_dir(root / "workspace");
    fuzz::reset_dir(root / "state");
    fuzz::reset_dir(root / "web" / "assets");
    fuzz::write_file(root / "web" / "index.html", "<!doctype html><title>service</title>");
    fuzz::write_file(root / "web" / "assets" / "app.js", "console.log(1)");
    fuzz::write_file(root / "secret.txt", "outside the web directory");
    fs::create_symlink(root / "secret.txt", root / "web" / "escape.txt");
    ServiceIdentity identity{std::string(kServiceId),
                             std::string(kToken),
                             "demo-project",
                             (root / "workspace").string(),
                             fs::canonical(root / "workspace"),
                             fs::canonical(root / "web")};
    workspace_ = fs::canonical(root / "workspace");
    journal_ = std::make_unique<LifecycleJournal>(root / "state", identity.service_id);
    service_ = std::make_unique<WebService>(std::move(identity), TestOptions{}, *journal_, [] {});
    const auto port = service_->bind();
    if (!port) fuzz::broken("the service cannot listen");
    port_ = *port;
    listener_ = std::thread([this] { service_->run(); });
    for (int i = 0; i < 5000 && !service_->running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!service_->running()) fuzz::broken("the service did not start");
  }
  ~RunningService() {
    service_->stop();
    listener_.join();
  }
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;
  int port() const { return port_; }
  const fs::path& workspace() const { return workspace_; }

 private:
  std::unique_ptr<LifecycleJournal> journal_;
  std::unique_ptr<WebService> service_;
  fs::path workspace_;
  int port_ = 0;
  std::thread listener_;
};

// Connects, riding out libFuzzer's timer signal: an interrupted connect goes
// on by itself, and its outcome is read once the socket turns writable.
bool connect_to(int fd, const sockaddr_in& address) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINTR) return false;
  pollfd watch{fd, POLLOUT, 0};
  for (;;) {
    const int ready = ::poll(&watch, 1, 8000);
    if (ready > 0) break;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
  errno = error;
  return error == 0;
}

// Sends `request`, closes the sending side and reads until the service closes.
std::string exchange(int port, std::string_view request) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) fuzz::broken("no socket");
  // Every wait is bounded: the service closes a connection within its own
  // deadlines (a few seconds), well inside this one.
  timeval limit{8, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The client closes first, so each connection leaves a TIME_WAIT behind for
  // a minute: hundreds a second would use up one address's ephemeral ports.
  // Connections come from 254 loopback addresses in turn instead.
  static std::uint32_t next_source = 0;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(0x7f000101u + next_source++ % 254);  // 127.0.1.1 and on
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
    std::fprintf(stderr, "bind: %s\n", std::strerror(errno));
    fuzz::broken("cannot bind a loopback source address");
  }
  if (!connect_to(fd.get(), address)) {
    std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
    fuzz::broken("cannot connect to the service");
  }
  // The service may answer and close before all of it is sent: a short write
  // or a reset is an answer too.
  while (!request.empty()) {
    const ssize_t sent = ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) break;
    request.remove_prefix(static_cast<std::size_t>(sent));
  }
  ::shutdown(fd.get(), SHUT_WR);
  std::string answer;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (got > 0) {
      answer.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      fuzz::broken("the service neither answered nor closed the connection");
    }
    return answer;  // closed, or reset after an answer
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static RunningService service;
  static std::size_t inputs = 0;
  // Stored attachments pile up; between two connections nothing is stored.
  if (++inputs % 1000 == 0) {
    std::error_code ignored;
    fs::remove_all(service.workspace() / ".kestrune", ignored);
  }
  std::string request(fuzz::as_text(data, size));
  request = fuzz::substitute(std::move(request), "@TOKEN@", std::string(kToken));
  request = fuzz::substitute(std::move(request), "@SERVICE@", std::string(kServiceId));
  const std::string answer = exchange(service.port(), request);
  if (!answer.empty()) {
    // Whatever arrived, the service speaks HTTP/1.1 with a three-digit status.
    fuzz::require(answer.size() >= 12 && answer.compare(0, 9, "HTTP/1.1 ") == 0 &&
                      std::isdigit(static_cast<unsigned char>(answer[9])) &&
                      std::isdigit(static_cast<unsigned char>(answer[10])) &&
                      std::isdigit(static_cast<unsigned char>(answer[11])),
                  "an answer that is not HTTP/1.1");
  }
  return 0;
}
