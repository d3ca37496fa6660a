// The address a service announces in its ready file.
//
// The web view reads URLs by the WHATWG URL standard, so the announced
// address is read the same way: whatever that parser turns into
// "http://127.0.0.1[:port]/#token=<64 lowercase hex digits>" is accepted
// (no path, blanks and controls around it, tabs and newlines inside, a
// trailing dot or the short and numeric forms of the address, backslashes for
// slashes), and only that canonical form is kept. libcurl and GLib follow
// RFC 3986 and disagree with the web view on many of the forms accepted
// here, but not on the canonical one, so everything after the ready file sees
// one address only.
//
// The reader follows the standard's steps only as far as this check needs:
// the five schemes with an authority (http, https, ws, wss, ftp) are read in
// full, other schemes only for their fragment. Two things it refuses that
// the standard would let through: user information, even an empty one before
// an "@" (RFC 3986 parsers split such an authority differently), and host
// names beyond ASCII (their mapping to ASCII, which could make one of them
// the loopback address, is not carried out here).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestrune {

// What the WHATWG URL parser makes of a URL, as far as the shell looks.
struct WebUrl {
  std::string scheme;  // lower case
  // http, https, ws, wss or ftp: the fields below hold what the parser made of
  // the URL. For any other scheme only `fragment` is filled in.
  bool special = false;
  bool has_userinfo = false;  // an "@" in the authority, even with nothing before it
  // The host as the parser serialises it: an IPv4 address in dotted decimal or
  // an ASCII domain in lower case. Empty for an IPv6 address and for a domain
  // beyond ASCII.
  std::string host;
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  bool root_path = false;  // the path serialises as "/"
  bool has_query = false;  // a "?" before the fragment, even with nothing after it
  // As written, without the "#" (tabs and newlines removed). The parser would
  // percent-encode some bytes of it; none of those can be part of a token.
  std::optional<std::string> fragment;
};

// Nothing when the parser fails: no scheme, a missing or malformed host, an
// IPv4 address out of range, a port that is not a number up to 65535, ...
std::optional<WebUrl> parse_web_url(std::string_view text);

// True for "token=" followed by exactly 64 characters of "0123456789abcdef".
bool is_token_fragment(std::string_view fragment);

// The ASCII serialisation of the URL's origin, "scheme://host[:port]"; "null"
// unless the URL has one of the five schemes and a host that `WebUrl` names.
std::string web_origin(const WebUrl& url);

// An accepted service address.
struct ServiceAddress {
  std::string url;  // "http://127.0.0.1[:port]/#token=<token>", port 80 left out
  std::string token;  // the 64 hex digits
  std::uint16_t port = 80;
};

// Why an address is refused, by the first check it fails, in this order: the
// parser fails; the fragment is no token; it is not plain http on 127.0.0.1
// with a port other than 0, the path "/", no query and no user information.
enum class ServiceAddressError { unparsable, bad_token, not_loopback };

std::variant<ServiceAddress, ServiceAddressError> read_service_address(std::string_view text);

}  // namespace kestrune
