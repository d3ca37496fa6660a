/*
 * Accepts client sockets and carries each one between a single poller thread and a growable pool
 * of worker threads. The poller waits on idle and half-read connections plus an eventfd, and reads
 * until a whole request head is buffered. It then queues the connection for a worker; a malformed
 * or oversized head instead gets a fixed error answer and is drained. A worker wraps the socket in
 * a ConnectionStream and calls the serve callback, then hands the connection back through the
 * arrivals list or closes it. The lists, counters and the stopping flag are shared under one
 * mutex, and stop joins the poller before the workers.
 */
#include "connections.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace kestrune::web {
namespace {

using Clock = ConnectionClock;

// This is the largest single recv, both on the poller and in ConnectionStream.
constexpr std::size_t kReadChunk = 16 * 1024;

// Rounding up makes a deadline 0.3 ms away wait 1 ms instead of returning at once. A passed
// deadline gives 0, and waits are capped at one minute.
int milliseconds_until(Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// A fixed answer written without waiting: for refusals that must not hold up
// the thread that makes them. Whatever does not fit the socket's buffer is lost.
void answer_at_once(int fd, int status, const char* reason) {
  // MSG_DONTWAIT keeps send from blocking, and MSG_NOSIGNAL keeps a closed peer from raising
  // SIGPIPE.
  const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// ip and port are left unchanged for a family other than IPv4 or IPv6. port is still set when the
// address cannot be formatted.
void address_text(const sockaddr_storage& address, std::string& ip, int& port) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    if (::inet_ntop(AF_INET, &v4.sin_addr, text.data(), text.size()) != nullptr) ip = text.data();
    port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (::inet_ntop(AF_INET6, &v6.sin6_addr, text.data(), text.size()) != nullptr) ip = text.data();
    port = ntohs(v6.sin6_port);
  }
}

}  // namespace

// The head ends with a CR LF line followed by an empty CR LF line, so the search looks for
// "\n\r\n" and returns the index just past it. Example: "GET / HTTP/1.1\r\n\r\n" is found at 15
// and gives 18, the full length.
std::size_t request_head_end(std::string_view bytes, std::size_t from) {
  const auto blank = bytes.find("\n\r\n", from);
  return blank == std::string_view::npos ? std::string_view::npos : blank + 3;
}

// Tab and LF are allowed anywhere, and CR only directly before LF; any other byte below 0x20, or
// 0x7F, counts. Example: "a\rb" counts, "a\r\nb" does not.
bool head_has_control_characters(std::string_view head) {
  for (std::size_t i = 0; i < head.size(); ++i) {
    const auto c = static_cast<unsigned char>(head[i]);
    if (c == '\t' || c == '\n') continue;
    if (c == '\r') {
      if (i + 1 < head.size() && head[i + 1] == '\n') continue;
      return true;
    }
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

ConnectionStream::ConnectionStream(int fd, std::string read_ahead, Clock::time_point head_deadline,
                                   const ConnectionLimits& limits)
    : fd_(fd), buffer_(std::move(read_ahead)), head_deadline_(head_deadline), limits_(limits) {}

// Retries after EINTR with the time left recomputed from until. Returns false on timeout or on a
// poll error.
bool ConnectionStream::wait(short events, Clock::time_point until) const {
  for (;;) {
    pollfd pfd{fd_, events, 0};
    const int ready = ::poll(&pfd, 1, milliseconds_until(until));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

// Bytes already buffered count as readable without touching the socket.
bool ConnectionStream::is_readable() const {
  return consumed_ < buffer_.size() ||
         wait(POLLIN, in_head_ ? head_deadline_ : Clock::now() + limits_.read_timeout);
}

bool ConnectionStream::is_writable() const { return wait(POLLOUT, Clock::now() + limits_.write_timeout); }

// The buffer is refilled only once it is fully consumed, by one recv of up to kReadChunk bytes,
// which may hold more than this call asks for. Returns 0 at end of stream, and -1 with failed_ set
// on timeout or error.
ssize_t ConnectionStream::read(char* ptr, size_t size) {
  if (consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = 0;
    const auto until = in_head_ ? head_deadline_ : Clock::now() + limits_.read_timeout;
    std::array<char, kReadChunk> chunk{};
    for (;;) {
      if (!wait(POLLIN, until)) {
        failed_ = true;
        return -1;
      }
      const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        failed_ = true;
        return -1;
      }
      if (n == 0) return 0;
      buffer_.assign(chunk.data(), static_cast<std::size_t>(n));
      break;
    }
  }
  const std::size_t n = std::min(size, buffer_.size() - consumed_);
  std::memcpy(ptr, buffer_.data() + consumed_, n);
  consumed_ += n;
  return static_cast<ssize_t>(n);
}

// Makes one send, which may be partial, and returns the count sent. Every retry after EINTR or
// EAGAIN shares the one deadline set on entry.
ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  const auto until = Clock::now() + limits_.write_timeout;
  for (;;) {
    if (!wait(POLLOUT, until)) {
      failed_ = true;
      return -1;
    }
    const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) failed_ = true;
    return n;
  }
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) address_text(address, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) address_text(address, ip, port);
}

// Returns the bytes received but not yet read by the server, such as the start of a pipelined
// request. The hub keeps them for its next examine.
std::string ConnectionStream::take_read_ahead() {
  std::string rest = buffer_.substr(consumed_);
  buffer_.clear();
  consumed_ = 0;
  return rest;
}

// The poller thread starts in the body, after the limits, the callback and the eventfd are in
// place.
ConnectionHub::ConnectionHub(ConnectionLimits limits, Serve serve)
    : limits_(limits), serve_(std::move(serve)), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  poller_ = std::thread([this] { poll_loop(); });
}

ConnectionHub::~ConnectionHub() { stop(); }

// Adds to the eventfd counter so the poller's poll returns.
void ConnectionHub::wake() {
  const eventfd_t one = 1;
  (void)eventfd_write(wake_fd_.get(), one);
}

// Admission is capped by open_, which counts a connection from here until it is released or
// dropped. When admitted, the socket is moved into the connection, so it is still valid below only
// when the connection was refused and gets a 503.
void ConnectionHub::accept(int fd) {
  UniqueFd socket(fd);
  // An answer leaves in several writes (head, then body). Left to coalesce
  // small writes, the socket would hold each later one until the client
  // acknowledged the first, which clients delay by 40 ms or more: every
  // request on a kept-alive connection would take that long.
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  {
    std::lock_guard lock(mutex_);
    if (!stopping_ && open_ < limits_.max_connections) {
      ++open_;
      auto connection = std::make_unique<Connection>();
      connection->fd = std::move(socket);
      connection->deadline = Clock::now() + limits_.idle_timeout;
      arrivals_.push_back(std::move(connection));
    }
  }
  if (socket.valid()) {
    answer_at_once(socket.get(), 503, "Service Unavailable");
    return;
  }
  wake();
}

// Destroys the connection and lowers the count under the mutex, then wakes anything waiting on
// work_done_.
void ConnectionHub::release(ConnectionPtr connection) {
  std::lock_guard lock(mutex_);
  connection.reset();
  --open_;
  work_done_.notify_all();
}

// Each pass takes the arrivals, examines them, polls the eventfd and the watched sockets until the
// earliest deadline, then settles each outcome. fds[0] is the eventfd, so watched[i] matches fds[i
// + 1].
void ConnectionHub::poll_loop() {
  std::vector<ConnectionPtr> watched;
  std::vector<pollfd> fds;
  for (;;) {
    std::vector<ConnectionPtr> arrived;
    {
      std::lock_guard lock(mutex_);
      arrived.swap(arrivals_);
      if (stopping_) {
        // Arrivals taken on the stopping pass join watched, so the release loop below covers them.
        for (auto& connection : arrived) watched.push_back(std::move(connection));
        break;
      }
    }
    // Acts on what became of a connection; false when it left the poller.
    auto settle = [this](ConnectionPtr& connection, Outcome outcome, Clock::time_point now) {
      switch (outcome) {
        case Outcome::Dispatch:
          dispatch(std::move(connection));
          return false;
        case Outcome::Close:
          release(std::move(connection));
          return false;
        case Outcome::Drain:
          start_draining(*connection, now);
          return true;
        case Outcome::Watch:
          break;
      }
      return true;
    };

    // Arrivals are examined before polling: a returning connection may already hold leftover
    // bytes.
    const auto now = Clock::now();
    for (auto& connection : arrived) {
      // A kept-alive connection may already hold the next (pipelined) head.
      const Outcome outcome =
          connection->phase == Connection::Phase::Draining ? Outcome::Watch : examine(*connection, now);
      if (settle(connection, outcome, now)) watched.push_back(std::move(connection));
    }

    fds.assign(1, pollfd{wake_fd_.get(), POLLIN, 0});
    auto next_deadline = Clock::now() + std::chrono::seconds(60);
    for (const auto& connection : watched) {
      fds.push_back(pollfd{connection->fd.get(), POLLIN, 0});
      next_deadline = std::min(next_deadline, connection->deadline);
    }
    const int ready = ::poll(fds.data(), fds.size(), milliseconds_until(next_deadline));
    if (ready < 0) {
      // EINTR, or a passing shortage (ENOMEM): try again shortly.
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // Reading resets the eventfd counter; otherwise the next poll would return at once.
    if (fds[0].revents != 0) {
      eventfd_t value = 0;
      (void)eventfd_read(wake_fd_.get(), &value);
    }

    const auto checked = Clock::now();
    std::vector<ConnectionPtr> still;
    still.reserve(watched.size());
    for (std::size_t i = 0; i < watched.size(); ++i) {
      auto& connection = watched[i];
      Outcome outcome = Outcome::Watch;
      // Readiness is checked before the deadline, so a connection whose bytes have arrived is read
      // even if its deadline has also passed.
      if (fds[i + 1].revents != 0) {
        outcome = on_readable(*connection, checked);
      } else if (checked >= connection->deadline) {
        outcome = on_deadline(*connection);
      }
      if (settle(connection, outcome, checked)) still.push_back(std::move(connection));
    }
    watched.swap(still);
  }
  // Stopping: nothing watched here is a request under way.
  for (auto& connection : watched) release(std::move(connection));
  // Connections handed back after the swap above are never polled; they are dropped and uncounted
  // here.
  std::lock_guard lock(mutex_);
  for (auto& connection : arrivals_) {
    connection.reset();
    --open_;
  }
  arrivals_.clear();
  work_done_.notify_all();
}

ConnectionHub::Outcome ConnectionHub::on_readable(Connection& connection, Clock::time_point now) {
  std::array<char, kReadChunk> chunk{};
  if (connection.phase == Connection::Phase::Draining) {
    const ssize_t n = ::recv(connection.fd.get(), chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return Outcome::Watch;
    // Closes on end of stream or on an error other than EINTR or EAGAIN.
    if (n <= 0) return Outcome::Close;
    connection.drained += static_cast<std::size_t>(n);
    return connection.drained >= limits_.max_drain_bytes ? Outcome::Close : Outcome::Watch;
  }
  // Never read much past the head limit: the excess is refused anyway.
  const std::size_t room = limits_.max_head_bytes + 1 - std::min(connection.buffer.size(), limits_.max_head_bytes);
  const ssize_t n = ::recv(connection.fd.get(), chunk.data(), std::min(room, chunk.size()), MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return Outcome::Watch;
  if (n <= 0) return Outcome::Close;  // the client went away
  connection.buffer.append(chunk.data(), static_cast<std::size_t>(n));
  return examine(connection, now);
}

ConnectionHub::Outcome ConnectionHub::examine(Connection& connection, Clock::time_point now) {
  if (connection.buffer.empty()) return Outcome::Watch;
  if (connection.phase == Connection::Phase::Idle) {
    // The head's deadline runs from its first byte, however slowly the rest comes.
    connection.phase = Connection::Phase::Head;
    connection.deadline = now + limits_.head_timeout;
  }
  const std::size_t end = request_head_end(connection.buffer, connection.searched);
  // The blank line may begin in what has been searched: go back by its length.
  connection.searched = connection.buffer.size() < 2 ? 0 : connection.buffer.size() - 2;
  // A head counts as too large both when no end is found in more than max_head_bytes and when the
  // end lies past the limit.
  if ((end == std::string::npos && connection.buffer.size() > limits_.max_head_bytes) ||
      (end != std::string::npos && end > limits_.max_head_bytes)) {
    answer_at_once(connection.fd.get(), 431, "Request Header Fields Too Large");
    return Outcome::Drain;
  }
  if (end == std::string::npos) return Outcome::Watch;
  // The buffer keeps the head for the worker, and the next head is searched from 0.
  connection.searched = 0;
  if (head_has_control_characters(std::string_view(connection.buffer).substr(0, end))) {
    answer_at_once(connection.fd.get(), 400, "Bad Request");
    return Outcome::Drain;
  }
  return Outcome::Dispatch;
}

// The answer has been written: no more is sent, and what the client still
// sends is dropped until it closes, for a while at most.
void ConnectionHub::start_draining(Connection& connection, Clock::time_point now) const {
  ::shutdown(connection.fd.get(), SHUT_WR);
  // The buffered bytes are discarded and searched is reset, since nothing read after this is
  // treated as a request.
  connection.phase = Connection::Phase::Draining;
  connection.deadline = now + limits_.drain_time;
  connection.buffer.clear();
  connection.searched = 0;
}

ConnectionHub::Outcome ConnectionHub::on_deadline(Connection& connection) {
  // Only a head that has started arriving gets a 408; an idle or draining connection is just
  // closed.
  if (connection.phase == Connection::Phase::Head) answer_at_once(connection.fd.get(), 408, "Request Timeout");
  return Outcome::Close;
}

void ConnectionHub::dispatch(ConnectionPtr connection) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(connection));
  // A thread is added only when queued requests outnumber idle workers and the pool is below
  // max_workers.
  if (requests_.size() > idle_workers_ && workers_.size() < limits_.max_workers) {
    try {
      workers_.emplace_back([this] { worker_loop(); });
    } catch (const std::system_error&) {
      // No new thread: the request waits for a worker that exists, if any.
      if (workers_.empty()) {
        // With no worker at all the request would never be taken, so it is dropped and uncounted
        // here.
        requests_.pop_back();
        --open_;
        return;
      }
    }
  }
  work_ready_.notify_one();
}

void ConnectionHub::worker_loop() {
  for (;;) {
    ConnectionPtr connection;
    bool last = false;
    {
      std::unique_lock lock(mutex_);
      // idle_workers_ counts the threads waiting here; dispatch compares it with the queue.
      ++idle_workers_;
      work_ready_.wait(lock, [this] { return !requests_.empty() || workers_done_; });
      --idle_workers_;
      // The queue is empty on waking only after stop has set workers_done_, and then the thread
      // ends.
      if (requests_.empty()) return;
      connection = std::move(requests_.front());
      requests_.pop_front();
      // When its grace time runs out, stop shuts down the sockets listed in in_flight_.
      in_flight_.insert(connection->fd.get());
      // Example: with max_requests_per_connection 100, the request made when served is 99 is the
      // last.
      last = stopping_ || connection->served + 1 >= limits_.max_requests_per_connection;
    }

    // The stream takes the buffered bytes and the head deadline that examine set when the head
    // began.
    ConnectionStream stream(connection->fd.get(), std::move(connection->buffer), connection->deadline, limits_);
    After after = serve_(stream, last);
    // A failed stream cannot carry another request, and a last request is never kept open.
    if (stream.failed() || (last && after == After::KeepOpen)) after = After::Close;
    connection->buffer = stream.take_read_ahead();
    ++connection->served;

    std::lock_guard lock(mutex_);
    in_flight_.erase(connection->fd.get());
    // Once stopping_ is set, the poller no longer takes connections back, so each finished one is
    // closed.
    if (stopping_ || after == After::Close) {
      connection.reset();
      --open_;
    } else {
      const auto now = Clock::now();
      if (after == After::Drain) {
        start_draining(*connection, now);
      } else {
        connection->phase = Connection::Phase::Idle;
        connection->deadline = now + limits_.idle_timeout;
      }
      // A kept-alive or draining connection goes back to the poller, which is woken to examine it.
      arrivals_.push_back(std::move(connection));
      wake();
    }
    work_done_.notify_all();
  }
}

void ConnectionHub::stop() {
  // A second call, such as the destructor's after an explicit stop, returns at once.
  std::lock_guard stop_lock(stop_mutex_);
  if (stopped_) return;
  stopped_ = true;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  // The poller is joined first, so nothing more is dispatched while the workers finish.
  if (poller_.joinable()) poller_.join();

  {
    std::unique_lock lock(mutex_);
    // Workers get up to stop_grace to finish the queued and running requests.
    work_done_.wait_until(lock, Clock::now() + limits_.stop_grace,
                          [this] { return requests_.empty() && in_flight_.empty(); });
    // What is still under way ends now: its reads and writes fail at once.
    for (const int fd : in_flight_) ::shutdown(fd, SHUT_RDWR);
    // Queued requests that no worker took are dropped and uncounted.
    open_ -= requests_.size();
    requests_.clear();
    // Set under the mutex so each waiting worker sees it once woken and returns.
    workers_done_ = true;
  }
  work_ready_.notify_all();
  for (auto& worker : workers_) worker.join();
  workers_.clear();
}

}  // namespace kestrune::web
