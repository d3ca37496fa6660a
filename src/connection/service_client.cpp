/*
 * Implements the shell's calls to the local service, each one or two HTTP exchanges through
 * http_exchange under a time limit. The status and build probes send GETs and match the answer's
 * service id, and the project and workspace, against the connection and the launch options.
 * verify_service_identity falls back to the status probe, and verify_web_build chains a file read
 * and two GETs. Both give each later step only what remains of one deadline, via time_left.
 * Shutdown and upload POST their bodies and reduce the reply to a small result or a fixed text.
 */
#include "connection/service_client.hpp"

#include <algorithm>
#include <exception>

#include "connection/encoding.hpp"
#include "connection/files.hpp"
#include "connection/http_exchange.hpp"

namespace kestrune {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

platform::Error error(std::string_view text) { return platform::fail(std::string(text)); }

std::chrono::milliseconds time_left(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // A deadline that has passed reads as 0, never a negative limit, and callers stop at 0 without
  // sending.
  return std::max(left, std::chrono::milliseconds(0));
}

// An answer that is not a failed exchange.
bool answered(const std::optional<HttpAnswer>& answer) {
  // A missing answer (transport failure or time limit) and a status that is_failure_status rejects
  // both count as not answered.
  return answer && !is_failure_status(answer->status);
}

std::optional<HttpAnswer> get(const ServiceConnection& connection, std::string_view path,
                              std::chrono::milliseconds limit) {
  return http_exchange(connection, HttpRequest{"GET", path, std::nullopt, {}}, limit);
}

std::optional<BuildIdentity> build_identity_of(const HttpAnswer& answer) {
  // A body over the answer limit is not parsed at all and counts as no identity.
  if (answer.body_over_limit) return std::nullopt;
  return read_build_identity(answer.body);
}

bool visible_ascii_or_tab(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Only bytes 0x20 to 0x7E and tab pass, so any byte of 0x80 or above refuses the content type.
    return (byte >= 0x20 && byte < 0x7F) || c == '\t';
  });
}

bool is_valid_project_id(std::string_view project_id) {
  return is_valid_identifier(project_id, 128);
}

}  // namespace

platform::Result<std::optional<Status>> probe_service_status(const ServiceConnection& connection,
                                                             const LaunchOptions& options,
                                                             std::chrono::milliseconds limit) {
  const auto answer = get(connection, "/api/v1/service", limit);
  // An unreachable service gives nothing, not an error, so the caller can tell a silent service
  // from a foreign one.
  if (!answered(answer)) return std::optional<Status>{};
  auto status = answer->body_over_limit ? std::nullopt : read_service_status(answer->body);
  if (!status) return error(kServiceIdentityInvalid);
  // All three must match: a service with the right id that answers for another project or
  // workspace is still foreign.
  if (status->service_id != connection.service_id || status->project_id != options.project ||
      !same_absolute_path(status->workspace, options.workspace)) {
    return error(kServiceIdentityForeign);
  }
  if (!parse_lifecycle_phase(status->phase)) return error(kServicePhaseUnknown);
  return std::optional<Status>(std::move(*status));
}

bool build_supports_desktop(const ServiceConnection& connection, std::chrono::milliseconds limit) {
  const auto answer = get(connection, "/api/v1/service/build", limit);
  // Anything but exactly 200 gives false, even an answered 2xx or 3xx.
  if (!answered(answer) || answer->status != 200) return false;
  const auto identity = build_identity_of(*answer);
  // A build without capabilities gives false, as does any schema other than 1.
  return identity && identity->schema_version == 1 &&
         identity->service_id == connection.service_id && identity->capabilities &&
         identity->capabilities->desktop_cors;
}

platform::Result<ServiceHealth> verify_service_identity(const ServiceConnection& connection,
                                                        const LaunchOptions& options,
                                                        std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const auto answer = get(connection, "/api/v1/service/build", limit);
  // Only a missing answer is unreachable at once; a failure status still reaches the endpoint
  // check below.
  if (!answer) return ServiceHealth::unreachable;
  if (answer->status == 200) {
    const auto identity = build_identity_of(*answer);
    if (!identity) return error(kServiceIdentityInvalid);
    if (identity->service_id != connection.service_id) return error(kServiceIdentityForeign);
    return ServiceHealth::healthy;
  }
  // An older service without the build endpoint still answers the status.
  if (answer->status == 404 || answer->status == 405 || answer->status == 501) {
    // With a limit of 2000 ms and a first GET that took 1500 ms, the status probe gets about 500
    // ms; with nothing left, the result is unreachable and no second request is sent.
    const auto left = time_left(deadline);
    if (left.count() == 0) return ServiceHealth::unreachable;
    auto status = probe_service_status(connection, options, left);
    if (!status) return platform::fail(status.error());
    // The status probe's error texts pass through unchanged; its nothing maps to unreachable.
    return status.value() ? ServiceHealth::healthy : ServiceHealth::unreachable;
  }
  // Any other status, e.g. 500, is unreachable rather than an identity error.
  return ServiceHealth::unreachable;
}

namespace {

// The installed "index.html": a regular file of 1 to 65,536 bytes (size from
// the open descriptor) holding UTF-8; nothing on any failure.
std::optional<std::string> read_installed_page(const std::filesystem::path& path) {
  const auto file = open_regular_file(path);
  if (!file) return std::nullopt;
  const auto size = file_size(file.value());
  // An empty page is refused, as is one over kAnswerBodyLimit, judged from the descriptor before
  // any byte is read.
  if (!size || size.value() == 0 || size.value() > kAnswerBodyLimit) return std::nullopt;
  auto page = read_at_most(file.value(), kAnswerBodyLimit);
  if (!page || !is_valid_utf8(page.value())) return std::nullopt;
  return std::move(page.value());
}

}  // namespace

platform::Result<WebBuildMatch> verify_web_build(const ServiceConnection& connection,
                                                 const std::filesystem::path& installed_index,
                                                 std::chrono::milliseconds limit) {
  // The deadline starts before the file read, so a slow read shortens the time left for both
  // requests.
  const auto deadline = Clock::now() + limit;
  const auto installed_page = read_installed_page(installed_index);
  if (!installed_page) return WebBuildMatch::unverifiable;

  auto left = time_left(deadline);
  if (left.count() == 0) return WebBuildMatch::unverifiable;
  const auto build = get(connection, "/api/v1/service/build", left);
  if (!answered(build)) return WebBuildMatch::unverifiable;
  const auto identity = build_identity_of(*build);
  if (!identity) return WebBuildMatch::unverifiable;
  // The only hard error of this check: the connection answered as another service.
  if (identity->service_id != connection.service_id) return error(kServiceIdentityChanged);
  // A build of another schema cannot be compared, so it is unverifiable rather than different.
  if (identity->schema_version != 1) return WebBuildMatch::unverifiable;
  // A version mismatch is decided here, without fetching the page.
  if (identity->backend_version != kDesktopVersion) return WebBuildMatch::different;

  left = time_left(deadline);
  if (left.count() == 0) return WebBuildMatch::unverifiable;
  const auto page = get(connection, "/", left);
  if (!answered(page)) return WebBuildMatch::unverifiable;
  // E.g. "Text/HTML; charset=utf-8" passes, while a missing header or one with a non-ASCII byte is
  // unverifiable.
  if (!page->content_type || !visible_ascii_or_tab(*page->content_type) ||
      !is_html_content_type(*page->content_type)) {
    return WebBuildMatch::unverifiable;
  }
  if (page->body_over_limit || !is_valid_utf8(page->body)) return WebBuildMatch::unverifiable;
  // A byte-for-byte comparison; no normalising of line ends or whitespace.
  return page->body == *installed_page ? WebBuildMatch::same : WebBuildMatch::different;
}

platform::Result<void> post_service_json(const ServiceConnection& connection, std::string_view path,
                                         const nlohmann::json& body,
                                         std::chrono::milliseconds limit) {
  std::string text;
  try {
    // Compact; nlohmann::json keeps object members in a std::map, so they are
    // written in ascending byte order of their names, as the service expects.
    text = body.dump();
  } catch (const std::exception&) {
    // dump throws on a string that is not valid UTF-8; that ends here as the fixed text instead of
    // propagating.
    return error(kShutdownNotConfirmed);
  }
  const auto answer = http_exchange(
      connection, HttpRequest{"POST", path, text, "application/json; charset=utf-8"}, limit);
  // Any answer below the failure range counts as done; its body is not read.
  if (!answered(answer)) return error(kShutdownNotConfirmed);
  return platform::success();
}

void to_json(nlohmann::json& out, const ShutdownRequest& request) {
  // Listed in the ascending name order that the dump writes anyway.
  out = json{{"command_id", request.command_id},
             {"expected_version", request.expected_version},
             {"project_ids", request.project_ids},
             {"service_id", request.service_id}};
}

void to_json(nlohmann::json& out, const ShutdownFinish& finish) {
  out = json{{"acknowledge_unconfirmed", finish.acknowledge_unconfirmed},
             {"service_id", finish.service_id}};
}

std::string shutdown_finish_path(std::string_view command_id) {
  // The command id is put in as given, with no encoding.
  return "/api/v1/service/shutdown/" + std::string(command_id) + "/finish";
}

std::optional<std::vector<std::string>> collect_project_ids(const Status& status) {
  std::vector<std::string> ids;
  // Projects that are not an array give nothing, like a bad entry; an empty array gives an empty
  // list, and that request is still sent.
  if (!status.projects.is_array()) return std::nullopt;
  for (const json& entry : status.projects) {
    if (!entry.is_object()) return std::nullopt;
    const auto id = entry.find("project_id");
    if (id == entry.end() || !id->is_string()) return std::nullopt;
    ids.push_back(id->get<std::string>());
  }
  // std::string compares as unsigned bytes: ascending byte order.
  std::sort(ids.begin(), ids.end());
  // Repeats become adjacent after sorting and are dropped, e.g. ["b","a","b"] gives ["a","b"].
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

platform::Result<void> request_service_shutdown(const ServiceConnection& connection,
                                                const Status& status,
                                                std::string_view command_id,
                                                std::chrono::milliseconds limit) {
  auto project_ids = collect_project_ids(status);
  // Nothing is sent when the project ids cannot be collected.
  if (!project_ids) return error(kShutdownNoProjects);
  // The expected version is the status's own version, echoed back to the service.
  const ShutdownRequest request{std::string(command_id), status.version, std::move(*project_ids),
                                connection.service_id};
  return post_service_json(connection, "/api/v1/service/shutdown", json(request), limit);
}

platform::Result<std::string> upload_attachment(const ServiceConnection& connection,
                                                std::string_view project_id,
                                                std::string_view file_name, std::string_view bytes,
                                                std::chrono::milliseconds limit) {
  // The three checks run before any request, in this order; exactly kUploadLimit bytes pass and
  // one more byte fails.
  if (!is_valid_project_id(project_id)) return error(kUploadInvalidProject);
  if (bytes.empty()) return error(kUploadEmpty);
  if (bytes.size() > kUploadLimit) return error(kUploadTooLarge);
  const std::string path = "/api/v1/projects/" + std::string(project_id) +
                           "/attachments?name=" + percent_encode_component(file_name);
  const auto answer = http_exchange(
      connection, HttpRequest{"POST", path, bytes, "application/octet-stream"}, limit);
  if (!answered(answer)) return error(kUploadFailed);
  // A reply body over the answer limit is not parsed and counts as an invalid reply.
  const auto reply = answer->body_over_limit ? std::nullopt : read_upload_reply(answer->body);
  if (!reply) return error(kUploadReplyInvalid);
  // A reply that parses but gives an empty path is refused separately.
  if (reply->path.empty()) return error(kUploadNoPath);
  return reply->path;
}

bool is_html_content_type(std::string_view content_type) {
  const std::size_t semicolon = content_type.find(';');
  // With no ";", find gives npos and substr keeps the whole text.
  std::string_view type = content_type.substr(0, semicolon);
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const std::size_t first = type.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return false;
  // Trims both ends, e.g. " text/html ; q=1" gives "text/html"; a type of only spaces is refused
  // just above.
  type = type.substr(first, type.find_last_not_of(kSpace) - first + 1);
  constexpr std::string_view kHtml = "text/html";
  if (type.size() != kHtml.size()) return false;
  for (std::size_t i = 0; i < kHtml.size(); ++i) {
    const char c = type[i];
    // ASCII-only lowercasing, not affected by the locale.
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kHtml[i]) return false;
  }
  return true;
}

std::vector<UnconfirmedEntry> unconfirmed_conversation_entries(const nlohmann::json& records) {
  std::vector<UnconfirmedEntry> entries;
  if (!records.is_array()) return entries;
  auto member = [](const json& record, const char* name) -> json {
    const auto found = record.find(name);
    // A missing member becomes json null, so every entry has all three members.
    return found == record.end() ? json(nullptr) : *found;
  };
  for (const json& record : records) {
    if (!record.is_object()) {
      // A record that is not an object still gives an entry, of three nulls.
      entries.push_back(UnconfirmedEntry{});
      continue;
    }
    const json closure = member(record, "closure");
    const json paused = member(record, "paused");
    // Both must match exactly: a paused of the string "true", or a closure in another case, keeps
    // the record.
    if (closure == "confirmed" && paused == true) continue;
    entries.push_back(UnconfirmedEntry{member(record, "conversation_id"),
                                       member(record, "error_code"), member(record, "project_id")});
  }
  return entries;
}

}  // namespace kestrune
