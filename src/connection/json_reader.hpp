// The one JSON reader for every record that reaches the shell from outside:
// the service's answers, its ready file and anchor, and the lines of its
// lifecycle journal. Those bytes may come from anything that holds the
// service's port or writes its files, so the reader's work stays linear in
// the input and its nesting is bounded well above what any record needs.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace kestrune {

// Every record is a few levels deep; anything nested deeper is refused.
inline constexpr std::size_t kJsonDepthLimit = 32;

// A value read strictly, and every member name given twice, with the object
// that holds it. The value keeps the last of two equal names; a record reader
// refuses a duplicate only among the names it reads, so a repeated member
// that it ignores is ignored with it. The objects are named by their storage,
// which stays put while the value is moved, never copied.
struct StrictJson {
  nlohmann::json value;
  std::set<std::pair<const nlohmann::json::object_t*, std::string>> duplicated;

  StrictJson() = default;
  StrictJson(StrictJson&&) = default;
  StrictJson& operator=(StrictJson&&) = default;
  StrictJson(const StrictJson&) = delete;
  StrictJson& operator=(const StrictJson&) = delete;

  // True when `name` was given twice in `object` (an object of `value`).
  bool has_duplicate(const nlohmann::json& object, const std::string& name) const;
};

// One JSON value with nothing but white space around it. Nothing for invalid
// JSON, a byte-order mark before the value, anything after it, or containers
// nested more than `depth_limit` deep (the reading stops at the first such
// bracket).
std::optional<StrictJson> read_strict_json(std::string_view text,
                                           std::size_t depth_limit = kJsonDepthLimit);

}  // namespace kestrune
