#include "connection/service_url.hpp"

#include <arpa/inet.h>

#include <array>
#include <vector>

namespace kestrune {

namespace {

constexpr std::string_view kLoopback = "127.0.0.1";
constexpr std::string_view kTokenPrefix = "token=";
constexpr std::size_t kTokenDigits = 64;

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool equals_no_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (to_lower(text[i]) != lower[i]) return false;
  }
  return true;
}

// The default ports of the schemes whose authority is read here.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The input as the parser walks it: C0 controls and spaces cut off both ends,
// tabs and newlines taken out everywhere.
std::string prepared(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// Percent-decoding that keeps a "%" not followed by two hex digits as it is.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool is_forbidden_domain_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte <= 0x20 || byte == 0x7F) return true;
  constexpr std::string_view kForbidden = "#%/:<>?@[\\]^|";
  return kForbidden.find(c) != std::string_view::npos;
}

// A number larger than any part of an IPv4 address may be; parts are read
// with saturation at it.
constexpr std::uint64_t kTooLarge = std::uint64_t{1} << 32;

// One part of an IPv4 address: decimal, octal after a leading "0", hex after
// "0x"; "0x" alone is 0. Nothing for an empty part or a digit out of its radix.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    const int digit = hex_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(digit);
    if (value > kTooLarge) value = kTooLarge;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos
                                                                      : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Whether the host is to be read as an IPv4 address: its last label (a single
// trailing dot aside) is all digits or reads as an IPv4 number.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (const char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

// One to four parts, the last filling the bytes the others leave; a single
// trailing dot is dropped.
std::optional<std::uint32_t> ipv4_address(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto number = ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const unsigned last_bits = 8 * static_cast<unsigned>(5 - numbers.size());
  if (numbers.back() >= (std::uint64_t{1} << last_bits)) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string dotted(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// The host of a URL with one of the five schemes, as the parser serialises it
// (see WebUrl::host), or nothing when the parser fails on it.
std::optional<std::string> parse_host(std::string_view text) {
  if (text.front() == '[') {
    if (text.size() < 2 || text.back() != ']') return std::nullopt;
    const std::string inner(text.substr(1, text.size() - 2));
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) return std::nullopt;
    return std::string();
  }
  std::string host = percent_decoded(text);
  for (const char c : host) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::string();
  }
  for (char& c : host) c = to_lower(c);
  for (const char c : host) {
    if (is_forbidden_domain_byte(c)) return std::nullopt;
  }
  if (!ends_in_a_number(host)) return host;
  const auto address = ipv4_address(host);
  if (!address) return std::nullopt;
  return dotted(*address);
}

bool is_single_dot(std::string_view segment) {
  return segment == "." || equals_no_case(segment, "%2e");
}

bool is_double_dot(std::string_view segment) {
  return segment == ".." || equals_no_case(segment, ".%2e") || equals_no_case(segment, "%2e.") ||
         equals_no_case(segment, "%2e%2e");
}

// Whether the path (what follows the authority, up to "?" or "#") serialises
// as "/": walks its segments ("\" separates like "/") as the parser builds
// the path list, "." and ".." removed.
bool path_is_root(std::string_view path) {
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) path.remove_prefix(1);
  std::vector<std::string_view> list;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find_first_of("/\\", start);
    const bool last = end == std::string_view::npos;
    const std::string_view segment =
        path.substr(start, last ? std::string_view::npos : end - start);
    if (is_double_dot(segment)) {
      if (!list.empty()) list.pop_back();
      if (last) list.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) list.emplace_back();
    } else {
      list.push_back(segment);
    }
    if (last) break;
    start = end + 1;
  }
  return list.size() == 1 && list.front().empty();
}

}  // namespace

std::optional<WebUrl> parse_web_url(std::string_view text) {
  const std::string input = prepared(text);
  if (input.empty() || !is_alpha(input.front())) return std::nullopt;
  WebUrl url;
  std::size_t i = 0;
  while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' ||
                              input[i] == '-' || input[i] == '.')) {
    url.scheme.push_back(to_lower(input[i]));
    ++i;
  }
  if (i == input.size() || input[i] != ':') return std::nullopt;
  std::string_view rest = std::string_view(input).substr(i + 1);

  const std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) url.fragment = std::string(rest.substr(hash + 1));
  const auto scheme_port = default_port(url.scheme);
  if (!scheme_port) return url;
  url.special = true;
  rest = rest.substr(0, hash);

  // Any run of slashes and backslashes leads to the authority.
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const std::size_t authority_end = rest.find_first_of("/\\?");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.has_userinfo = true;
    authority.remove_prefix(at + 1);
  }
  // A ":" inside brackets belongs to an IPv6 address, not to the port.
  std::size_t port_colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t k = 0; k < authority.size() && port_colon == std::string_view::npos; ++k) {
    if (authority[k] == '[') in_brackets = true;
    if (authority[k] == ']') in_brackets = false;
    if (authority[k] == ':' && !in_brackets) port_colon = k;
  }
  const std::string_view host_text = authority.substr(0, port_colon);
  if (host_text.empty()) return std::nullopt;
  if (port_colon != std::string_view::npos) {
    const std::string_view digits = authority.substr(port_colon + 1);
    std::uint32_t port = 0;
    for (const char c : digits) {
      if (!is_digit(c)) return std::nullopt;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return std::nullopt;
    }
    if (!digits.empty() && port != *scheme_port) url.port = static_cast<std::uint16_t>(port);
  }
  auto host = parse_host(host_text);
  if (!host) return std::nullopt;
  url.host = std::move(*host);

  const std::size_t question = rest.find('?');
  url.has_query = question != std::string_view::npos;
  url.root_path = path_is_root(rest.substr(0, question));
  return url;
}

bool is_token_fragment(std::string_view fragment) {
  if (fragment.size() != kTokenPrefix.size() + kTokenDigits ||
      fragment.substr(0, kTokenPrefix.size()) != kTokenPrefix) {
    return false;
  }
  for (const char c : fragment.substr(kTokenPrefix.size())) {
    if (!is_digit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

std::string web_origin(const WebUrl& url) {
  if (!url.special || url.host.empty()) return "null";
  std::string origin = url.scheme + "://" + url.host;
  if (url.port) origin += ":" + std::to_string(*url.port);
  return origin;
}

std::variant<ServiceAddress, ServiceAddressError> read_service_address(std::string_view text) {
  const auto url = parse_web_url(text);
  if (!url) return ServiceAddressError::unparsable;
  if (!url->fragment || !is_token_fragment(*url->fragment)) return ServiceAddressError::bad_token;
  if (!url->special || url->scheme != "http" || url->host != kLoopback || url->has_userinfo ||
      url->port == std::uint16_t{0} || !url->root_path || url->has_query) {
    return ServiceAddressError::not_loopback;
  }
  ServiceAddress address;
  address.token = url->fragment->substr(kTokenPrefix.size());
  address.port = url->port.value_or(80);
  address.url = "http://" + std::string(kLoopback) +
                (url->port ? ":" + std::to_string(*url->port) : std::string()) + "/#" +
                *url->fragment;
  return address;
}

}  // namespace kestrune
