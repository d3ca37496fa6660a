// Reading the JSON of the shell's own state files. Their readers refuse a
// member given twice, so the value keeps every member as it came, repeated
// names included, for the reader to see.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrune {

// The state files nest three levels at most; anything deeper is refused.
inline constexpr std::size_t kStateJsonDepthLimit = 16;

// One JSON value with nothing but white space around it, objects keeping
// repeated member names (find() gives the first). Nothing for invalid JSON, a
// byte-order mark, a number too large for a double, anything after the value
// or nesting deeper than the limit.
std::optional<nlohmann::ordered_json> read_state_json(std::string_view text);

// True when a name occurs twice among the object's members.
bool has_repeated_member(const nlohmann::ordered_json& object, std::string_view name);

}  // namespace kestrune
