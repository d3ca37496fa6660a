// The address a service announces in its ready file.
//
// The web view navigates to this address through a WHATWG URL parser, while
// libcurl and GLib follow RFC 3986; the two disagree on backslashes, missing
// slashes, white space, percent-encoded and numeric-variant hosts, and so on.
// The only form the shell accepts is therefore one on which both read the same
// thing: "http://127.0.0.1[:port]/#token=<64 lowercase hex digits>", split by a
// deliberately strict splitter that refuses everything in the disputed zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune {

// The parts of an absolute hierarchical URL, split without any decoding.
struct SplitUrl {
  std::string scheme;  // lower case
  bool has_userinfo = false;
  std::string host;  // as written
  std::optional<std::uint16_t> port;  // only when written (an empty port is none)
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Splits "scheme://authority path [?query] [#fragment]". Nothing for text that
// holds a byte outside visible ASCII (controls, white space, non-ASCII), a
// backslash, a malformed scheme, no "//" after the scheme, an empty host, or a
// port that is not a number from 0 to 65535.
std::optional<SplitUrl> split_url(std::string_view text);

// True for "token=" followed by exactly 64 characters of "0123456789abcdef".
bool is_token_fragment(std::string_view fragment);

// True when the split URL is plain http on the literal host "127.0.0.1", with
// no user information, a port other than 0 (80 when none is written), the path
// exactly "/" and no query.
bool is_loopback_service_address(const SplitUrl& url);

// The port of a split http URL: the written port, else 80.
std::uint16_t effective_port(const SplitUrl& url);

}  // namespace kestrune
