// One HTTP/1.1 exchange with the local service: the request rules that every
// operation of the service client shares. Internal to the connection module.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "connection/ready_file.hpp"

namespace kestrune {

inline constexpr std::size_t kAnswerBodyLimit = 65536;

struct HttpRequest {
  std::string_view method = "GET";  // "GET" or "POST"
  std::string_view path;  // absolute, visible ASCII, no fragment
  std::optional<std::string_view> body;  // POST only
  std::string_view content_type;  // of the body
};

struct HttpAnswer {
  long status = 0;
  std::string body;  // at most kAnswerBodyLimit bytes
  bool body_over_limit = false;  // the body was longer: the transfer was cut
  std::optional<std::string> content_type;  // raw value, white space trimmed
};

// Sends one request to the connection's origin under one overall time limit,
// with a fresh client, no redirects followed, no proxy whatever the
// environment says, and "Authorization: Bearer <token>". Nothing when the
// exchange failed at the transport level (refused, reset, malformed answer,
// time limit, a limit below one millisecond, an unusable path or token); an
// answer otherwise, whatever its status: callers class 400 to 599.
std::optional<HttpAnswer> http_exchange(const ServiceConnection& connection,
                                        const HttpRequest& request,
                                        std::chrono::milliseconds limit);

// True for a status that counts as a failed exchange.
inline bool is_failure_status(long status) { return status >= 400; }

}  // namespace kestrune
