/*
 * Serves HTTP/1.1 on a free loopback port from one background thread. serve() polls the listening
 * socket together with the read end of a pipe, and a byte written to that pipe by the destructor
 * ends the loop. Each accepted connection is parsed by read_request and appended to requests_
 * under mutex_, with arrived_ notified. The handler's answer is then sent, and the connection is
 * closed after a bounded drain. requests(), request_count() and wait_for_requests() read that
 * record from other threads under the same mutex.
 */
#include "service/loopback_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace loopback {
namespace {

constexpr int kReadWaitMs = 5000;
// The size is checked before each recv, so the head can pass this limit by at most one buffer of
// 4096 bytes before the request is refused.
constexpr std::size_t kHeadLimit = 64 * 1024;
constexpr std::size_t kBodyLimit = 1024 * 1024;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips spaces and tabs at both ends, so "  a b\t" gives "a b". An empty or all-blank view
// returns empty before any length is computed from find_last_not_of.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// True only when poll reports the descriptor ready within wait_ms. A timeout (0) or an error (-1)
// both count as not readable, and a peer that closed also counts as readable, so the following
// recv sees 0.
bool readable(int fd, int wait_ms) {
  pollfd wait{fd, POLLIN, 0};
  return ::poll(&wait, 1, wait_ms) == 1;
}

void send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t wrote = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (wrote <= 0) return;
    sent += static_cast<std::size_t>(wrote);
  }
}

// Reads one request: its head, then as many body bytes as Content-Length says.
std::optional<Request> read_request(int client) {
  std::string bytes;
  std::size_t head_end = std::string::npos;
  char buffer[4096];
  while (head_end == std::string::npos) {
    if (bytes.size() > kHeadLimit || !readable(client, kReadWaitMs)) return std::nullopt;
    const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) return std::nullopt;
    bytes.append(buffer, static_cast<std::size_t>(got));
    head_end = bytes.find("\r\n\r\n");
  }
  Request request;
  // Keeps the last header line's CRLF, so every line in head ends with \r\n, which Request::header
  // needs to find each line's end. For "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", head ends just after
  // "Host: x\r\n".
  request.head = bytes.substr(0, head_end + 2);
  const auto line_end = request.head.find("\r\n");
  const std::string line = request.head.substr(0, line_end);
  const auto first_space = line.find(' ');
  const auto second_space = line.find(' ', first_space + 1);
  if (first_space == std::string::npos || second_space == std::string::npos) return std::nullopt;
  request.method = line.substr(0, first_space);
  request.target = line.substr(first_space + 1, second_space - first_space - 1);

  std::size_t length = 0;
  // strtoul reads leading digits only, so a value with no leading digits counts as 0 and no body
  // is awaited.
  if (auto declared = request.header("Content-Length")) length = std::strtoul(declared->c_str(), nullptr, 10);
  if (length > kBodyLimit) return std::nullopt;
  request.body = bytes.substr(head_end + 4);
  while (request.body.size() < length) {
    if (!readable(client, kReadWaitMs)) return std::nullopt;
    const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) return std::nullopt;
    request.body.append(buffer, static_cast<std::size_t>(got));
  }
  return request;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  // Matching is by prefix: the lowercased name plus a colon is compared with the same number of
  // lowercased bytes at the start of a line. So "content-length:" matches "Content-Length: 5" but
  // not "Content-Length : 5".
  const std::string wanted = lower(name) + ":";
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line = std::string_view(head).substr(start, end - start);
    if (lower(line.substr(0, wanted.size())) == wanted) {
      return std::string(trim(line.substr(wanted.size())));
    }
    at = end;
  }
  return std::nullopt;
}

Answer json_answer(std::string body, int status) {
  Answer answer;
  answer.status = status;
  // The reason is chosen by status alone, so a 302 carries "OK" and a 404 or 500 carries "Error".
  answer.reason = status < 400 ? "OK" : "Error";
  answer.headers = {{"Content-Type", "application/json"}};
  answer.body = std::move(body);
  return answer;
}

Server::Server(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves port 0, so bind takes any free port, and getsockname then reads back
  // which one for port() and origin().
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::pipe2(stop_fds_, O_CLOEXEC) != 0) {
    std::abort();  // no loopback socket: nothing here can run
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// The byte on the pipe makes serve() return at its next poll, so a connection already being served
// is finished first. join comes before the closes, so the thread never polls a closed descriptor.
Server::~Server() {
  (void)!::write(stop_fds_[1], "x", 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_fds_[0]);
  ::close(stop_fds_[1]);
}

void Server::serve() {
  for (;;) {
    pollfd watched[2] = {{listen_fd_, POLLIN, 0}, {stop_fds_[0], POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) continue;
    if (watched[1].revents != 0) return;
    if (watched[0].revents == 0) continue;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) serve_connection(client);
  }
}

void Server::serve_connection(int client) {
  auto request = read_request(client);
  if (!request) {
    ::close(client);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(*request);
  }
  arrived_.notify_all();
  const Answer answer = handler_(*request);
  std::string bytes = "HTTP/1.1 " + std::to_string(answer.status) + " " + answer.reason + "\r\n";
  for (const auto& [name, value] : answer.headers) bytes += name + ": " + value + "\r\n";
  bytes += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
  bytes += answer.body;
  send_all(client, bytes);
  ::shutdown(client, SHUT_WR);
  // Let the client read the answer and close first, so that nothing it still
  // sends is met with a reset (bounded).
  char drain[512];
  while (readable(client, 1000) && ::recv(client, drain, sizeof drain, 0) > 0) {
  }
  ::close(client);
}

std::vector<Request> Server::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t Server::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool Server::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

}  // namespace loopback
