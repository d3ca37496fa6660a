// The service HTTP client against the real stand-in service on 127.0.0.1:
// every operation's main path and refusals, driven by the stand-in's test
// options, and the request rules (no redirects, no proxy, body limits, the
// token kept out of every text).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "connection/anchor.hpp"
#include "connection/journal.hpp"
#include "connection/ready_file.hpp"
#include "connection/service_client.hpp"
#include "service/loopback_server.hpp"
#include "service/stand_in.hpp"
#include "test_support.hpp"

namespace {

using namespace kestrune;
using namespace std::chrono_literals;
using json = nlohmann::json;
using Env = std::vector<std::pair<std::string, std::string>>;
namespace fs = std::filesystem;

// A connection id that a test can name in KESTRUNE_WEB_TEST_BUILD_JSON before
// the service (whose own id is random) has started.
constexpr const char* kNamedId = "svc-named";

// A loopback listener that never accepts: a request that reaches it is
// detected as a connection waiting in its backlog.
class Trap {
 public:
  Trap() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  // Closing the listening descriptor also drops any connection still waiting in its backlog.
  ~Trap() { ::close(fd_); }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Polling a listening socket with a zero timeout reports POLLIN when a completed connection sits
  // in the backlog, so this returns at once without ever accepting.
  bool reached() const {
    pollfd wait{fd_, POLLIN, 0};
    return ::poll(&wait, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback listener that answers the first request it gets with 200 and a
// fixed JSON body, for answers that the stand-in service never gives. Every
// wait is bounded; the listener closes when the object goes.
class CannedAnswer {
 public:
  // The port is found the same way as in Trap. The server thread is started last so that `fd_` and
  // `port_` are already set when serve_once reads them through `this`.
  explicit CannedAnswer(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    server_ = std::thread([this] { serve_once(); });
  }
  // The join comes before the close so the thread never polls a closed descriptor. When no request
  // arrives, the join waits out the 10-second poll in serve_once.
  ~CannedAnswer() {
    server_.join();
    ::close(fd_);
  }
  // Copying is deleted because the thread holds `this`, and a copy would close the same descriptor
  // a second time.
  CannedAnswer(const CannedAnswer&) = delete;
  CannedAnswer& operator=(const CannedAnswer&) = delete;

  ServiceConnection connection() const {
    return {connection_test::ready_url(port_), connection_test::kToken, "svc-1"};
  }

 private:
  // Waits up to 10,000 ms for input and gives false on a timeout or a poll error. This is what
  // bounds every wait in this class.
  static bool readable(int fd) {
    pollfd wait{fd, POLLIN, 0};
    return ::poll(&wait, 1, 10000) == 1;
  }

  // Reads the request head and as many body bytes as its Content-Length
  // says, so that closing the connection resets nothing the client still sends.
  static void read_request(int client) {
    // `wanted` stays npos until the blank line that ends the head has arrived. From then on, the
    // loop stops once head, separator and body are all in.
    std::string request;
    std::size_t wanted = std::string::npos;
    char buffer[4096];
    while (request.size() < wanted && readable(client)) {
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      // A closed connection (0) or a receive error (-1) ends the read with whatever has arrived.
      if (got <= 0) return;
      request.append(buffer, static_cast<std::size_t>(got));
      const std::size_t head_end = request.find("\r\n\r\n");
      if (wanted == std::string::npos && head_end != std::string::npos) {
        // The head is lowercased on a copy so the header is found whatever its case. The leading
        // "\r\n" in the search makes it match only at the start of a header line, never inside the
        // request line.
        std::string head = request.substr(0, head_end);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::size_t field = head.find("\r\ncontent-length:");
        // The offset 17 is the length of "\r\ncontent-length:", and stoul skips the blank after
        // the colon. For example, a head ending at offset 120 with Content-Length: 10 gives wanted
        // = 120 + 4 + 10 = 134. A head with no such field counts as a body of 0 bytes.
        const std::size_t body = field == std::string::npos ? 0 : std::stoul(head.substr(field + 17));
        wanted = head_end + 4 + body;
      }
    }
  }

  // Only one connection is accepted per object, and it gets one answer with an exact
  // Content-Length and Connection: close. Nothing happens when no client arrives within the wait.
  void serve_once() {
    if (!readable(fd_)) return;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    read_request(client);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                               "Content-Length: " + std::to_string(body_.size()) +
                               "\r\nConnection: close\r\n\r\n" + body_;
    // send may write only part of the answer, so the loop resumes at `sent`. MSG_NOSIGNAL turns a
    // peer that has already closed into an error return instead of SIGPIPE.
    std::size_t sent = 0;
    while (sent < answer.size()) {
      const ssize_t wrote = ::send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (wrote <= 0) break;
      sent += static_cast<std::size_t>(wrote);
    }
    ::close(client);
  }

  // The fixed body sent with every answer, unchanged from construction.
  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  // Runs serve_once exactly once and is joined by the destructor.
  std::thread server_;
};

// Sets environment variables for one scope and restores them after.
class ScopedEnv {
 public:
  // The previous value, or its absence, is saved before each change, and a nullopt value unsets
  // the variable. Setting the same name twice saves two entries; the second holds the value from
  // the first set.
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~ScopedEnv() {
    // Restoring in reverse order means the oldest saved value of a name is written last. For a
    // name set twice, the variable ends as it was before the first set.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  // Pairs of name and earlier value in the order of the set calls; nullopt means the variable was
  // unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// start() fills `service`, `launch` and `connection`, and each test or case calls it before
// anything else. Loops reset `service` between cases so that every case runs against a fresh
// service with only its own options.
class ServiceClientTest : public ::testing::Test {
 protected:
  // Starts a stand-in with these test options and reads its ready file the
  // way the shell does.
  void start(Env env = {}, std::string index_html = stand_in::kDefaultIndexHtml) {
    // A failing ASSERT here returns only from start itself, which is why every caller wraps it in
    // ASSERT_NO_FATAL_FAILURE.
    stand_in::Options options;
    options.env = std::move(env);
    options.index_html = std::move(index_html);
    auto started = stand_in::StandIn::start(std::move(options));
    ASSERT_TRUE(started.ok()) << started.error();
    service = std::move(started.value());
    auto ready = service->wait_ready();
    ASSERT_TRUE(ready.ok()) << ready.error() << "\n" << service->captured_stderr();
    // The launch options take the service's own directories and project. The ready file is then
    // read against them, and later status probes compare the reply's identity with these same
    // values.
    launch.workspace = service->workspace();
    launch.private_state = service->private_state();
    launch.project = service->project();
    launch.agent_config_root = service->agent_config_root();
    auto read = read_ready_file(service->ready_file(), launch);
    ASSERT_TRUE(read.ok()) << read.error();
    // A successful read can still find no connection, so both the result and its value are checked
    // before dereferencing.
    ASSERT_TRUE(read.value().has_value());
    connection = *read.value();
  }

  // Keeps the address and token but replaces the id with kNamedId. It matches only a service whose
  // replies were made to name that id; against the default service, whose id is random, it is a
  // foreign id.
  ServiceConnection named_connection() const {
    ServiceConnection named = connection;
    named.service_id = kNamedId;
    return named;
  }

  // Same address and id with a different token, which the service answers with 401 in the tests
  // below.
  ServiceConnection with_token(const std::string& token) const {
    ServiceConnection other = connection;
    other.token = token;
    return other;
  }

  // Polls the status until its phase is one of `phases` (bounded, not timed).
  std::optional<Status> wait_for_phase(std::initializer_list<std::string_view> phases) {
    // Tries at most 200 times, sleeping 25 ms between tries, so the sleeps add up to about 5 s on
    // top of up to 2 s per probe. An error or an unreachable service ends the wait at once with
    // nullopt.
    for (int attempt = 0; attempt < 200; ++attempt) {
      auto status = probe_service_status(connection, launch, 2s);
      if (!status.ok() || !status.value()) return std::nullopt;
      for (const auto phase : phases) {
        if (status.value()->phase == phase) return *status.value();
      }
      std::this_thread::sleep_for(25ms);
    }
    return std::nullopt;
  }

  std::unique_ptr<stand_in::StandIn> service;
  LaunchOptions launch;
  ServiceConnection connection;
};

// "status <phase>", "unreachable" or "error: <text>".
std::string probe_outcome(const platform::Result<std::optional<Status>>& result) {
  if (!result.ok()) return "error: " + result.error();
  if (!result.value()) return "unreachable";
  return "status " + result.value()->phase;
}

// Builds the expected text in the same "error: " form that probe_outcome and the outcome lambdas
// produce.
std::string error_of(std::string_view text) { return "error: " + std::string(text); }

// The ready file, read as the shell reads it, must give the service's own address, origin, token
// and id, and a first probe must see it running with no shutdown.
TEST_F(ServiceClientTest, ReadyFileOfARunningServiceConnectsAndProbes) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(connection.url, service->url());
  EXPECT_EQ(url_origin_string(connection), service->origin());
  EXPECT_EQ(connection.token, service->token());
  EXPECT_EQ(connection.service_id, service->service_id());

  auto status = probe_service_status(connection, launch, 2s);
  ASSERT_TRUE(status.ok()) << status.error();
  ASSERT_TRUE(status.value().has_value());
  EXPECT_EQ(status.value()->phase, "running");
  EXPECT_EQ(status.value()->version, "0.2.12");
  EXPECT_EQ(status.value()->project_id, launch.project);
  EXPECT_FALSE(status.value()->shutdown.has_value());
}

TEST_F(ServiceClientTest, ProbeOutcomes) {
  struct Case {
    std::string name;
    Env env;
    std::string expected;
    std::chrono::milliseconds limit = 2s;
  };
  // The 1,000-byte padding still passes, but a 65,536-byte padding pushes the whole body over the
  // 65,536-byte limit and makes it invalid. A reply 3,000 ms late against a 300 ms limit counts as
  // unreachable, not as an error.
  const std::vector<Case> cases = {
      {"phase exiting", {{"KESTRUNE_WEB_TEST_PHASE", "exiting"}}, "status exiting"},
      {"phase needs_attention", {{"KESTRUNE_WEB_TEST_PHASE", "needs_attention"}},
       "status needs_attention"},
      {"unknown phase", {{"KESTRUNE_WEB_TEST_PHASE", "sleeping"}}, error_of(kServicePhaseUnknown)},
      {"another service id", {{"KESTRUNE_WEB_TEST_STATUS_SERVICE_ID", "svc-other"}},
       error_of(kServiceIdentityForeign)},
      {"another project", {{"KESTRUNE_WEB_TEST_STATUS_PROJECT_ID", "other-project"}},
       error_of(kServiceIdentityForeign)},
      {"another workspace", {{"KESTRUNE_WEB_TEST_STATUS_WORKSPACE", "/elsewhere"}},
       error_of(kServiceIdentityForeign)},
      {"a small padding", {{"KESTRUNE_WEB_TEST_STATUS_PAD_BYTES", "1000"}}, "status running"},
      {"a body above 65,536 bytes", {{"KESTRUNE_WEB_TEST_STATUS_PAD_BYTES", "65536"}},
       error_of(kServiceIdentityInvalid)},
      {"an answer later than the limit", {{"KESTRUNE_WEB_TEST_STATUS_DELAY_MS", "3000"}},
       "unreachable", 300ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start(c.env));
    EXPECT_EQ(probe_outcome(probe_service_status(connection, launch, c.limit)), c.expected);
    // Stopping the service before the next start keeps one case's options from reaching the next.
    service.reset();
  }
}

// Status bodies written out whole; they name a service id and workspace that
// the test's connection and launch options are made to match.
TEST_F(ServiceClientTest, ProbeReadsTheStatusStrictly) {
  // The shared members name svc-named and /w-named. named_connection and named_launch below are
  // set to match them, so each case differs only in the part it tests.
  const std::string base = R"("service_id":"svc-named","project_id":"demo-project","workspace":"/w-named","version":"0.2.12")";
  struct Case {
    std::string name;
    std::string body;
    std::string expected;
  };
  // A positional array of seven values is also accepted. A foreign id wins over an unknown phase,
  // so identity is judged before phase. Trailing text, a repeated member, a body of 65,536
  // brackets and nesting 32,000 deep are all reported as invalid.
  const std::vector<Case> cases = {
      {"object", "{" + base + R"(,"phase":"stopping","projects":[]})", "status stopping"},
      {"array of seven values",
       R"(["svc-named","demo-project","/w-named","0.2.12","ready_to_exit",[],{"command_id":"c"}])",
       "status ready_to_exit"},
      {"empty object", "{}", error_of(kServiceIdentityInvalid)},
      {"projects missing", "{" + base + R"(,"phase":"running"})", error_of(kServiceIdentityInvalid)},
      {"trailing text", "{" + base + R"(,"phase":"running","projects":[]} {})",
       error_of(kServiceIdentityInvalid)},
      {"a member twice", "{" + base + R"(,"phase":"running","phase":"running","projects":[]})",
       error_of(kServiceIdentityInvalid)},
      {"identity before phase", R"({"service_id":"svc-x","project_id":"demo-project","workspace":"/w-named","version":"0.2.12","phase":"sleeping","projects":[]})",
       error_of(kServiceIdentityForeign)},
      {"unknown phase", "{" + base + R"(,"phase":"paused","projects":[]})",
       error_of(kServicePhaseUnknown)},
      {"64 KiB of [", std::string(65536, '['), error_of(kServiceIdentityInvalid)},
      {"a shutdown nested 32,000 deep",
       "{" + base + R"(,"phase":"running","projects":[],"shutdown":)" + std::string(32000, '[') +
           std::string(32000, ']') + "}",
       error_of(kServiceIdentityInvalid)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start({{"KESTRUNE_WEB_TEST_STATUS_JSON", c.body}}));
    LaunchOptions named_launch = launch;
    named_launch.workspace = "/w-named";
    EXPECT_EQ(probe_outcome(probe_service_status(named_connection(), named_launch, 2s)), c.expected);
    service.reset();
  }
}

// A refused token and a stopped service both give a result with no value rather than an error,
// while a workspace spelled with a trailing slash still matches.
TEST_F(ServiceClientTest, ProbeOfAnUnreachableServiceIsNoError) {
  ASSERT_NO_FATAL_FAILURE(start());
  // 401: the service refuses another token.
  EXPECT_EQ(probe_outcome(probe_service_status(with_token(std::string(64, 'b')), launch, 2s)),
            "unreachable");
  // The workspace written with a trailing "/" is still this workspace.
  LaunchOptions slash = launch;
  slash.workspace = launch.workspace.string() + "/";
  EXPECT_EQ(probe_outcome(probe_service_status(connection, slash, 2s)), "status running");
  // After the kill nothing listens on the port, and that too is reported as unreachable.
  service->kill();
  EXPECT_EQ(probe_outcome(probe_service_status(connection, launch, 2s)), "unreachable");
}

TEST_F(ServiceClientTest, RedirectsAreNeverFollowed) {
  // The redirect points at a listener that never accepts. If the client had followed it, a
  // connection would be waiting there.
  Trap target;
  ASSERT_NO_FATAL_FAILURE(start({{"KESTRUNE_WEB_TEST_STATUS_REDIRECT", target.url("/api/v1/service")}}));
  // The 302 answer itself is read as the status, and it is none.
  EXPECT_EQ(probe_outcome(probe_service_status(connection, launch, 2s)),
            error_of(kServiceIdentityInvalid));
  EXPECT_FALSE(target.reached());
}

// The heads of the shell's requests, which the stand-in does not check, as a
// loopback server of the test's own receives them.
TEST(RequestHeads, NameTheBodysTypeAndCarryTheToken) {
  loopback::Server server([](const loopback::Request&) {
    return loopback::json_answer(R"({"path":"/w/a.txt"})");
  });
  const ServiceConnection connection{connection_test::ready_url(server.port()),
                                     connection_test::kToken, "svc-1"};
  Status status;
  status.version = "0.2.12";
  // The duplicate and unsorted project ids b, a, b must be sent as ["a","b"], sorted with the
  // duplicate dropped. Object keys in the expected bodies are in alphabetical order, the order
  // nlohmann::json keeps for objects.
  status.projects = json::array({json{{"project_id", "b"}}, json{{"project_id", "a"}},
                                 json{{"project_id", "b"}}});
  // The explicit length of 10 keeps the leading NUL byte from ending the string. The body holds
  // NUL, 0xff, CR, LF and a space, and must arrive byte for byte.
  const std::string bytes("\0\xff\r\n bytes", 10);
  struct Case {
    std::string what;
    std::function<void()> call;
    std::string method;
    std::string target;
    std::optional<std::string> content_type;
    std::string body;
  };
  // The upload name "a b+c.txt" must reach the server as a%20b%2Bc.txt. The status probe must
  // carry neither a Content-Type nor a body.
  const std::vector<Case> cases = {
      {"the finish of a shutdown",
       [&] { (void)post_service_json(connection, shutdown_finish_path("c-1"), json(ShutdownFinish{false, "svc-1"}), 5s); },
       "POST", "/api/v1/service/shutdown/c-1/finish", "application/json; charset=utf-8",
       R"({"acknowledge_unconfirmed":false,"service_id":"svc-1"})"},
      {"a shutdown request",
       [&] { (void)request_service_shutdown(connection, status, "cmd-1", 5s); },
       "POST", "/api/v1/service/shutdown", "application/json; charset=utf-8",
       R"({"command_id":"cmd-1","expected_version":"0.2.12","project_ids":["a","b"],"service_id":"svc-1"})"},
      {"an upload", [&] { (void)upload_attachment(connection, "demo-project", "a b+c.txt", bytes, 5s); },
       "POST", "/api/v1/projects/demo-project/attachments?name=a%20b%2Bc.txt",
       "application/octet-stream", bytes},
      {"a status probe", [&] { (void)probe_service_status(connection, LaunchOptions{}, 5s); },
       "GET", "/api/v1/service", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = server.request_count();
    c.call();
    // Each call must send exactly one request, or back() would look at the wrong one.
    ASSERT_EQ(server.request_count(), before + 1);
    const loopback::Request request = server.requests().back();
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.target, c.target);
    // Checks the raw request line too, so method, target and protocol version appear exactly as
    // expected.
    EXPECT_EQ(request.head.substr(0, request.head.find("\r\n")),
              c.method + " " + c.target + " HTTP/1.1");
    EXPECT_EQ(request.header("Content-Type"), c.content_type);
    EXPECT_EQ(request.header("Authorization"), "Bearer " + connection_test::kToken);
    EXPECT_EQ(request.body, c.body);
  }
}

// A JSON post is done on any answer below 400, a redirect included, which is
// never followed; from 400 on it is not confirmed.
TEST(JsonPosts, AnyAnswerBelow400IsDoneAndARedirectLeadsNowhere) {
  // Every answer carries a Location that points at `elsewhere`. Its request count staying at zero
  // shows that no answer, redirect or not, was followed.
  loopback::Server elsewhere([](const loopback::Request&) { return loopback::json_answer("{}"); });
  // Atomic because the handler, run by the loopback server, reads the code that the loop below
  // changes.
  std::atomic<int> status = 200;
  loopback::Server server([&](const loopback::Request&) {
    loopback::Answer answer;
    answer.status = status.load();
    answer.reason = "Answer";
    answer.headers = {{"Location", elsewhere.origin() + "/api/v1/service/shutdown"}};
    // A 204 answer is sent with no body.
    if (answer.status != 204) answer.body = "{}";
    return answer;
  });
  const ServiceConnection connection{connection_test::ready_url(server.port()),
                                     connection_test::kToken, "svc-1"};
  // Thirteen codes are tried, one request each, which is the count checked after the loop. Every
  // code below 400 counts as done and every code from 400 on as not confirmed.
  for (const int answered : {200, 202, 204, 301, 302, 303, 307, 308, 400, 404, 409, 500, 503}) {
    SCOPED_TRACE(answered);
    status = answered;
    auto result = post_service_json(connection, "/api/v1/service/shutdown", json{{"a", 1}}, 5s);
    if (answered < 400) {
      EXPECT_TRUE(result.ok()) << result.error();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), kShutdownNotConfirmed);
    }
  }
  EXPECT_EQ(server.request_count(), 13u);
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST_F(ServiceClientTest, ProxySettingsOfTheEnvironmentAreIgnored) {
  Trap proxy;
  ScopedEnv env;
  // All four proxy variables point at a listener that never accepts. Unsetting no_proxy and
  // NO_PROXY removes any exemption for the loopback address, so only the client's own setting
  // keeps these requests direct.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.set(name, proxy.url());
  }
  env.set("no_proxy", std::nullopt);
  env.set("NO_PROXY", std::nullopt);
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(probe_outcome(probe_service_status(connection, launch, 2s)), "status running");
  EXPECT_TRUE(build_supports_desktop(connection, 2s));
  auto uploaded = upload_attachment(connection, launch.project, "p.txt", "x", 5s);
  EXPECT_TRUE(uploaded.ok());
  // Probe, build check and upload all went straight to the service, since no connection is waiting
  // at the proxy.
  EXPECT_FALSE(proxy.reached());
}

// The first three checks use the default service. The table then uses named_connection, because
// its build bodies name kNamedId. Only schema 1 with a backend version and desktop_cors true
// counts as support; a missing endpoint, a redirect, an error or any other body counts as none.
TEST_F(ServiceClientTest, BuildSupportsDesktop) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_TRUE(build_supports_desktop(connection, 2s));
  EXPECT_FALSE(build_supports_desktop(named_connection(), 2s));  // another service id
  EXPECT_FALSE(build_supports_desktop(with_token(std::string(64, 'b')), 2s));  // 401

  struct Case {
    std::string name;
    Env env;
    bool supported;
  };
  const std::string id = kNamedId;
  const std::vector<Case> cases = {
      {"named build", {{"KESTRUNE_WEB_TEST_BUILD_JSON", R"({"service_id":")" + id + R"(","schema_version":1,"backend_version":"0.2.12","capabilities":{"desktop_cors":true}})"}}, true},
      {"no build endpoint", {{"KESTRUNE_WEB_TEST_BUILD_404", "1"}}, false},
      {"a redirect, not followed", {{"KESTRUNE_WEB_TEST_BUILD_STATUS", "302"}}, false},
      {"a server error", {{"KESTRUNE_WEB_TEST_BUILD_STATUS", "500"}}, false},
      {"schema 2", {{"KESTRUNE_WEB_TEST_BUILD_JSON", R"({"service_id":")" + id + R"(","schema_version":2,"backend_version":"0.2.12","capabilities":{"desktop_cors":true}})"}}, false},
      {"no desktop_cors", {{"KESTRUNE_WEB_TEST_BUILD_JSON", R"({"service_id":")" + id + R"(","schema_version":1,"backend_version":"0.2.12","capabilities":{}})"}}, false},
      {"desktop_cors false", {{"KESTRUNE_WEB_TEST_BUILD_JSON", R"({"service_id":")" + id + R"(","schema_version":1,"backend_version":"0.2.12","capabilities":{"desktop_cors":false}})"}}, false},
      {"no capabilities", {{"KESTRUNE_WEB_TEST_BUILD_JSON", R"({"service_id":")" + id + R"(","schema_version":1,"backend_version":"0.2.12"})"}}, false},
      {"no backend_version", {{"KESTRUNE_WEB_TEST_BUILD_JSON", R"({"service_id":")" + id + R"(","schema_version":1,"capabilities":{"desktop_cors":true}})"}}, false},
      {"not JSON", {{"KESTRUNE_WEB_TEST_BUILD_JSON", "<html>"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start(c.env));
    EXPECT_EQ(build_supports_desktop(named_connection(), 2s), c.supported);
    service.reset();
  }
}

TEST_F(ServiceClientTest, VerifyServiceIdentity) {
  // Any value other than healthy is shown as "unreachable".
  auto outcome = [](const platform::Result<ServiceHealth>& result) -> std::string {
    if (!result.ok()) return "error: " + result.error();
    return result.value() == ServiceHealth::healthy ? "healthy" : "unreachable";
  };
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(outcome(verify_service_identity(connection, launch, 1s)), "healthy");
  EXPECT_EQ(outcome(verify_service_identity(named_connection(), launch, 1s)),
            error_of(kServiceIdentityForeign));
  // 401 is a failed exchange that is not a missing endpoint: no status probe.
  EXPECT_EQ(outcome(verify_service_identity(with_token(std::string(64, 'b')), launch, 1s)),
            "unreachable");

  struct Case {
    std::string name;
    Env env;
    std::string expected;
  };
  // A 404, 405 or 501 from the build endpoint falls back to the status, while 500, 503, a redirect
  // and 204 end as unreachable with no second request. In the build body only the service id and
  // the record's shape are judged. The fallback shares the 1 s limit, so a status 3,000 ms late is
  // unreachable.
  const std::vector<Case> cases = {
      {"missing build endpoint falls back to the status",
       {{"KESTRUNE_WEB_TEST_BUILD_404", "1"}}, "healthy"},
      {"fallback status of another service",
       {{"KESTRUNE_WEB_TEST_BUILD_404", "1"}, {"KESTRUNE_WEB_TEST_STATUS_SERVICE_ID", "svc-x"}},
       error_of(kServiceIdentityForeign)},
      {"fallback status in an unknown phase",
       {{"KESTRUNE_WEB_TEST_BUILD_404", "1"}, {"KESTRUNE_WEB_TEST_PHASE", "sleeping"}},
       error_of(kServicePhaseUnknown)},
      {"fallback status later than what is left",
       {{"KESTRUNE_WEB_TEST_BUILD_404", "1"}, {"KESTRUNE_WEB_TEST_STATUS_DELAY_MS", "3000"}},
       "unreachable"},
      {"405 falls back to the status", {{"KESTRUNE_WEB_TEST_BUILD_STATUS", "405"}}, "healthy"},
      {"501 falls back to the status", {{"KESTRUNE_WEB_TEST_BUILD_STATUS", "501"}}, "healthy"},
      // The status would answer healthy: unreachable shows it was not asked.
      {"500 is unreachable without a second request", {{"KESTRUNE_WEB_TEST_BUILD_STATUS", "500"}},
       "unreachable"},
      {"503 is unreachable", {{"KESTRUNE_WEB_TEST_BUILD_STATUS", "503"}}, "unreachable"},
      {"a redirect is an answer other than 200", {{"KESTRUNE_WEB_TEST_BUILD_STATUS", "302"}},
       "unreachable"},
      {"204 is an answer other than 200", {{"KESTRUNE_WEB_TEST_BUILD_STATUS", "204"}},
       "unreachable"},
      {"build of another service",
       {{"KESTRUNE_WEB_TEST_BUILD_JSON", R"({"service_id":"svc-x","schema_version":1,"backend_version":"0.2.12"})"}},
       error_of(kServiceIdentityForeign)},
      {"build that is no record", {{"KESTRUNE_WEB_TEST_BUILD_JSON", R"({"service_id":"svc-x"})"}},
       error_of(kServiceIdentityInvalid)},
      {"build of 64 KiB of [", {{"KESTRUNE_WEB_TEST_BUILD_JSON", std::string(65536, '[')}},
       error_of(kServiceIdentityInvalid)},
      {"schema and capabilities are not looked at",
       {{"KESTRUNE_WEB_TEST_BUILD_JSON", R"({"service_id":"svc-named","schema_version":7,"backend_version":"9"})"}},
       "named healthy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start(c.env));
    // "named healthy" is a marker in the table, not an outcome: it selects the named connection
    // and expects healthy.
    if (c.expected == "named healthy") {
      EXPECT_EQ(outcome(verify_service_identity(named_connection(), launch, 1s)), "healthy");
    } else {
      EXPECT_EQ(outcome(verify_service_identity(connection, launch, 1s)), c.expected);
    }
    service.reset();
  }
}

TEST_F(ServiceClientTest, VerifyWebBuild) {
  auto outcome = [](const platform::Result<WebBuildMatch>& result) -> std::string {
    if (!result.ok()) return "error: " + result.error();
    switch (result.value()) {
      case WebBuildMatch::same:
        return "same";
      case WebBuildMatch::different:
        return "different";
      case WebBuildMatch::unverifiable:
        return "unverifiable";
    }
    // Reached only for a value outside the three named cases.
    return "?";
  };
  const std::string page = stand_in::kDefaultIndexHtml;
  const std::string id = kNamedId;
  // Builds a build body that names kNamedId followed by the given members, to be used with
  // named_connection.
  auto build = [&](const std::string& members) {
    return Env{{"KESTRUNE_WEB_TEST_BUILD_JSON", R"({"service_id":")" + id + "\"," + members + "}"}};
  };
  // 15 bytes of doctype plus 65,536 x's, cut back to exactly 65,536 bytes. Adding "x" then gives
  // 65,537 bytes, one over the limit.
  std::string big_page = "<!doctype html>" + std::string(65536, 'x');
  big_page.resize(65536);
  std::string one_byte_off = page;
  // Only the last byte changes, so nothing but a full comparison of the pages tells them apart.
  one_byte_off.back() = ' ';

  struct Case {
    std::string name;
    Env env;
    std::string served;
    std::string installed;
    std::string expected;
  };
  // A foreign build id is an error, not a result. A schema other than 1, a missing version, a
  // failing or missing endpoint, a non-HTML content type, an empty or oversized page and bytes
  // that are not UTF-8 are all reported as unverifiable. The content type is matched without
  // regard to case or a charset parameter.
  const std::vector<Case> cases = {
      {"same page and version", build(R"("schema_version":1,"backend_version":"0.2.12")"), page,
       page, "same"},
      {"a page one byte off", build(R"("schema_version":1,"backend_version":"0.2.12")"), page,
       one_byte_off, "different"},
      {"another backend version", build(R"("schema_version":1,"backend_version":"0.2.13")"), page,
       page, "different"},
      {"backend version with a suffix", build(R"("schema_version":1,"backend_version":"0.2.12 ")"),
       page, page, "different"},
      {"schema 2", build(R"("schema_version":2,"backend_version":"0.2.12")"), page, page,
       "unverifiable"},
      {"build without backend version", build(R"("schema_version":1)"), page, page,
       "unverifiable"},
      {"build of another service",
       {{"KESTRUNE_WEB_TEST_BUILD_JSON", R"({"service_id":"svc-x","schema_version":1,"backend_version":"0.2.12"})"}},
       page, page, error_of(kServiceIdentityChanged)},
      {"no build endpoint", {{"KESTRUNE_WEB_TEST_BUILD_404", "1"}}, page, page, "unverifiable"},
      {"build endpoint failing", {{"KESTRUNE_WEB_TEST_BUILD_STATUS", "500"}}, page, page,
       "unverifiable"},
      {"page served as XHTML",
       [&] {
         Env env = build(R"("schema_version":1,"backend_version":"0.2.12")");
         env.emplace_back("KESTRUNE_WEB_TEST_INDEX_CONTENT_TYPE", "application/xhtml+xml");
         return env;
       }(),
       page, page, "unverifiable"},
      {"content type in other case with a charset",
       [&] {
         Env env = build(R"("schema_version":1,"backend_version":"0.2.12")");
         env.emplace_back("KESTRUNE_WEB_TEST_INDEX_CONTENT_TYPE", "Text/HTML; charset=utf-8");
         return env;
       }(),
       page, page, "same"},
      {"pages of exactly 65,536 bytes", build(R"("schema_version":1,"backend_version":"0.2.12")"),
       big_page, big_page, "same"},
      {"served page of 65,537 bytes", build(R"("schema_version":1,"backend_version":"0.2.12")"),
       big_page + "x", big_page, "unverifiable"},
      {"installed page empty", build(R"("schema_version":1,"backend_version":"0.2.12")"), page, "",
       "unverifiable"},
      {"installed page above 65,536 bytes",
       build(R"("schema_version":1,"backend_version":"0.2.12")"), page, big_page + "x",
       "unverifiable"},
      {"installed page not UTF-8", build(R"("schema_version":1,"backend_version":"0.2.12")"), page,
       page + "\xff", "unverifiable"},
      {"served page not UTF-8", build(R"("schema_version":1,"backend_version":"0.2.12")"),
       page + "\xff", page, "unverifiable"},
  };
  connection_test::TempRoot installation;
  const fs::path installed_index = installation.path() / "index.html";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The installed page is rewritten before each case's service starts, so every case compares
    // against its own bytes.
    ASSERT_NO_FATAL_FAILURE(connection_test::write_file(installed_index, c.installed));
    ASSERT_NO_FATAL_FAILURE(start(c.env, c.served));
    EXPECT_EQ(outcome(verify_web_build(named_connection(), installed_index, 4s)), c.expected);
    service.reset();
  }

  // The stand-in's own build, as an installation of the same version sees it;
  // the installed page counts only as a regular file of its own.
  ASSERT_NO_FATAL_FAILURE(connection_test::write_file(installed_index, page));
  // A symlink to the regular file, a directory and a missing name must each be unverifiable, even
  // though the symlink leads to the same page.
  fs::create_symlink(installed_index, installation.path() / "link.html");
  fs::create_directory(installation.path() / "folder.html");
  ASSERT_NO_FATAL_FAILURE(start());
  const std::pair<std::string, std::string> installed_cases[] = {
      {"index.html", "same"},
      {"link.html", "unverifiable"},
      {"folder.html", "unverifiable"},
      {"missing.html", "unverifiable"},
  };
  for (const auto& [name, expected] : installed_cases) {
    EXPECT_EQ(outcome(verify_web_build(connection, installation.path() / name, 4s)), expected)
        << name;
  }
  // A zero time limit leaves no time for any request, so even the matching page is unverifiable.
  EXPECT_EQ(outcome(verify_web_build(connection, installed_index, 0ms)), "unverifiable");
}

// The order matters. The probe supplies the Status that the shutdown request is built from. The
// service must then reach ready_to_exit with the command id before any finish is posted. A finish
// for an unknown command is refused and changes nothing, and only the finish for cmd-1 is
// recorded, after which the service exits cleanly.
TEST_F(ServiceClientTest, ShutdownHandOffToTheFinish) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto status = probe_service_status(connection, launch, 2s);
  ASSERT_TRUE(status.ok() && status.value());
  ASSERT_TRUE(request_service_shutdown(connection, *status.value(), "cmd-1", 1s).ok());

  const auto ready = wait_for_phase({"ready_to_exit"});
  ASSERT_TRUE(ready.has_value());
  ASSERT_TRUE(ready->shutdown.has_value());
  EXPECT_EQ((*ready->shutdown)["command_id"], "cmd-1");

  EXPECT_FALSE(lifecycle_finish_accepted(launch, connection.service_id));
  // A finish for a command the service never saw is refused (404).
  auto unknown = post_service_json(connection, shutdown_finish_path("cmd-2"),
                                   json(ShutdownFinish{false, connection.service_id}), 1s);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), kShutdownNotConfirmed);

  auto finished = post_service_json(connection, shutdown_finish_path("cmd-1"),
                                    json(ShutdownFinish{false, connection.service_id}), 1s);
  ASSERT_TRUE(finished.ok()) << finished.error();
  EXPECT_TRUE(lifecycle_finish_accepted(launch, connection.service_id));

  const auto ended = service->wait_exit(10s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->clean());
  EXPECT_TRUE(lifecycle_listener_closed(launch, connection.service_id));
  // The closed-listener record belongs to this service id only; another id is not reported as
  // closed.
  EXPECT_FALSE(lifecycle_listener_closed(launch, "svc-other"));
}

TEST_F(ServiceClientTest, ShutdownThatNeedsAttention) {
  ASSERT_NO_FATAL_FAILURE(start({{"KESTRUNE_WEB_TEST_NEEDS_ATTENTION", "1"}}));
  auto status = probe_service_status(connection, launch, 2s);
  ASSERT_TRUE(status.ok() && status.value());
  ASSERT_TRUE(request_service_shutdown(connection, *status.value(), "cmd-1", 1s).ok());
  const auto attention = wait_for_phase({"needs_attention"});
  ASSERT_TRUE(attention.has_value());
  ASSERT_TRUE(attention->shutdown.has_value());
  // The shutdown record's projects hold two conversations, and only the unconfirmed one is
  // returned, together with its project.
  const auto entries = unconfirmed_conversation_entries((*attention->shutdown)["projects"]);
  ASSERT_EQ(entries.size(), 1u);  // the confirmed and paused one is left out
  EXPECT_EQ(entries[0].conversation_id, "conv-interrupted-1");
  EXPECT_EQ(entries[0].project_id, launch.project);
}

TEST_F(ServiceClientTest, ShutdownRefusals) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto status = probe_service_status(connection, launch, 2s);
  ASSERT_TRUE(status.ok() && status.value());

  // Adding a project with no project_id makes the request fail as having no projects.
  Status malformed = *status.value();
  malformed.projects.push_back(json{{"name", "no id"}});
  auto refused = request_service_shutdown(connection, malformed, "cmd-1", 1s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kShutdownNoProjects);

  // The service refuses a request that expects another version (409).
  Status other_version = *status.value();
  other_version.version = "0.0.1";
  auto conflict = request_service_shutdown(connection, other_version, "cmd-1", 1s);
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.error(), kShutdownNotConfirmed);

  // Neither started a shutdown.
  auto after = probe_service_status(connection, launch, 2s);
  ASSERT_TRUE(after.ok() && after.value());
  EXPECT_EQ(after.value()->phase, "running");

  auto wrong_token = request_service_shutdown(with_token(std::string(64, 'b')), *status.value(),
                                              "cmd-1", 1s);
  ASSERT_FALSE(wrong_token.ok());
  EXPECT_EQ(wrong_token.error(), kShutdownNotConfirmed);
}

// Reads the file in binary as one string; a file that cannot be opened gives an empty string.
std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(ServiceClientTest, UploadAttachment) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    std::string name;
    std::string stored_name;
  };
  // The service decodes the name strictly; it arrives intact only when every
  // byte outside letters, digits and "-._~" was percent-encoded.
  const Case cases[] = {
      {"a b+c.txt", "a b+c.txt"},
      {"plain-Name_0.9~x", "plain-Name_0.9~x"},
      {"\xc3\xa9t\xc3\xa9 100%.pdf", "\xc3\xa9t\xc3\xa9 100%.pdf"},
      {"q?x=1&y#z", "q?x=1&y#z"},
  };
  for (const Case& c : cases) {
    auto path = upload_attachment(connection, launch.project, c.name, "bytes of " + c.name, 10s);
    ASSERT_TRUE(path.ok()) << c.name << ": " << path.error();
    EXPECT_EQ(fs::path(*path).filename().string(), c.stored_name);
    EXPECT_EQ(read_whole(*path), "bytes of " + c.name);
  }

  auto refused = upload_attachment(with_token(std::string(64, 'b')), launch.project, "a.txt", "x",
                                   10s);
  ASSERT_FALSE(refused.ok());
  // A refused token gives the general upload failure, not a path.
  EXPECT_EQ(refused.error(), kUploadFailed);
}

// Replies that anything holding the service's port could give; each is
// refused with the reply's own text, not passed on as a path.
TEST(UploadReplies, ThatAreNoSoundRecordAreRefused) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> path;
  };
  // A fresh CannedAnswer answers each case, and its destructor joins before the next case starts.
  // A control character in the path (NUL, a line break or U+001F) and an oversized body are all
  // refused as an invalid reply.
  const Case cases[] = {
      {"a sound reply", R"({"path":"/w/a.txt"})", "/w/a.txt"},
      {"64 KiB of [", std::string(65536, '['), std::nullopt},
      {"a path holding NUL", R"({"path":"/w/a\u0000.txt"})", std::nullopt},
      {"a path holding a line break", R"({"path":"/w/a\n.txt"})", std::nullopt},
      {"a path holding U+001F", R"({"path":"/w/a\u001f.txt"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedAnswer server(c.body);
    auto result = upload_attachment(server.connection(), "p", "a.txt", "x", 10s);
    if (c.path) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(*result, *c.path);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), kUploadReplyInvalid);
    }
  }
}

TEST_F(ServiceClientTest, UploadOfExactly25MiBIsSent) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Distinct first and last bytes make a transfer that lost or cut either end fail the comparison.
  std::string bytes(kUploadLimit, 'z');
  bytes.front() = 'a';
  bytes.back() = 'b';
  auto path = upload_attachment(connection, launch.project, "big.bin", bytes, 30s);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(fs::file_size(*path), kUploadLimit);
  EXPECT_EQ(read_whole(*path), bytes);

  // One byte over kUploadLimit is refused with kUploadTooLarge.
  bytes.push_back('c');
  auto refused = upload_attachment(connection, launch.project, "bigger.bin", bytes, 30s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kUploadTooLarge);
}

TEST_F(ServiceClientTest, AnchorOfARunningService) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto found = read_service_anchor(launch);
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_TRUE(found.value().has_value());
  EXPECT_EQ(found.value()->url, connection.url);
  EXPECT_EQ(found.value()->service_id, connection.service_id);

  // In smoke mode the anchor gives no service even while one is running.
  LaunchOptions smoke = launch;
  smoke.smoke = true;
  auto in_smoke = read_service_anchor(smoke);
  ASSERT_TRUE(in_smoke.ok());
  EXPECT_FALSE(in_smoke.value().has_value());

  // A crashed service leaves its anchor and ready file behind: nothing answers.
  service->kill();
  ASSERT_TRUE(fs::exists(service->anchor_file()));
  auto after_crash = read_service_anchor(launch);
  ASSERT_TRUE(after_crash.ok()) << after_crash.error();
  EXPECT_FALSE(after_crash.value().has_value());
}

// A status naming another project makes the anchor read fail with that same foreign-identity error
// instead of reporting no service.
TEST_F(ServiceClientTest, AnchorPassesStatusRefusalsOn) {
  ASSERT_NO_FATAL_FAILURE(start({{"KESTRUNE_WEB_TEST_STATUS_PROJECT_ID", "other-project"}}));
  auto found = read_service_anchor(launch);
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error(), kServiceIdentityForeign);
}

// Nothing the client writes (error texts, and standard error, where a verbose
// transfer log would land) carries the token or the address with its fragment.
TEST_F(ServiceClientTest, TokenAppearsInNoErrorText) {
  // The 70,000-byte padding makes the status too large to accept, and the build body names another
  // service. Together with the wrong token and a path that does not exist, most of the calls below
  // fail and leave error texts to check.
  ASSERT_NO_FATAL_FAILURE(start({{"KESTRUNE_WEB_TEST_STATUS_PAD_BYTES", "70000"},
                                 {"KESTRUNE_WEB_TEST_BUILD_JSON", R"({"service_id":"svc-x","schema_version":1,"backend_version":"0.2.12"})"}}));
  const std::string wrong_token(64, 'c');
  const fs::path installed_index = service->root() / "installed-index.html";
  ASSERT_NO_FATAL_FAILURE(connection_test::write_file(installed_index, "<html>"));

  // Standard error is flushed before and after the redirection, so buffered output lands on the
  // descriptor it was written for. The saved duplicate of descriptor 2 is restored afterwards.
  std::fflush(stderr);
  const int saved = ::dup(2);
  const fs::path log = service->root() / "client-stderr.log";
  const int capture = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(capture, 0);
  ::dup2(capture, 2);

  std::vector<std::string> texts;
  auto keep = [&](const auto& result) {
    if (!result.ok()) texts.push_back(result.error());
  };
  keep(probe_service_status(connection, launch, 2s));
  keep(verify_service_identity(connection, launch, 2s));
  keep(verify_web_build(connection, installed_index, 2s));
  Status status;
  status.version = "0.2.12";
  keep(request_service_shutdown(with_token(wrong_token), status, "cmd", 2s));
  keep(post_service_json(connection, "/api/v1/nothing", json::object(), 2s));
  keep(upload_attachment(with_token(wrong_token), launch.project, "a.txt", "x", 2s));
  keep(read_service_anchor(launch));

  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(capture);

  // At least six of the seven calls must fail, so that the checks below cover most of the error
  // texts.
  ASSERT_GE(texts.size(), 6u);
  for (const std::string& text : texts) {
    EXPECT_EQ(text.find(connection.token), std::string::npos) << text;
    EXPECT_EQ(text.find(wrong_token), std::string::npos) << text;
    // No error text may hold an address with a scheme or a token parameter, in addition to neither
    // token itself.
    EXPECT_EQ(text.find("http://"), std::string::npos) << text;
    EXPECT_EQ(text.find("token="), std::string::npos) << text;
  }
  // The captured standard error must hold neither token nor any Authorization header.
  const std::string logged = read_whole(log);
  EXPECT_EQ(logged.find(connection.token), std::string::npos);
  EXPECT_EQ(logged.find(wrong_token), std::string::npos);
  EXPECT_EQ(logged.find("Authorization"), std::string::npos);
}

}  // namespace
