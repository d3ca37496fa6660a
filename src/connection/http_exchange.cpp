/*
 * Performs one blocking HTTP request with libcurl and gathers the answer into an HttpAnswer.
 * http_exchange validates the limit, path and token, and has libcurl's global state set up once.
 * It then builds a fresh handle through http_agent_with_timeout, attaches the header list and the
 * two callbacks, and runs the transfer. on_body and on_header write into the Capture given to
 * libcurl as user data, so the answer is filled while curl_easy_perform runs. The handle and
 * header list are held by unique_ptrs and freed on every return path.
 */
#include "connection/http_exchange.hpp"

#include <climits>
#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace kestrune {

namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// curl_global_init is not thread-safe; it runs once, before the first request
// of whichever thread comes first.
bool curl_ready() {
  static std::once_flag once;
  static CURLcode init_result = CURLE_FAILED_INIT;
  std::call_once(once, [] { init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return init_result == CURLE_OK;
}

// Only bytes 0x21 to 0x7E are accepted, so a space, tab, CR or LF in a path or token cannot break
// the request line or a header.
bool is_visible_ascii(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7E) return false;
  }
  return true;
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The prefix must already be lowercase, because only the text side is folded: "Content-Type:"
// matches the prefix "content-type:", but a mixed-case prefix would never match.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

std::string_view trim_header_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kSpace);
  // All-white-space text gives the empty view instead of taking a substring from npos.
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// One object serves as user data for both callbacks, so they fill the same answer.
struct Capture {
  HttpAnswer answer;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* capture = static_cast<Capture*>(user);
  const std::size_t length = size * count;
  // The check comes before appending, so the stored body never exceeds kAnswerBodyLimit. With
  // 65,000 bytes held, a 1,000-byte chunk is refused whole and the body stays at 65,000.
  if (capture->answer.body.size() + length > kAnswerBodyLimit) {
    // Past the limit the transfer is aborted: nothing more is read.
    capture->answer.body_over_limit = true;
    // Returning less than the chunk length makes libcurl end the transfer with CURLE_WRITE_ERROR,
    // which http_exchange tells apart from other failures by body_over_limit.
    return 0;
  }
  capture->answer.body.append(data, length);
  return length;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* capture = static_cast<Capture*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after an informational answer): headers start afresh.
    capture->answer.content_type.reset();
  } else if (starts_with_ignoring_case(line, "content-type:") &&
             !capture->answer.content_type) {
    // 13 is the length of "content-type:". Only the first Content-Type after the last status line
    // is kept, since later ones fail the !content_type test.
    capture->answer.content_type = std::string(trim_header_space(line.substr(13)));
  }
  return length;
}

long clamp_to_long(std::chrono::milliseconds limit) {
  // The limit is at least 1 by the time this runs; counts above LONG_MAX are capped instead of
  // wrapping.
  return limit.count() > LONG_MAX ? LONG_MAX : static_cast<long>(limit.count());
}

// A client for one request: the overall limit covers connecting, sending and
// the whole answer; no redirect is followed; every proxy setting of the
// environment (http_proxy, HTTPS_PROXY, ALL_PROXY, ...) is overridden, so a
// request for the loopback service never leaves through a proxy; plain HTTP/1.1.
// Never CURLOPT_VERBOSE: it would write the Authorization header to stderr.
EasyHandle http_agent_with_timeout(std::chrono::milliseconds limit) {
  EasyHandle handle(curl_easy_init());
  if (!handle) return handle;
  CURL* h = handle.get();
  // NOSIGNAL keeps libcurl's timeouts from using signals. FORBID_REUSE and FRESH_CONNECT give each
  // request its own connection, and ignoring netrc keeps a .netrc file from adding credentials.
  const bool configured =
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, clamp_to_long(limit)) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, clamp_to_long(limit)) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_NOPROXY, "*") == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) ==
          CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED)) == CURLE_OK;
  // A single failed option discards the handle, and the caller treats the null handle as a
  // transport failure.
  if (!configured) handle.reset();
  return handle;
}

// The list is passed in and returned so it stays owned if the append fails: curl_slist_append then
// returns null, leaves the old list intact, and it goes back to the caller. On success the new
// head owns the old nodes, hence the release.
HeaderList append_header(HeaderList list, const std::string& line, bool& ok) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) {
    ok = false;
    return list;
  }
  (void)list.release();
  return HeaderList(grown);
}

}  // namespace

std::optional<HttpAnswer> http_exchange(const ServiceConnection& connection,
                                        const HttpRequest& request,
                                        std::chrono::milliseconds limit) {
  // A limit of zero or less is refused up front; libcurl would read 0 as no timeout at all.
  if (limit.count() < 1) return std::nullopt;
  // The path is appended to the origin unchanged, so it must start with "/" and hold no "#" that
  // would turn the rest into a fragment.
  if (request.path.empty() || request.path.front() != '/' || !is_visible_ascii(request.path) ||
      request.path.find('#') != std::string_view::npos) {
    return std::nullopt;
  }
  if (connection.token.empty() || !is_visible_ascii(connection.token)) return std::nullopt;
  const std::string origin = url_origin_string(connection);
  if (origin == "null") return std::nullopt;
  if (!curl_ready()) return std::nullopt;

  EasyHandle handle = http_agent_with_timeout(limit);
  if (!handle) return std::nullopt;
  CURL* h = handle.get();

  bool headers_ok = true;
  HeaderList headers;
  headers = append_header(std::move(headers), "Authorization: Bearer " + connection.token,
                          headers_ok);
  // No "Expect: 100-continue" round trip before large bodies.
  headers = append_header(std::move(headers), "Expect:", headers_ok);
  // The Content-Type header goes out only with a body; a request without one carries none.
  if (request.body) {
    headers = append_header(std::move(headers), "Content-Type: " + std::string(request.content_type),
                            headers_ok);
  }
  if (!headers_ok) return std::nullopt;

  const std::string url = origin + std::string(request.path);
  // capture lives in this frame and is reached by the callbacks only during curl_easy_perform
  // below.
  Capture capture;
  bool configured = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_WRITEDATA, &capture) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
                    curl_easy_setopt(h, CURLOPT_HEADERDATA, &capture) == CURLE_OK;
  if (request.body) {
    // Never a null pointer: with one, libcurl would read the body from stdin.
    const char* body_data = request.body->empty() ? "" : request.body->data();
    // With the size given, libcurl does not measure the body with strlen, so zero bytes inside it
    // are sent. POSTFIELDS points at the caller's bytes, which the request keeps alive for this
    // whole call.
    configured = configured &&
                 curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
                 curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                                  static_cast<curl_off_t>(request.body->size())) == CURLE_OK &&
                 curl_easy_setopt(h, CURLOPT_POSTFIELDS, body_data) == CURLE_OK;
  } else {
    configured = configured && curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  }
  if (!configured) return std::nullopt;

  const CURLcode result = curl_easy_perform(h);
  long status = 0;
  // The status is read even after a failed transfer, because a body cut at the limit still follows
  // a valid status line.
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return std::nullopt;
  const bool cut_by_limit = result == CURLE_WRITE_ERROR && capture.answer.body_over_limit;
  // A status below 100 means no status line arrived. A body cut at the limit still counts as an
  // answer, with body_over_limit set so callers can tell it from a complete one.
  if ((result != CURLE_OK && !cut_by_limit) || status < 100) return std::nullopt;
  capture.answer.status = status;
  return std::move(capture.answer);
}

}  // namespace kestrune
