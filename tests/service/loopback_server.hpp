// A loopback HTTP/1.1 server of the test's own, for what the stand-in service
// does not do: answers it never gives (a redirect for a POST, a chosen
// sequence of answers), a hook run at a chosen request, and a record of the
// request heads, which the stand-in does not check.
//
// One thread serves one connection at a time, one request per connection
// (every answer says "Connection: close"), which is how the shell's client
// talks to the service. Every read is bounded. The server stops when the
// object goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace loopback {

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string head;  // the request line and header lines as sent, each ending "\r\n"
  std::string body;
  // The value of the first header of that name (any case), white space trimmed.
  std::optional<std::string> header(std::string_view name) const;
};

struct Answer {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
  std::string body;
};

// 200 (or `status`) with a JSON body.
Answer json_answer(std::string body, int status = 200);

class Server {
 public:
  // Runs on the server's thread for every request, after it was recorded.
  using Handler = std::function<Answer(const Request&)>;

  explicit Server(Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Request> requests() const;
  std::size_t request_count() const;
  // Waits until at least `count` requests have arrived; false at the limit.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  void serve();
  void serve_connection(int client);

  Handler handler_;
  int listen_fd_ = -1;
  int stop_fds_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace loopback
