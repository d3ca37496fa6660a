#include "webview_policy/url_rules.hpp"

#include <cstddef>

#include "platform/app.hpp"

namespace kestrune {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool is_app_url(const platform::Url& url) {
  return url.scheme == platform::kAppScheme && url.host == platform::kAppHost &&
         url.user.empty() && !url.password.has_value() && !url.port.has_value();
}

bool is_app_url(std::string_view url_text) {
  auto parsed = platform::parse_url(url_text);
  return parsed.ok() && is_app_url(parsed.value());
}

bool may_request_navigation(std::string_view url) {
  auto parsed = platform::parse_url(url);
  if (!parsed.ok()) return false;
  const platform::Url& target = parsed.value();
  if (is_app_url(target)) return true;
  // An empty frame document sends no request at all.
  if (target.scheme == "about") return target.path == "blank" || target.path == "srcdoc";
  // The one other place a frame or the main document may come from: a page
  // of a service on this machine's loopback address (the policy's frame-src,
  // and the service's own page after a legacy navigation).
  return target.scheme == "http" && target.host == "127.0.0.1" && target.user.empty() &&
         !target.password.has_value();
}

bool fragment_carries_token(std::string_view fragment) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = fragment.find('&', start);
    std::string_view piece = fragment.substr(start, end == std::string_view::npos
                                                        ? std::string_view::npos
                                                        : end - start);
    // A route such as "/login?token=..." puts its pairs after the first "?".
    if (const std::size_t question = piece.find('?'); question != std::string_view::npos) {
      piece.remove_prefix(question + 1);
    }
    if (const std::size_t equals = piece.find('='); equals != std::string_view::npos) {
      if (equal_ignoring_ascii_case(piece.substr(0, equals), "token")) return true;
    }
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

bool is_external_link_candidate(std::string_view url, std::string_view service_origin) {
  auto parsed = platform::parse_url(url);
  if (!parsed.ok()) return false;
  const platform::Url& link = parsed.value();
  if (link.scheme != "http" && link.scheme != "https") return false;
  if (!link.user.empty() || link.password.has_value()) return false;
  if (is_app_url(link)) return false;
  // A link into the service would hand the browser a page of the workbench.
  if (!service_origin.empty() &&
      equal_ignoring_ascii_case(platform::origin_ascii(link), service_origin)) {
    return false;
  }
  // The token in a query is the service's own business; only the fragment is
  // where the workbench puts it.
  if (link.fragment && fragment_carries_token(*link.fragment)) return false;
  return true;
}

}  // namespace kestrune
