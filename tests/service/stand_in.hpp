// Test fixture: starts the stand-in local service ("kestrune-web") the way the
// shell does, on 127.0.0.1 with port 0, in a temporary root of its own, and
// talks plain HTTP/1.1 to it.
//
// Layout of a fresh root (every path canonical):
//   <root>/workspace        --workspace, and the child's working directory
//   <root>/state            --private-state; the ready file is
//                           <root>/state/web-ready-desktop-<32 hex>.json
//   <root>/web/index.html   --web-dir
//   <root>/agent-config     --agent-config-root
//   <root>/stdout.log, <root>/stderr.log   the child's captured output
//
// Standard input is a pipe held open by the fixture; close_stdin() asks the
// service to end. The destructor closes it, waits up to 5 s, kills the child if
// it is still there, and removes a root that the fixture created.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace stand_in {

// The page written to <root>/web/index.html unless Options::index_html says otherwise.
inline constexpr const char* kDefaultIndexHtml =
    "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Kestrune</title></head>"
    "<body><div id=\"root\"></div></body></html>\n";

struct Options {
  // Environment variables set for the child on top of the test's own environment
  // (test options such as KESTRUNE_WEB_TEST_NO_READY). Any KESTRUNE_WEB_TEST_
  // variable of the test's own environment is dropped first.
  std::vector<std::pair<std::string, std::string>> env;
  std::string project = "demo-project";
  // Content of <root>/web/index.html.
  std::string index_html = kDefaultIndexHtml;
  // Reuse this root instead of a fresh temporary one (it must already hold the
  // layout above, e.g. the root() of another StandIn). It is not removed.
  std::optional<std::filesystem::path> root;
  // Replaces the whole command line after the program name (for usage tests).
  std::optional<std::vector<std::string>> arguments;
  // The executable; the built stand-in by default.
  std::optional<std::filesystem::path> executable;
};

// A temporary root with the layout above, removed with everything in it when
// released. StandIn::start makes one itself unless Options::root is given.
class Root {
 public:
  static platform::Result<std::unique_ptr<Root>> create(const std::string& index_html = kDefaultIndexHtml);
  ~Root();
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit Root(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// The shell's command line for a root (without the program name).
std::vector<std::string> standard_arguments(const std::filesystem::path& root, const std::string& project,
                                            const std::filesystem::path& ready_file);

// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended through exit(); code is valid
  int code = 0;
  int signal = 0;  // the signal that ended it, when !exited
  bool clean() const { return exited && code == 0; }
};

class StandIn {
 public:
  // Lays out the root and spawns the child. Fails (with a message) when the
  // root or the spawn fails; a child that exits at once is no failure here.
  static platform::Result<std::unique_ptr<StandIn>> start(Options options = {});
  // start() and then wait_ready(): fails when either fails.
  static platform::Result<std::unique_ptr<StandIn>> start_ready(
      Options options = {}, std::chrono::milliseconds limit = std::chrono::seconds(15));
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // Polls for the ready file until it parses and carries a url with a port and
  // a token. Fails when the limit passes or the child ends first.
  platform::Result<void> wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(15));

  // Valid after a successful wait_ready().
  const std::string& url() const { return url_; }  // as written, fragment included
  const std::string& origin() const { return origin_; }  // "http://127.0.0.1:<port>"
  const std::string& token() const { return token_; }
  const std::string& service_id() const { return service_id_; }
  int port() const { return port_; }
  const nlohmann::json& ready_record() const { return ready_record_; }

  const std::string& project() const { return project_; }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path workspace() const { return root_ / "workspace"; }
  std::filesystem::path private_state() const { return root_ / "state"; }
  std::filesystem::path web_dir() const { return root_ / "web"; }
  std::filesystem::path agent_config_root() const { return root_ / "agent-config"; }
  const std::filesystem::path& ready_file() const { return ready_file_; }
  std::filesystem::path anchor_file() const { return private_state() / "web-service.json"; }
  std::filesystem::path journal_file() const { return private_state() / "web-lifecycle.jsonl"; }
  pid_t pid() const { return pid_; }

  // The journal's lines that parse as JSON objects, oldest first.
  std::vector<nlohmann::json> journal() const;
  // The events of this service's journal lines, oldest first.
  std::vector<std::string> journal_events() const;

  // Closes the write end of the child's standard input (idempotent).
  void close_stdin();
  // Waits for the child to end; nothing when the limit passes first.
  std::optional<ExitStatus> wait_exit(std::chrono::milliseconds limit);
  // The exit status when the child has ended (checked without blocking).
  std::optional<ExitStatus> exit_status();
  // SIGKILL and reap (no-op once it has ended).
  void kill();

  std::string captured_stdout() const;
  std::string captured_stderr() const;

 private:
  StandIn() = default;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<ExitStatus> status_;
  std::unique_ptr<Root> owned_root_;
  std::filesystem::path root_;
  std::filesystem::path ready_file_;
  std::string project_;
  std::string url_;
  std::string origin_;
  std::string token_;
  std::string service_id_;
  int port_ = 0;
  nlohmann::json ready_record_;
};

// A plain HTTP/1.1 exchange over a fresh loopback connection ("Connection: close").
struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& lower_name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";  // sent exactly as given
  std::vector<std::pair<std::string, std::string>> headers;
  // Content-Length is added for a non-empty body or a POST unless the headers
  // frame the body themselves (Content-Length or Transfer-Encoding): then the
  // body is sent exactly as given, which may be less than they announce.
  std::string body;
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
};

// Fails on a connection, send or receive error or an unparsable answer.
platform::Result<HttpResponse> http(int port, const HttpRequest& request);

// A raw loopback connection, for clients that hold a socket open, send slowly
// or send what a well-behaved client would not.
class RawConnection {
 public:
  explicit RawConnection(int port);
  // Stops dripping and closes the socket.
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all of `bytes`; false when the connection refuses them.
  bool send(std::string_view bytes);
  // Sends `bytes` one at a time, one every `interval`, from a thread of its
  // own, until they run out, a send fails or the connection is destroyed.
  void drip(std::string bytes, std::chrono::milliseconds interval);
  // Reads until the service closes the connection: the time that took, or
  // nothing when `limit` passes first. What arrived is kept in received().
  std::optional<std::chrono::milliseconds> wait_closed(std::chrono::milliseconds limit);
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  std::string received_;
  std::thread dripper_;
  std::mutex mutex_;
  std::condition_variable stop_changed_;
  bool stop_ = false;
};

// Convenience: the request with "Authorization: Bearer <token>" when a token is given.
platform::Result<HttpResponse> http_get(int port, const std::string& target,
                                        const std::optional<std::string>& token);
platform::Result<HttpResponse> http_post(int port, const std::string& target,
                                         const std::optional<std::string>& token, std::string body,
                                         const std::string& content_type = "application/json");

}  // namespace stand_in
