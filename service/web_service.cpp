#include "web_service.hpp"

#include <httplib.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "attachments.hpp"
#include "command_line.hpp"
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

struct WebService::Impl {
  Impl(ServiceIdentity id, TestOptions opts, LifecycleJournal& log, std::function<void()> finished)
      : identity(std::move(id)),
        options(std::move(opts)),
        journal(log),
        on_finish_accepted(std::move(finished)),
        hand_off(identity.project, options.needs_attention) {}

  void install_routes();
  void get_status(httplib::Response& res) const;
  void get_build(httplib::Response& res) const;
  void post_shutdown(const httplib::Request& req, httplib::Response& res);
  void post_finish(const httplib::Request& req, httplib::Response& res);
  void post_attachment(const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& reader);
  void get_static(const httplib::Request& req, httplib::Response& res) const;

  const ServiceIdentity identity;
  const TestOptions options;
  LifecycleJournal& journal;
  const std::function<void()> on_finish_accepted;
  HandOff hand_off;
  httplib::Server server;
};

void WebService::Impl::install_routes() {
  server.set_payload_max_length(kMaxAttachmentBytes);

  // Everything under /api needs the token; nothing of it is answered without.
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!needs_token(req.path) ||
        bearer_matches(req.get_header_value("Authorization"), identity.token)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    res.set_header("WWW-Authenticate", "Bearer");
    answer_error(res, 401, "unauthorized", "a valid bearer token is required");
    return httplib::Server::HandlerResponse::Handled;
  });

  server.Get("/api/v1/service",
             [this](const httplib::Request&, httplib::Response& res) { get_status(res); });
  server.Get("/api/v1/service/build",
             [this](const httplib::Request&, httplib::Response& res) { get_build(res); });
  server.Post("/api/v1/service/shutdown", [this](const httplib::Request& req, httplib::Response& res) {
    post_shutdown(req, res);
  });
  server.Post(R"(/api/v1/service/shutdown/([^/]+)/finish)",
              [this](const httplib::Request& req, httplib::Response& res) { post_finish(req, res); });
  server.Post(R"(/api/v1/projects/([^/]+)/attachments)",
              [this](const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& reader) { post_attachment(req, res, reader); });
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

void WebService::Impl::post_shutdown(const httplib::Request& req, httplib::Response& res) {
  const auto body = json_object(req.body);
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

void WebService::Impl::post_finish(const httplib::Request& req, httplib::Response& res) {
  const std::string command_id = req.matches[1];
  const auto body = json_object(req.body);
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

void WebService::Impl::post_attachment(const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& reader) {
  // The body is read first, whatever follows: an answer that leaves a large
  // body unread would reach the client as a reset connection.
  std::string bytes;
  bool too_large = false;
  const bool read = reader([&](const char* data, std::size_t length) {
    if (bytes.size() + length > kMaxAttachmentBytes) {
      too_large = true;
      return false;
    }
    bytes.append(data, length);
    return true;
  });
  if (too_large || res.status == 413) {
    return answer_error(res, 413, "too_large", "the attachment exceeds 26214400 bytes");
  }
  if (!read) return answer_error(res, 400, "invalid_request", "the body could not be read");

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
  return port;
}

bool WebService::run() { return impl_->server.listen_after_bind(); }

bool WebService::running() const { return impl_->server.is_running(); }

void WebService::stop() { impl_->server.stop(); }

}  // namespace kestrune::web
