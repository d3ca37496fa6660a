/*
 * Stateless byte conversions. hex_encode and percent_encode_component map each input byte to fixed
 * output through the digit tables below. is_valid_utf8 walks the bytes one character at a time and
 * stops at the first ill-formed one.
 */
#include "connection/encoding.hpp"

namespace kestrune {

namespace {

// Both tables are indexed by a nibble from 0 to 15: hex_encode uses the lowercase one and percent
// encoding the upper-case one.
constexpr std::string_view kLowerHex = "0123456789abcdef";
constexpr std::string_view kUpperHex = "0123456789ABCDEF";

bool is_unreserved(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

// Continuation bytes have the pattern 10xxxxxx, so 0xBF passes and 0xC0 fails.
bool is_continuation(unsigned char byte) { return (byte & 0xC0U) == 0x80U; }

}  // namespace

std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(kLowerHex[byte >> 4U]);
    out.push_back(kLowerHex[byte & 0x0FU]);
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char lead = at(i);
    if (lead < 0x80U) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    // The second byte's range rules out overlong forms, surrogates and code
    // points above U+10FFFF (RFC 3629, table 3-7 of the Unicode standard).
    unsigned char low = 0x80U;
    unsigned char high = 0xBFU;
    // Leads 0x80 to 0xC1 fall to the final else. 0x80 to 0xBF are continuation bytes, 0xC0 and
    // 0xC1 could only start overlong two-byte forms, and 0xF5 and above would exceed U+10FFFF.
    if (lead >= 0xC2U && lead <= 0xDFU) {
      length = 2;
    } else if (lead >= 0xE0U && lead <= 0xEFU) {
      length = 3;
      if (lead == 0xE0U) low = 0xA0U;
      if (lead == 0xEDU) high = 0x9FU;
    } else if (lead >= 0xF0U && lead <= 0xF4U) {
      length = 4;
      if (lead == 0xF0U) low = 0x90U;
      if (lead == 0xF4U) high = 0x8FU;
    } else {
      return false;
    }
    // This is checked before the second byte is read, so a character cut at the end returns false
    // instead of reading past the view. For example, lead 0xE2 followed by one byte gives n - i =
    // 2, which is less than 3.
    if (n - i < length) return false;
    const unsigned char second = at(i + 1);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if (!is_continuation(at(i + k))) return false;
    }
    i += length;
  }
  return true;
}

std::string percent_encode_component(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_unreserved(byte)) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[byte >> 4U]);
      out.push_back(kUpperHex[byte & 0x0FU]);
    }
  }
  return out;
}

}  // namespace kestrune
