#include "platform/url.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <memory>

#include "platform/app.hpp"
#include "platform/gobject_ptr.hpp"

namespace platform {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), ascii_lower);
  return text;
}

// Schemes whose host names a machine, so letter case carries no meaning: the
// web's own and the two this layer registers with the web engine.
bool host_is_case_insensitive(const std::string& scheme) {
  static constexpr std::array<std::string_view, 5> kWeb = {"http", "https", "ws", "wss", "ftp"};
  return std::find(kWeb.begin(), kWeb.end(), scheme) != kWeb.end() || scheme == kAppScheme ||
         scheme == kIpcScheme;
}

std::optional<int> default_port(const std::string& scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string optional_text(const char* text) { return text ? std::string(text) : std::string(); }

// GUri takes the first "@" as the end of the user information and decodes
// percent escapes in the host, so a host can come back holding "@", "/", a
// space and the like. Serialized into an origin, such a host reads as another
// origin ("http://a%40b/" would give "http://a@b", whose host is "b"); a
// browser refuses these hosts, and so does this parser. A ":" belongs only to
// an IPv6 literal, which GUri hands back without its brackets.
bool is_usable_host(const std::string& host) {
  static constexpr std::string_view kForbidden = "#%/<>?@[\\]^|";
  for (char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f || kForbidden.find(c) != std::string_view::npos) return false;
  }
  return host.find(':') == std::string::npos || g_hostname_is_ip_address(host.c_str());
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
  const std::string owned(text);
  GError* raw_error = nullptr;
  // Components stay percent-encoded (ENCODED): the path must reach the asset
  // lookup as it arrived, and a stray "%" must not make a whole URL unreadable.
  GUri* uri = g_uri_parse(owned.c_str(),
                          static_cast<GUriFlags>(G_URI_FLAGS_HAS_PASSWORD | G_URI_FLAGS_ENCODED),
                          &raw_error);
  std::unique_ptr<GError, detail::GErrorDeleter> error(raw_error);
  if (!uri) return fail(error ? error->message : "invalid URL");
  struct UriGuard {
    GUri* uri;
    ~UriGuard() { g_uri_unref(uri); }
  } guard{uri};

  Url url;
  url.text = owned;
  url.scheme = lower(optional_text(g_uri_get_scheme(uri)));
  url.user = optional_text(g_uri_get_user(uri));
  if (const char* password = g_uri_get_password(uri)) url.password = password;
  url.host = optional_text(g_uri_get_host(uri));
  if (!is_usable_host(url.host)) return fail("invalid host in URL");
  if (host_is_case_insensitive(url.scheme)) url.host = lower(url.host);
  if (int port = g_uri_get_port(uri); port >= 0) url.port = port;
  url.path = optional_text(g_uri_get_path(uri));
  if (const char* query = g_uri_get_query(uri)) url.query = query;
  if (const char* fragment = g_uri_get_fragment(uri)) url.fragment = fragment;
  return url;
}

std::string origin_ascii(const Url& url) {
  if (url.scheme == "blob") {
    // A blob URL carries the origin of the document that made it.
    auto inner = parse_url(url.path);
    return inner ? origin_ascii(*inner) : std::string("null");
  }
  // Documents of file:, data:, about: and javascript: URLs, and anything
  // without a host, get an opaque origin.
  if (url.host.empty() || url.scheme == "file" || url.scheme == "data" ||
      url.scheme == "about" || url.scheme == "javascript") {
    return "null";
  }
  std::string out = url.scheme + "://";
  // GUri hands an IPv6 literal back without its brackets.
  if (url.host.find(':') != std::string::npos) {
    out += "[" + url.host + "]";
  } else {
    out += url.host;
  }
  if (url.port && url.port != default_port(url.scheme)) out += ":" + std::to_string(*url.port);
  return out;
}

Result<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return fail("malformed percent escape");
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return fail("malformed percent escape");
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

}  // namespace platform
