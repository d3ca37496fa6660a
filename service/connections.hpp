// The listener's connections, kept apart from the HTTP handling.
//
// A connection costs no thread while it is idle or while its request head is
// still arriving: one poller thread watches all of them, closing a connection
// that stays idle too long or whose head is not whole within an overall
// deadline (whatever it drips meanwhile). Only a request whose head is complete
// goes to a worker; workers are started on demand up to a cap, and a connection
// beyond the total cap is refused at once. So idle or slow clients below the
// cap never keep a quick request from being answered.
#pragma once

#include <sys/types.h>

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "service_files.hpp"

namespace kestrune::web {

using ConnectionClock = std::chrono::steady_clock;

struct ConnectionLimits {
  // How long a connection may wait for the first byte of a request (a new
  // connection or a kept-alive one).
  std::chrono::milliseconds idle_timeout{2000};
  // From the first byte of a request head to its blank line.
  std::chrono::milliseconds head_timeout{3000};
  std::size_t max_head_bytes = 64 * 1024;
  // Each read of a request body and each write of an answer.
  std::chrono::milliseconds read_timeout{5000};
  std::chrono::milliseconds write_timeout{5000};
  // After an answer that may have left part of a body unread, what the client
  // still sends is read and dropped for this long (at most this many bytes)
  // before the socket closes, so that the close does not reset the connection
  // under the answer.
  std::chrono::milliseconds drain_time{1000};
  std::size_t max_drain_bytes = 32u << 20;
  std::size_t max_requests_per_connection = 100;
  std::size_t max_connections = 512;
  std::size_t max_workers = 64;
  // After stop(), how long requests under way may take to be answered.
  std::chrono::milliseconds stop_grace{2000};
};

// The offset just past the blank line that ends a request head in `bytes`, or
// npos while the head is not whole. Like the parser, a line ending in a bare
// line feed does not end the head; only an empty CRLF line does. The search
// starts at `from` (bytes before it were searched already).
std::size_t request_head_end(std::string_view bytes, std::size_t from = 0);

// True when a request head holds a control character that HTTP does not allow
// there: anything below 0x20 but a tab or a line feed, a carriage return that
// does not end a line, and DEL. (The parser would cut a value at a NUL and
// compare what is left.)
bool head_has_control_characters(std::string_view head);

// One connection's socket as the HTTP library reads and writes it. It starts
// with the bytes read ahead by the poller (the whole head); until end_head(),
// reads are bounded by the head's deadline, after it each read by read_timeout.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, std::string read_ahead, ConnectionClock::time_point head_deadline,
                   const ConnectionLimits& limits);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

  // The head has been parsed; what follows is body.
  void end_head() { in_head_ = false; }
  // A read or write timed out or failed: the connection is not to be reused.
  bool failed() const { return failed_; }
  // Bytes read ahead but not consumed (a pipelined next request).
  std::string take_read_ahead();

 private:
  bool wait(short events, ConnectionClock::time_point until) const;

  int fd_;
  std::string buffer_;
  std::size_t consumed_ = 0;
  ConnectionClock::time_point head_deadline_;
  const ConnectionLimits& limits_;
  bool in_head_ = true;
  bool failed_ = false;
};

class ConnectionHub {
 public:
  // What follows an answer.
  enum class After {
    KeepOpen,  // wait for the next request
    Close,
    Drain,  // part of a body may be unread: read and drop it for a while, then close
  };
  // Answers one request whose head is whole in the stream. `last`: the answer
  // must close the connection. Runs on a worker thread.
  using Serve = std::function<After(ConnectionStream& stream, bool last)>;

  ConnectionHub(ConnectionLimits limits, Serve serve);
  ~ConnectionHub();
  ConnectionHub(const ConnectionHub&) = delete;
  ConnectionHub& operator=(const ConnectionHub&) = delete;

  // Takes an accepted socket (the hub owns it from now on). Over the cap or
  // once stopping, it is answered 503 without waiting and closed.
  void accept(int fd);
  // Closes idle connections and unfinished heads at once, gives the requests
  // under way stop_grace to be answered, then shuts down what remains and
  // joins every thread. Idempotent; after it every socket is closed.
  void stop();

 private:
  struct Connection {
    UniqueFd fd;
    std::string buffer;  // read ahead of the parser
    enum class Phase { Idle, Head, Draining } phase = Phase::Idle;
    ConnectionClock::time_point deadline;
    std::size_t searched = 0;  // how much of the buffer holds no head end
    std::size_t drained = 0;
    std::size_t served = 0;
  };
  using ConnectionPtr = std::unique_ptr<Connection>;
  enum class Outcome { Watch, Dispatch, Close, Drain };

  void poll_loop();
  Outcome on_readable(Connection& connection, ConnectionClock::time_point now);
  Outcome examine(Connection& connection, ConnectionClock::time_point now);
  Outcome on_deadline(Connection& connection);
  void start_draining(Connection& connection, ConnectionClock::time_point now) const;
  void dispatch(ConnectionPtr connection);
  void worker_loop();
  void release(ConnectionPtr connection);
  void wake();

  const ConnectionLimits limits_;
  const Serve serve_;
  UniqueFd wake_fd_;

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable work_done_;
  std::vector<ConnectionPtr> arrivals_;  // for the poller: new, kept alive or to drain
  std::deque<ConnectionPtr> requests_;  // whole heads waiting for a worker
  std::set<int> in_flight_;  // sockets a worker is answering on
  std::size_t open_ = 0;  // every connection the hub holds
  std::size_t idle_workers_ = 0;
  bool stopping_ = false;
  bool workers_done_ = false;
  std::vector<std::thread> workers_;
  std::thread poller_;
  std::mutex stop_mutex_;  // one stop() at a time
  bool stopped_ = false;
};

}  // namespace kestrune::web
