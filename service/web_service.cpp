#include "web_service.hpp"

#include <sys/socket.h>
#include <sys/stat.h>

#include <httplib.h>

#include <charconv>
#include <cstdint>
#include <chrono>
#include <ctime>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "attachments.hpp"
#include "command_line.hpp"
#include "connections.hpp"
#include "static_files.hpp"

namespace kestrune::web {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kJsonType = "application/json";

void answer_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), kJsonType);
}

void answer_error(httplib::Response& res, int status, const std::string& code,
                  const std::string& message) {
  Json body;
  body["error"] = code;
  body["message"] = message;
  answer_json(res, status, body);
}

bool needs_token(const std::string& path) { return path == "/api" || path.rfind("/api/", 0) == 0; }

// The desktop application's page, the one other origin the build identity
// announces ("desktop_cors"): it may read the API's answers and send the
// bearer token. No other origin is ever named in an answer.
constexpr const char* kAppOrigin = "kestrune-app://localhost";

bool from_app_origin(const httplib::Request& req) {
  return req.has_header("Origin") && req.get_header_value("Origin") == kAppOrigin;
}

// The application page's preflight of an API request; it carries no token.
bool is_app_preflight(const httplib::Request& req) {
  return req.method == "OPTIONS" && needs_token(req.path) && from_app_origin(req);
}

// A JSON object parsed from a request body, or nothing.
std::optional<nlohmann::json> json_object(const std::string& body) {
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  return value;
}

std::optional<std::string> string_member(const nlohmann::json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

}  // namespace

bool bearer_matches(std::string_view header, std::string_view token) {
  const std::string expected = "Bearer " + std::string(token);
  // The expected length is public (the token's length is fixed); only the
  // content must not leak through timing.
  if (header.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    difference = static_cast<unsigned char>(difference | (static_cast<unsigned char>(header[i]) ^
                                                          static_cast<unsigned char>(expected[i])));
  }
  return difference == 0;
}

namespace {

// The JSON endpoints take small bodies; only attachments are large.
constexpr std::size_t kMaxJsonBodyBytes = 64 * 1024;

constexpr const char* kStatusPath = "/api/v1/service";
constexpr const char* kBuildPath = "/api/v1/service/build";
constexpr const char* kShutdownPath = "/api/v1/service/shutdown";
constexpr const char* kFinishPattern = R"(/api/v1/service/shutdown/([^/]+)/finish)";
constexpr const char* kAttachmentPattern = R"(/api/v1/projects/([^/]+)/attachments)";

// An endpoint of the API as the head check sees it: a GET route takes no body.
struct ApiRoute {
  const char* method;
  std::regex path;
  std::size_t body_limit;
};

// A request refused on its head alone, before any of its body is read.
struct Refusal {
  int status;
  std::string code;
  std::string message;
  std::string allow;  // the Allow header of a 405
};

// The Content-Length of a request: nothing when absent; a value that is not
// plain digits (or too large to hold) counts as malformed.
struct DeclaredLength {
  bool present = false;
  bool malformed = false;
  std::uint64_t value = 0;
};

DeclaredLength declared_length(const httplib::Request& req) {
  DeclaredLength out;
  if (!req.has_header("Content-Length")) return out;
  out.present = true;
  const std::string text = req.get_header_value("Content-Length");
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out.value);
  out.malformed = text.empty() || error != std::errc() || end != text.data() + text.size();
  return out;
}

bool carries_body(const httplib::Request& req) {
  const auto length = declared_length(req);
  return req.has_header("Transfer-Encoding") || (length.present && (length.malformed || length.value > 0));
}

void answer_refusal(httplib::Response& res, const Refusal& refusal) {
  if (refusal.status == 401) res.set_header("WWW-Authenticate", "Bearer");
  if (!refusal.allow.empty()) res.set_header("Allow", refusal.allow);
  answer_error(res, refusal.status, refusal.code, refusal.message);
}

// Reads a whole request body of at most `limit` bytes. Nothing when it is
// larger (`too_large` set) or cannot be read.
std::optional<std::string> read_body(const httplib::ContentReader& reader, const httplib::Response& res,
                                     std::size_t limit, bool& too_large) {
  std::string bytes;
  too_large = false;
  const bool read = reader([&](const char* data, std::size_t length) {
    if (bytes.size() + length > limit) {
      too_large = true;
      return false;
    }
    bytes.append(data, length);
    return true;
  });
  if (res.status == 413) too_large = true;
  if (too_large || !read) return std::nullopt;
  return bytes;
}

// The library hands every accepted socket to process_and_close_socket, which
// it lets a subclass override: here the socket goes to the connection hub,
// which calls back into the library's request processing once a request's head
// is whole. The library's accept loop only ever calls the task queue with that
// hand-over, so the queue runs it at once and, when the accept loop ends,
// stops the hub.
class GuardedServer final : public httplib::Server {
 public:
  // Decides, from a parsed head, what follows its answer.
  using HeadCheck = std::function<ConnectionHub::After(httplib::Request&)>;

  GuardedServer(const ConnectionLimits& limits, HeadCheck check)
      : check_(std::move(check)),
        hub_(limits, [this](ConnectionStream& stream, bool last) { return serve(stream, last); }) {
    new_task_queue = [this] { return new HubQueue(hub_); };
    // The Keep-Alive header the library writes then tells the hub's limits.
    set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits.idle_timeout).count());
    set_keep_alive_max_count(limits.max_requests_per_connection);
  }

  // The library listens with a backlog of 5: a burst of connections would have
  // the kernel drop the excess and the client retry a second later. Listening
  // again on the bound socket widens it.
  void widen_backlog() { (void)::listen(svr_sock_, SOMAXCONN); }

 private:
  class HubQueue final : public httplib::TaskQueue {
   public:
    explicit HubQueue(ConnectionHub& hub) : hub_(hub) {}
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override { hub_.stop(); }

   private:
    ConnectionHub& hub_;
  };

  bool process_and_close_socket(socket_t sock) override {
    hub_.accept(sock);
    return true;
  }

  ConnectionHub::After serve(ConnectionStream& stream, bool last) {
    auto after = ConnectionHub::After::KeepOpen;
    bool connection_closed = false;
    const bool answered = process_request(stream, last, connection_closed, [&](httplib::Request& req) {
      stream.end_head();
      after = check_(req);
    });
    if (after == ConnectionHub::After::KeepOpen && (!answered || connection_closed))
      after = ConnectionHub::After::Close;
    return after;
  }

  const HeadCheck check_;
  ConnectionHub hub_;
};

// Test variant only (the option is never set otherwise): one line per request
// head, so tests can see which requests came and in what order.
void log_request(const std::string& path, const httplib::Request& req, std::mutex& mutex) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const nlohmann::json line{
      {"t_us", std::chrono::duration_cast<std::chrono::microseconds>(now).count()},
      {"method", req.method},
      {"path", req.path}};
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::lock_guard lock(mutex);
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
}

}  // namespace

struct WebService::Impl {
  Impl(ServiceIdentity id, TestOptions opts, LifecycleJournal& log, std::function<void()> finished)
      : identity(std::move(id)),
        options(std::move(opts)),
        journal(log),
        on_finish_accepted(std::move(finished)),
        hand_off(identity.project, options.needs_attention),
        api_routes{{"GET", std::regex(kStatusPath), 0},
                   {"GET", std::regex(kBuildPath), 0},
                   {"POST", std::regex(kShutdownPath), kMaxJsonBodyBytes},
                   {"POST", std::regex(kFinishPattern), kMaxJsonBodyBytes},
                   {"POST", std::regex(kAttachmentPattern), kMaxAttachmentBytes}},
        server(ConnectionLimits{}, [this](httplib::Request& req) { return prepare(req); }) {}

  void install_routes();
  ConnectionHub::After prepare(httplib::Request& req) const;
  std::optional<Refusal> admission(const httplib::Request& req) const;
  void get_status(httplib::Response& res) const;
  void get_build(httplib::Response& res) const;
  void post_shutdown(const std::string& request_body, httplib::Response& res);
  void post_finish(const httplib::Request& req, const std::string& request_body, httplib::Response& res);
  void post_attachment(const httplib::Request& req, const std::string& bytes, httplib::Response& res);
  void get_static(const httplib::Request& req, httplib::Response& res) const;

  const ServiceIdentity identity;
  const TestOptions options;
  LifecycleJournal& journal;
  const std::function<void()> on_finish_accepted;
  HandOff hand_off;
  const std::vector<ApiRoute> api_routes;
  GuardedServer server;
  mutable std::mutex request_log_mutex;
};

// Runs once a head is parsed, before anything else looks at the request.
ConnectionHub::After WebService::Impl::prepare(httplib::Request& req) const {
  if (options.request_log) log_request(*options.request_log, req, request_log_mutex);
  // Every answer is whole: a range, let alone many overlapping ones, is never
  // cut out of it (a client may always be answered in full).
  req.ranges.clear();
  const bool body = carries_body(req);
  const bool refused = admission(req).has_value();
  if (!body && !refused) return ConnectionHub::After::KeepOpen;
  // A refused request's body is never read, and a body may stop being read at
  // its limit: either way the connection cannot carry another request.
  req.headers.erase("Connection");
  req.headers.emplace("Connection", "close");
  return body ? ConnectionHub::After::Drain : ConnectionHub::After::Close;
}

// What is refused on the head alone. Called before the library reads a body
// (and before it answers "100 Continue"), so nothing refused is ever read.
std::optional<Refusal> WebService::Impl::admission(const httplib::Request& req) const {
  if (is_app_preflight(req)) return std::nullopt;
  const bool api = needs_token(req.path);
  if (api && !bearer_matches(req.get_header_value("Authorization"), identity.token))
    return Refusal{401, "unauthorized", "a valid bearer token is required", ""};
  if (req.has_header("Content-Encoding"))
    return Refusal{415, "unsupported_encoding", "request bodies are taken without a content encoding", ""};
  const auto length = declared_length(req);
  if (length.malformed) return Refusal{400, "invalid_request", "the Content-Length is not a number", ""};

  std::size_t body_limit = 0;
  if (api) {
    const ApiRoute* path_match = nullptr;
    const ApiRoute* match = nullptr;
    for (const auto& route : api_routes) {
      if (!std::regex_match(req.path, route.path)) continue;
      path_match = &route;
      const bool head_of_get = req.method == "HEAD" && std::string_view(route.method) == "GET";
      if (req.method == route.method || head_of_get) match = &route;
    }
    if (path_match == nullptr) return Refusal{404, "not_found", "no such endpoint", ""};
    if (match == nullptr)
      return Refusal{405, "method_not_allowed", "this endpoint takes another method", path_match->method};
    body_limit = match->body_limit;
  } else if (req.method != "GET" && req.method != "HEAD") {
    return Refusal{405, "method_not_allowed", "only GET and HEAD are served here", "GET, HEAD"};
  }
  if ((body_limit == 0 && carries_body(req)) || (length.present && length.value > body_limit))
    return Refusal{413, "too_large", "the body exceeds " + std::to_string(body_limit) + " bytes", ""};
  return std::nullopt;
}

void WebService::Impl::install_routes() {
  server.set_payload_max_length(kMaxAttachmentBytes);
  // Ranges are ignored (see prepare): say so, rather than the library's
  // "bytes" on HEAD answers.
  server.set_default_headers({{"Accept-Ranges", "none"}});

  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (needs_token(req.path)) {
      // The answer differs by origin: a cache must not hand one to another.
      res.set_header("Vary", "Origin");
      if (from_app_origin(req)) res.set_header("Access-Control-Allow-Origin", kAppOrigin);
    }
    if (is_app_preflight(req)) {
      res.status = 204;
      res.set_header("Access-Control-Allow-Methods", "GET, HEAD, POST");
      res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type");
      res.set_header("Access-Control-Max-Age", "600");
      return httplib::Server::HandlerResponse::Handled;
    }
    const auto refusal = admission(req);
    if (!refusal) return httplib::Server::HandlerResponse::Unhandled;
    answer_refusal(res, *refusal);
    return httplib::Server::HandlerResponse::Handled;
  });
  // A client that waits for "100 Continue" learns of a refusal before it sends
  // the body.
  server.set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
    const auto refusal = admission(req);
    if (!refusal) return 100;
    answer_refusal(res, *refusal);
    return refusal->status;
  });

  // The bodies of the JSON endpoints are read through a reader too, so that
  // their limit holds for a chunked body as well.
  auto json_body = [](const httplib::ContentReader& reader, httplib::Response& res) {
    bool too_large = false;
    auto body = read_body(reader, res, kMaxJsonBodyBytes, too_large);
    if (too_large) answer_error(res, 413, "too_large", "the body exceeds 65536 bytes");
    else if (!body) answer_error(res, 400, "invalid_request", "the body could not be read");
    return body;
  };

  server.Get(kStatusPath, [this](const httplib::Request&, httplib::Response& res) { get_status(res); });
  server.Get(kBuildPath, [this](const httplib::Request&, httplib::Response& res) { get_build(res); });
  server.Post(kShutdownPath, [this, json_body](const httplib::Request&, httplib::Response& res,
                                               const httplib::ContentReader& reader) {
    if (const auto body = json_body(reader, res)) post_shutdown(*body, res);
  });
  server.Post(kFinishPattern, [this, json_body](const httplib::Request& req, httplib::Response& res,
                                                const httplib::ContentReader& reader) {
    if (const auto body = json_body(reader, res)) post_finish(req, *body, res);
  });
  server.Post(kAttachmentPattern, [this](const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader& reader) {
    // The body is read first, whatever follows: an answer that leaves a body
    // unread ends its connection.
    bool too_large = false;
    const auto bytes = read_body(reader, res, kMaxAttachmentBytes, too_large);
    if (too_large) return answer_error(res, 413, "too_large", "the attachment exceeds 26214400 bytes");
    if (!bytes) return answer_error(res, 400, "invalid_request", "the body could not be read");
    post_attachment(req, *bytes, res);
  });
  server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { get_static(req, res); });
}

void WebService::Impl::get_status(httplib::Response& res) const {
  if (options.status_delay.count() > 0) std::this_thread::sleep_for(options.status_delay);
  if (options.status_redirect) {
    res.status = 302;
    res.set_header("Location", *options.status_redirect);
    return;
  }
  if (options.status_json) {
    res.status = 200;
    res.set_content(*options.status_json, kJsonType);
    return;
  }
  const auto snapshot = hand_off.snapshot(HandOff::Clock::now(), options.phase.value_or("running"));
  Json body;
  body["service_id"] = options.status_service_id.value_or(identity.service_id);
  body["project_id"] = options.status_project_id.value_or(identity.project);
  body["workspace"] = options.status_workspace.value_or(identity.workspace);
  body["version"] = options.version;
  body["phase"] = snapshot.phase;
  Json project;
  project["project_id"] = identity.project;
  body["projects"] = Json::array({project});
  if (!snapshot.shutdown.is_null()) body["shutdown"] = snapshot.shutdown;
  if (options.status_pad_bytes > 0) body["padding"] = std::string(options.status_pad_bytes, 'x');
  answer_json(res, 200, body);
}

void WebService::Impl::get_build(httplib::Response& res) const {
  if (options.build_404) {
    answer_error(res, 404, "not_found", "no build endpoint");
    return;
  }
  if (options.build_status) {
    answer_error(res, *options.build_status, "build_unavailable", "the build identity is unavailable");
    return;
  }
  if (options.build_json) {
    res.status = 200;
    res.set_content(*options.build_json, kJsonType);
    return;
  }
  Json body;
  body["service_id"] = identity.service_id;
  body["schema_version"] = 1;
  body["backend_version"] = kServiceVersion;
  body["capabilities"]["desktop_cors"] = true;
  answer_json(res, 200, body);
}

void WebService::Impl::post_shutdown(const std::string& request_body, httplib::Response& res) {
  const auto body = json_object(request_body);
  if (!body) return answer_error(res, 400, "invalid_request", "the body is not a JSON object");
  const auto command_id = string_member(*body, "command_id");
  const auto service_id = string_member(*body, "service_id");
  const auto expected_version = string_member(*body, "expected_version");
  const auto projects = body->find("project_ids");
  bool projects_ok = projects != body->end() && projects->is_array();
  if (projects_ok) {
    for (const auto& id : *projects) projects_ok = projects_ok && id.is_string();
  }
  // The command id comes back in a URL path: keep it to the identifier rule.
  if (!command_id || !is_valid_identifier(*command_id, 128) || !service_id || !expected_version ||
      !projects_ok) {
    return answer_error(res, 400, "invalid_request",
                        "command_id, expected_version, project_ids and service_id are required");
  }
  if (*service_id != identity.service_id)
    return answer_error(res, 409, "service_mismatch", "the request names another service");
  if (*expected_version != options.version)
    return answer_error(res, 409, "version_mismatch", "the request expects another version");

  const auto outcome = hand_off.begin(*command_id, HandOff::Clock::now());
  if (outcome == HandOff::Begin::Conflict)
    return answer_error(res, 409, "shutdown_in_progress", "another shutdown is in progress");
  if (outcome == HandOff::Begin::Started) (void)journal.append("shutdown_requested");
  const auto snapshot = hand_off.snapshot(HandOff::Clock::now(), "running");
  Json reply;
  reply["command_id"] = *command_id;
  reply["phase"] = snapshot.phase;
  answer_json(res, 202, reply);
}

void WebService::Impl::post_finish(const httplib::Request& req, const std::string& request_body,
                                   httplib::Response& res) {
  const std::string command_id = req.matches[1];
  const auto body = json_object(request_body);
  const auto service_id = body ? string_member(*body, "service_id") : std::nullopt;
  const auto ack = body ? body->find("acknowledge_unconfirmed") : nlohmann::json::const_iterator();
  if (!body || !service_id || ack == body->end() || !ack->is_boolean()) {
    return answer_error(res, 400, "invalid_request",
                        "acknowledge_unconfirmed and service_id are required");
  }
  if (*service_id != identity.service_id)
    return answer_error(res, 409, "service_mismatch", "the request names another service");

  switch (hand_off.finish(command_id, ack->get<bool>(), HandOff::Clock::now())) {
    case HandOff::Finish::Accepted: {
      // Journaled before the answer leaves, so that the line is there whenever
      // the desktop sees this process end.
      (void)journal.append("finish_accepted");
      Json reply;
      reply["accepted"] = true;
      answer_json(res, 200, reply);
      on_finish_accepted();
      return;
    }
    case HandOff::Finish::Repeated: {
      Json reply;
      reply["accepted"] = true;
      return answer_json(res, 200, reply);
    }
    case HandOff::Finish::UnknownCommand:
      return answer_error(res, 404, "unknown_command", "no shutdown with this command id");
    case HandOff::Finish::NotReady:
      return answer_error(res, 409, "not_ready", "the shutdown is still in progress");
    case HandOff::Finish::Unconfirmed:
      return answer_error(res, 409, "unconfirmed_conversations",
                          "conversations need attention; acknowledge them to finish");
  }
}

void WebService::Impl::post_attachment(const httplib::Request& req, const std::string& bytes,
                                       httplib::Response& res) {
  const std::string project = req.matches[1];
  if (!is_valid_identifier(project, 128))
    return answer_error(res, 400, "invalid_project", "the project id is not valid");
  const auto raw_name = single_query_value(req.target, "name");
  const auto decoded = raw_name ? percent_decode(*raw_name) : std::nullopt;
  if (!decoded) return answer_error(res, 400, "invalid_name", "exactly one well-encoded name is required");
  const auto name = attachment_file_name(*decoded);
  if (!name) return answer_error(res, 400, "invalid_name", name.error());
  if (bytes.empty()) return answer_error(res, 400, "empty", "empty attachments are not accepted");

  const auto stored = store_attachment(identity.canonical_workspace, project, *name, bytes);
  if (!stored) return answer_error(res, 500, "storage_failed", stored.error());
  Json reply;
  reply["path"] = stored->string();
  answer_json(res, 200, reply);
}

void WebService::Impl::get_static(const httplib::Request& req, httplib::Response& res) const {
  if (needs_token(req.path)) return answer_error(res, 404, "not_found", "no such endpoint");
  const auto file = resolve_static_file(identity.canonical_web_dir, req.path);
  const auto content = file ? read_whole_file(*file) : std::nullopt;
  if (!content) {
    res.status = 404;
    res.set_content("not found\n", "text/plain; charset=utf-8");
    return;
  }
  std::string type = content_type_for(*file);
  if (req.path == "/" && options.index_content_type) type = *options.index_content_type;
  res.status = 200;
  res.set_header("X-Content-Type-Options", "nosniff");
  struct stat info {};
  if (options.static_validators && ::stat(file->c_str(), &info) == 0) {
    std::tm when{};
    char date[64];
    if (gmtime_r(&info.st_mtime, &when) &&
        std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &when) > 0) {
      res.set_header("Last-Modified", date);
    }
    res.set_header("ETag", "\"" + std::to_string(info.st_size) + "-" +
                               std::to_string(static_cast<long long>(info.st_mtime)) + "\"");
  }
  res.set_content(*content, type);
}

WebService::WebService(ServiceIdentity identity, TestOptions options, LifecycleJournal& journal,
                       std::function<void()> on_finish_accepted)
    : impl_(std::make_unique<Impl>(std::move(identity), std::move(options), journal,
                                   std::move(on_finish_accepted))) {
  impl_->install_routes();
}

WebService::~WebService() = default;

platform::Result<int> WebService::bind() {
  const int port = impl_->server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return platform::fail("cannot listen on 127.0.0.1");
  impl_->server.widen_backlog();
  return port;
}

bool WebService::run() { return impl_->server.listen_after_bind(); }

bool WebService::running() const { return impl_->server.is_running(); }

void WebService::stop() { impl_->server.stop(); }

}  // namespace kestrune::web
