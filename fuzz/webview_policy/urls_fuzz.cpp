// URLs and origins: the application's own page, origin serialization, the
// address a ready file announces, and the rules a link must pass before the
// desktop's browser is asked to open it (the part of the new-window request
// that needs no window).
//
// Input: "<url>\n<service origin>" (the origin may be left out).
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "connection/ready_file.hpp"
#include "connection/service_url.hpp"
#include "fuzz_support.hpp"
#include "platform/url.hpp"
#include "webview_policy/url_rules.hpp"

namespace {

bool contains_no_case(std::string_view text, std::string_view word) {
  for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
    bool same = true;
    for (std::size_t i = 0; i < word.size() && same; ++i) {
      const char c = text[at + i];
      same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == word[i];
    }
    if (same) return true;
  }
  return false;
}

void check_origin(const platform::Url& url) {
  const std::string origin = platform::origin_ascii(url);
  if (origin == "null") return;
  fuzz::require(origin.find('/', origin.find("://") + 3) == std::string::npos &&
                    origin.find('#') == std::string::npos && origin.find('?') == std::string::npos,
                "an origin with a path, query or fragment");
  // An origin is a URL of its own, whose origin is itself.
  const auto again = platform::parse_url(origin);
  if (again) {
    fuzz::require(platform::origin_ascii(*again) == origin, "an origin that is not its own origin");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::as_text(data, size);
  const std::string url(fuzz::take_field(rest));
  const std::string service_origin(rest);

  const auto parsed = platform::parse_url(url);
  const bool app = kestrune::is_app_url(url);
  if (parsed) {
    fuzz::require(app == kestrune::is_app_url(*parsed), "two answers for the application's page");
    check_origin(*parsed);
  } else {
    fuzz::require(!app, "an unreadable URL taken for the application's page");
  }
  if (app) {
    fuzz::require(kestrune::may_request_navigation(url), "the application's page refused");
  }

  const bool candidate = kestrune::is_external_link_candidate(url, service_origin);
  if (candidate) {
    fuzz::require(parsed && (parsed->scheme == "http" || parsed->scheme == "https") && !app,
                  "a link for the browser that is not a web page");
    fuzz::require(!parsed->fragment || !kestrune::fragment_carries_token(*parsed->fragment),
                  "a link with the token handed to the browser");
  }
  if (parsed && parsed->fragment && contains_no_case(*parsed->fragment, "token=") &&
      parsed->fragment->find('&') == std::string::npos &&
      parsed->fragment->find('?') == std::string::npos &&
      contains_no_case(parsed->fragment->substr(0, 6), "token=")) {
    fuzz::require(!candidate, "a fragment starting with the token handed to the browser");
  }

  // The ready file's address: what the shell keeps of it must be the one
  // canonical form, which it reads again as itself and which GLib's RFC 3986
  // parser reads as the same origin.
  const auto address = kestrune::read_service_address(url);
  if (const auto* accepted = std::get_if<kestrune::ServiceAddress>(&address)) {
    fuzz::require(accepted->port != 0 && accepted->token.size() == 64 &&
                      accepted->url == "http://127.0.0.1" +
                                           (accepted->port == 80
                                                ? std::string()
                                                : ":" + std::to_string(accepted->port)) +
                                           "/#token=" + accepted->token,
                  "a service address kept in another form than the canonical one");
    const auto again = kestrune::read_service_address(accepted->url);
    const auto* same = std::get_if<kestrune::ServiceAddress>(&again);
    fuzz::require(same && same->url == accepted->url, "a canonical address that reads otherwise");
    kestrune::ServiceConnection connection;
    connection.url = accepted->url;
    connection.token = accepted->token;
    const std::string origin = kestrune::url_origin_string(connection);
    fuzz::require(origin.rfind("http://127.0.0.1", 0) == 0 &&
                      origin.find(connection.token) == std::string::npos,
                  "a service origin that is not the loopback address or carries the token");
    const auto glib = platform::parse_url(accepted->url);
    fuzz::require(glib && glib->host == "127.0.0.1" && glib->scheme == "http" &&
                      glib->user.empty() && !glib->password &&
                      platform::origin_ascii(*glib) == origin,
                  "GLib and the shell read the kept service address differently");
  }
  if (const auto web = kestrune::parse_web_url(url)) {
    for (const char c : web->host) {
      const auto byte = static_cast<unsigned char>(c);
      fuzz::require(byte > 0x20 && byte < 0x7F && !(c >= 'A' && c <= 'Z') &&
                        std::string_view("#%/:<>?@[\\]^|").find(c) == std::string_view::npos,
                    "a host the parser would not serialise so");
    }
  }
  return 0;
}
