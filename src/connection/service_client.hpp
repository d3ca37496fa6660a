// The shell's client of the local service's HTTP API. Every operation blocks
// the calling thread for at most the limit it is given, makes one or two
// exchanges (see http_exchange.hpp for the rules they share), never retries,
// and turns every outcome into a small result or a fixed Chinese text. No
// text ever carries the token, the URL or the underlying HTTP/JSON error.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "connection/ready_file.hpp"
#include "connection/service_records.hpp"
#include "launch_options/launch_options.hpp"
#include "platform/result.hpp"

namespace kestrune {

// This program's version: the backend_version an existing service must report
// for its front end to count as the installed one.
inline constexpr std::string_view kDesktopVersion = "0.2.12";

inline constexpr std::size_t kUploadLimit = 26214400;  // 25 MiB; exactly this passes

inline constexpr std::string_view kServiceIdentityInvalid = "本地服务返回了无效的身份信息。";
inline constexpr std::string_view kServiceIdentityForeign = "本地端点属于其他服务或工作区，已拒绝连接。";
inline constexpr std::string_view kServicePhaseUnknown = "本地服务返回了未知生命周期状态。";
inline constexpr std::string_view kServiceIdentityChanged = "后台身份在版本核对期间发生变化，未继续连接。";
inline constexpr std::string_view kShutdownNotConfirmed = "服务尚未确认退出请求。";
inline constexpr std::string_view kShutdownNoProjects = "服务缺少项目范围，未发送退出请求。";
inline constexpr std::string_view kUploadInvalidProject = "无效的 Project 标识。";
inline constexpr std::string_view kUploadEmpty = "不支持上传空文件。";
inline constexpr std::string_view kUploadTooLarge = "文件超过 25 MiB 大小限制。";
inline constexpr std::string_view kUploadFailed = "附件上传失败，请确认本地服务连接正常。";
inline constexpr std::string_view kUploadReplyInvalid = "附件上传返回了无效的响应。";
inline constexpr std::string_view kUploadNoPath = "附件上传未返回有效路径。";

// GET "/api/v1/service". A status of this service, project and workspace in a
// known phase; nothing when the service is unreachable (transport error, time
// limit, status 400 to 599); or kServiceIdentityInvalid (body not a Status or
// over 65,536 bytes), kServiceIdentityForeign, kServicePhaseUnknown.
platform::Result<std::optional<Status>> probe_service_status(const ServiceConnection& connection,
                                                             const LaunchOptions& options,
                                                             std::chrono::milliseconds limit);

// GET "/api/v1/service/build". True exactly when the answer is 200 with a valid
// BuildIdentity of schema 1, this service's id and desktop_cors true; false on
// every failure.
bool build_supports_desktop(const ServiceConnection& connection, std::chrono::milliseconds limit);

enum class ServiceHealth { healthy, unreachable };

// GET "/api/v1/service/build", and when that endpoint is missing (404, 405,
// 501) the status probe with what is left of the limit. Healthy, unreachable,
// or kServiceIdentityInvalid / kServiceIdentityForeign (or a text of the
// status probe).
platform::Result<ServiceHealth> verify_service_identity(const ServiceConnection& connection,
                                                        const LaunchOptions& options,
                                                        std::chrono::milliseconds limit);

enum class WebBuildMatch { same, different, unverifiable };

// Compares the build of a running service with this installation: its
// backend_version must be kDesktopVersion and the page it serves at GET "/"
// must equal the installed "index.html" at `installed_index` byte for byte.
// The installed page is read first, as a regular file (no final symbolic link)
// of 1 to 65,536 bytes of UTF-8. The reading and both requests share one
// deadline. Unverifiable on every failure of the file, the exchange or the
// records; the error text kServiceIdentityChanged when the build names
// another service.
platform::Result<WebBuildMatch> verify_web_build(const ServiceConnection& connection,
                                                 const std::filesystem::path& installed_index,
                                                 std::chrono::milliseconds limit);

// POSTs `body` as compact JSON ("application/json; charset=utf-8"; object
// members in ascending byte order of their names) to the absolute `path`. Done
// for any answer below 400 (its body is not looked at); kShutdownNotConfirmed
// for a failed exchange.
platform::Result<void> post_service_json(const ServiceConnection& connection, std::string_view path,
                                         const nlohmann::json& body,
                                         std::chrono::milliseconds limit);

// The body of POST "/api/v1/service/shutdown".
struct ShutdownRequest {
  std::string command_id;
  std::string expected_version;
  std::vector<std::string> project_ids;  // sorted, without repeats
  std::string service_id;
};
void to_json(nlohmann::json& out, const ShutdownRequest& request);

// The body of POST shutdown_finish_path(command id).
struct ShutdownFinish {
  bool acknowledge_unconfirmed = false;
  std::string service_id;
};
void to_json(nlohmann::json& out, const ShutdownFinish& finish);

// "/api/v1/service/shutdown/" + command id + "/finish" (the id as given).
std::string shutdown_finish_path(std::string_view command_id);

// The project_id of every entry of the status's projects, sorted in ascending
// byte order without repeats; nothing when an entry is not an object with a
// string project_id.
std::optional<std::vector<std::string>> collect_project_ids(const Status& status);

// Asks the service to shut down: ShutdownRequest for `status` sent with
// post_service_json. kShutdownNoProjects (nothing sent) when the status's
// projects are malformed; kShutdownNotConfirmed for a failed exchange.
platform::Result<void> request_service_shutdown(const ServiceConnection& connection,
                                                const Status& status,
                                                std::string_view command_id,
                                                std::chrono::milliseconds limit);

// Uploads `bytes` (1 to kUploadLimit) as an attachment of the project, with
// the file name percent-encoded in the query. The service's path of the stored
// attachment, or kUploadInvalidProject, kUploadEmpty, kUploadTooLarge (these
// three before any request), kUploadFailed, kUploadReplyInvalid, kUploadNoPath.
platform::Result<std::string> upload_attachment(const ServiceConnection& connection,
                                                std::string_view project_id,
                                                std::string_view file_name, std::string_view bytes,
                                                std::chrono::milliseconds limit);

// True when the text up to the first ";", trimmed, is "text/html" in any case.
bool is_html_content_type(std::string_view content_type);

// A conversation that a stopping service reported as not confirmed; each member
// is copied unchanged from the service's record, or null when it lacks it.
struct UnconfirmedEntry {
  nlohmann::json conversation_id;
  nlohmann::json error_code;
  nlohmann::json project_id;
};

// Reduces the "projects" array of a status's shutdown object: every record is
// kept except those whose "closure" is the string "confirmed" while "paused" is
// true; a record that is not an object gives three nulls. Empty when `records`
// is not an array.
std::vector<UnconfirmedEntry> unconfirmed_conversation_entries(const nlohmann::json& records);

}  // namespace kestrune
