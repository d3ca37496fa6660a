/*
 * Tests whether a URL, given parsed or as text, names the application's own origin.
 */
#include "main/webview_policy.hpp"

#include "platform/app.hpp"

namespace kestrune {

bool is_app_url(const platform::Url& url) {
  return url.scheme == platform::kAppScheme && url.host == platform::kAppHost &&
         url.user.empty() && !url.password.has_value() && !url.port.has_value();
}

bool is_app_url(std::string_view url_text) {
  // Text that fails to parse is never the application's page.
  auto parsed = platform::parse_url(url_text);
  return parsed.ok() && is_app_url(parsed.value());
}

}  // namespace kestrune
