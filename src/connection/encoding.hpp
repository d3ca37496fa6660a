// Byte-level text helpers shared by the service records and the HTTP client.
#pragma once

#include <string>
#include <string_view>

namespace kestrune {

// Two lowercase hexadecimal digits per byte, in order.
std::string hex_encode(std::string_view bytes);

// True when the bytes are well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF and no character cut at either end.
bool is_valid_utf8(std::string_view bytes);

// Percent-encodes every byte except ASCII letters, digits and "-", ".", "_",
// "~", as "%" and two upper-case hexadecimal digits (a space becomes "%20").
std::string percent_encode_component(std::string_view bytes);

}  // namespace kestrune
