/*
 * Turns the JSON of an IPC payload into the values that commands take, and writes the decoder
 * texts that the IPC layer wraps with the command and key. arg::member finds a key in the payload.
 * The templates required and optional look it up, decide what absence means, run a decoder on a
 * present value and wrap a decoder failure with ipc_invalid_argument. The DropContext and SnapRect
 * decoders accept an array in field order or an object. Each argument kind's read only pairs one
 * of the two templates with a decoder.
 */
#include "ipc/arguments.hpp"

#include <cmath>
#include <limits>

namespace kestrune {

namespace {

using platform::Json;

// How a decoder message names the value it was given.
std::string describe(const Json& value) {
  // Picks one phrase per JSON type. For example, the integer 5 gives "integer `5`", so
  // invalid_type yields "invalid type: integer `5`, expected a string".
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string:
      // A text that is not UTF-8 is shown with replacement characters rather than thrown over.
      return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::object:
      return "map";
    case Json::value_t::array:
      return "sequence";
    // Any other type falls back to the JSON library's own type name.
    default:
      return value.type_name();
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

// The expected text when an array is too long. For example, a five-element SnapRect array gives
// "invalid length 5, expected fewer elements in array".
constexpr std::string_view kFewerElements = "fewer elements in array";

// A string or null (absent); anything else is refused.
platform::Result<std::optional<std::string>> optional_string(const Json& value) {
  // Null becomes none rather than an error; numbers, booleans and containers are refused.
  if (value.is_null()) return std::optional<std::string>();
  if (!value.is_string()) return platform::fail(invalid_type(value, "a string"));
  return std::optional<std::string>(value.get<std::string>());
}

platform::Result<bool> boolean(const Json& value) {
  if (!value.is_boolean()) return platform::fail(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

platform::Result<double> number(const Json& value) {
  if (!value.is_number()) return platform::fail(invalid_type(value, "f64"));
  // get<double> also converts integers, so 3 reads as 3.0.
  return value.get<double>();
}

// Reads a present member with the decoder; an absent one is an error for
// required arguments and none for optional ones.
template <class T, class Decode>
platform::Result<T> required(const platform::IpcCall& call, std::string_view key, Decode decode) {
  auto found = arg::member(call, key);
  if (!found) return platform::fail(found.error());
  // A present null is not "missing": it goes to the decoder, which for Text fails with "invalid
  // type: null, expected a string".
  if (*found == nullptr) return platform::fail(platform::ipc_missing_argument(call.command, key));
  auto decoded = decode(**found);
  if (!decoded) {
    return platform::fail(platform::ipc_invalid_argument(call.command, key, decoded.error()));
  }
  return T(std::move(decoded).value());
}

template <class T, class Decode>
platform::Result<std::optional<T>> optional(const platform::IpcCall& call, std::string_view key,
                                            Decode decode) {
  auto found = arg::member(call, key);
  if (!found) return platform::fail(found.error());
  // Both absent and null give none without running the decoder, so deserialize_drop_context never
  // sees null.
  if (*found == nullptr || (*found)->is_null()) return std::optional<T>();
  auto decoded = decode(**found);
  if (!decoded) {
    return platform::fail(platform::ipc_invalid_argument(call.command, key, decoded.error()));
  }
  return std::optional<T>(std::move(decoded).value());
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

platform::Result<DropContext> deserialize_drop_context_array(const Json& array) {
  // Up to three elements, in field order. Elements not given keep their defaults, so [null, "w"]
  // gives workspace "w" and can_attach_files false. Four elements fail with "invalid length 4,
  // expected fewer elements in array".
  if (array.size() > 3) return platform::fail(invalid_length(array.size(), kFewerElements));
  DropContext context;
  if (array.size() > 0) {
    auto project = optional_string(array[0]);
    if (!project) return platform::fail(project.error());
    context.project_id = std::move(project).value();
  }
  if (array.size() > 1) {
    auto workspace = optional_string(array[1]);
    if (!workspace) return platform::fail(workspace.error());
    context.workspace = std::move(workspace).value();
  }
  if (array.size() > 2) {
    auto attach = boolean(array[2]);
    if (!attach) return platform::fail(attach.error());
    context.can_attach_files = *attach;
  }
  return context;
}

platform::Result<DropContext> deserialize_drop_context(const Json& value) {
  if (value.is_array()) return deserialize_drop_context_array(value);
  if (!value.is_object()) return platform::fail(invalid_type(value, "struct DropContext"));
  DropContext context;
  // Keys other than the three are skipped, and a key that is not given keeps its default. A
  // member's error is returned without naming the field.
  for (const auto& [key, member] : value.items()) {
    if (key == "projectId" || key == "workspace") {
      auto text = optional_string(member);
      if (!text) return platform::fail(text.error());
      (key == "projectId" ? context.project_id : context.workspace) = std::move(text).value();
    } else if (key == "canAttachFiles") {
      auto attach = boolean(member);
      if (!attach) return platform::fail(attach.error());
      context.can_attach_files = *attach;
    }
  }
  return context;
}

platform::Result<SnapRect> deserialize_snap_rect_array(const Json& array) {
  // Exactly four numbers. Three elements give "invalid length 3, expected struct SnapRect with 4
  // elements".
  if (array.size() < 4) {
    return platform::fail(invalid_length(array.size(), "struct SnapRect with 4 elements"));
  }
  if (array.size() > 4) return platform::fail(invalid_length(array.size(), kFewerElements));
  double values[4] = {};
  for (std::size_t i = 0; i < 4; ++i) {
    auto read = number(array[i]);
    if (!read) return platform::fail(read.error());
    values[i] = *read;
  }
  return SnapRect{values[0], values[1], values[2], values[3]};
}

platform::Result<SnapRect> deserialize_snap_rect(const Json& value) {
  if (value.is_array()) return deserialize_snap_rect_array(value);
  if (!value.is_object()) return platform::fail(invalid_type(value, "struct SnapRect"));
  constexpr const char* kFields[4] = {"x", "y", "width", "height"};
  SnapRect rect;
  double* slots[4] = {&rect.x, &rect.y, &rect.width, &rect.height};
  bool seen[4] = {false, false, false, false};
  for (const auto& [key, member] : value.items()) {
    // 4 means the key matched no field name.
    std::size_t index = 4;
    for (std::size_t i = 0; i < 4; ++i) {
      if (key == kFields[i]) index = i;
    }
    // Unlike DropContext, an unknown key ends decoding at once.
    if (index == 4) {
      return platform::fail("unknown field `" + key +
                            "`, expected one of `x`, `y`, `width`, `height`");
    }
    auto read = number(member);
    if (!read) return platform::fail(read.error());
    *slots[index] = *read;
    seen[index] = true;
  }
  // Missing fields are checked in x, y, width, height order, so only the first missing one is
  // reported.
  for (std::size_t i = 0; i < 4; ++i) {
    if (!seen[i]) return platform::fail(std::string("missing field `") + kFields[i] + "`");
  }
  return rect;
}

// ---------------------------------------------------------------------------
// Arguments

namespace arg {

platform::Result<const Json*> member(const platform::IpcCall& call, std::string_view key) {
  // A raw-bytes payload fails for every key, required or optional.
  if (std::holds_alternative<platform::RawBytes>(call.payload)) {
    return platform::fail(platform::ipc_raw_payload(call.command, key));
  }
  const Json& args = std::get<Json>(call.payload);
  // A payload that is not an object, such as an array or null, has no members. Every key is then
  // absent: required arguments report missing and optional ones give none.
  if (!args.is_object()) return static_cast<const Json*>(nullptr);
  auto found = args.find(std::string(key));
  if (found == args.end()) return static_cast<const Json*>(nullptr);
  return &*found;
}

platform::Result<std::string> Text::read(const platform::IpcCall& call) const {
  return required<std::string>(call, key, [](const Json& value) -> platform::Result<std::string> {
    if (!value.is_string()) return platform::fail(invalid_type(value, "a string"));
    return value.get<std::string>();
  });
}

platform::Result<std::optional<std::string>> OptionalText::read(
    const platform::IpcCall& call) const {
  return optional<std::string>(call, key, [](const Json& value) -> platform::Result<std::string> {
    if (!value.is_string()) return platform::fail(invalid_type(value, "a string"));
    return value.get<std::string>();
  });
}

platform::Result<bool> Bool::read(const platform::IpcCall& call) const {
  return required<bool>(call, key, boolean);
}

platform::Result<std::optional<bool>> OptionalBool::read(const platform::IpcCall& call) const {
  return optional<bool>(call, key, boolean);
}

platform::Result<std::uint32_t> U32::read(const platform::IpcCall& call) const {
  return required<std::uint32_t>(
      call, key, [](const Json& value) -> platform::Result<std::uint32_t> {
        constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
        // An unsigned integer only needs the upper bound. For example, 4294967296 fails with
        // "invalid value: integer `4294967296`, expected u32".
        if (value.is_number_unsigned()) {
          const auto n = value.get<std::uint64_t>();
          if (n > kMax) return platform::fail("invalid value: integer `" + value.dump() + "`, expected u32");
          return static_cast<std::uint32_t>(n);
        }
        // A signed integer is checked below zero too, so -1 fails the same way. A float such as
        // 1.0 falls through to the type error "expected u32".
        if (value.is_number_integer()) {
          const auto n = value.get<std::int64_t>();
          if (n < 0 || static_cast<std::uint64_t>(n) > kMax) {
            return platform::fail("invalid value: integer `" + value.dump() + "`, expected u32");
          }
          return static_cast<std::uint32_t>(n);
        }
        return platform::fail(invalid_type(value, "u32"));
      });
}

platform::Result<double> F64::read(const platform::IpcCall& call) const {
  return required<double>(call, key, number);
}

platform::Result<std::optional<DropContext>> OptionalDropContext::read(
    const platform::IpcCall& call) const {
  return optional<DropContext>(call, key, deserialize_drop_context);
}

platform::Result<std::optional<SnapRect>> OptionalSnapRect::read(
    const platform::IpcCall& call) const {
  return optional<SnapRect>(call, key, deserialize_snap_rect);
}

}  // namespace arg

}  // namespace kestrune
