// URL parsing and origins (RFC 3986 through GLib's GUri).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace platform {

struct Url {
  std::string text;  // the whole URL as given
  std::string scheme;  // lower case
  std::string user;  // empty when none
  std::optional<std::string> password;
  std::string host;  // lower case for http(s) and registered schemes; empty when none
  std::optional<int> port;  // only when the URL names one explicitly
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Parses an absolute URL. Fails with the parser's message for anything else.
Result<Url> parse_url(std::string_view text);

// The ASCII serialization of the URL's origin: scheme "://" host, and ":" port
// only when the URL names a port that is not the scheme's default. URLs whose
// scheme has no tuple origin (data:, file:, about:, ...) serialize as "null".
std::string origin_ascii(const Url& url);

// Percent-decodes; fails when an escape is malformed.
Result<std::string> percent_decode(std::string_view text);

}  // namespace platform
