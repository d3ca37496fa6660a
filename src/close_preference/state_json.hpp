// Reading the JSON of the shell's own state files. Their readers refuse a
// member given twice, so the value keeps every member as it came, repeated
// names included, for the reader to see.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrune {

// The close preference, the appearance and the window geometry files are small:
// at most this many bytes.
inline constexpr std::uint64_t kSmallStateFileLimit = 4096;

// The whole content of a small state file: a regular file (a final symbolic
// link is not followed) of at most kSmallStateFileLimit bytes, also when it
// grows while being read. Nothing for anything else.
std::optional<std::string> read_small_state_file(const std::filesystem::path& path);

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
