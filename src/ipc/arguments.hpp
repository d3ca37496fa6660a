// Reading a command's named arguments from the IPC payload.
//
// Each argument kind knows its key and how to read itself; a command lists
// its arguments in order and read_arguments stops at the first failure, whose
// text is the IPC layer's invalid-argument error for that command and key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "drag_drop/drop_context.hpp"
#include "platform/ipc.hpp"
#include "platform/result.hpp"

namespace kestrune {

// A rectangle in the page's coordinates.
struct SnapRect {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const SnapRect&, const SnapRect&) = default;
};

// The decoders' own messages (the IPC layer wraps them with command and key).
// Arrays and objects alike; unknown object members are ignored.
platform::Result<DropContext> deserialize_drop_context(const platform::Json& value);
platform::Result<DropContext> deserialize_drop_context_array(const platform::Json& array);
// Objects must hold exactly "x", "y", "width" and "height"; arrays exactly four numbers.
platform::Result<SnapRect> deserialize_snap_rect(const platform::Json& value);
platform::Result<SnapRect> deserialize_snap_rect_array(const platform::Json& array);

namespace arg {

// The member `key` of the payload: null when the payload is a JSON value
// without it (a non-object has no members); an error for a raw-bytes payload.
platform::Result<const platform::Json*> member(const platform::IpcCall& call, std::string_view key);

struct Text {
  using Value = std::string;
  std::string_view key;
  platform::Result<Value> read(const platform::IpcCall& call) const;
};
struct OptionalText {
  using Value = std::optional<std::string>;
  std::string_view key;
  platform::Result<Value> read(const platform::IpcCall& call) const;
};
struct Bool {
  using Value = bool;
  std::string_view key;
  platform::Result<Value> read(const platform::IpcCall& call) const;
};
struct OptionalBool {
  using Value = std::optional<bool>;
  std::string_view key;
  platform::Result<Value> read(const platform::IpcCall& call) const;
};
// A JSON integer from 0 to 4294967295; negative, larger and fractional numbers are refused.
struct U32 {
  using Value = std::uint32_t;
  std::string_view key;
  platform::Result<Value> read(const platform::IpcCall& call) const;
};
// Any JSON number, integers included.
struct F64 {
  using Value = double;
  std::string_view key;
  platform::Result<Value> read(const platform::IpcCall& call) const;
};
// Absent or null: none.
struct OptionalDropContext {
  using Value = std::optional<DropContext>;
  std::string_view key;
  platform::Result<Value> read(const platform::IpcCall& call) const;
};
struct OptionalSnapRect {
  using Value = std::optional<SnapRect>;
  std::string_view key;
  platform::Result<Value> read(const platform::IpcCall& call) const;
};

}  // namespace arg

// Reads the arguments in the order given; the first failure ends the reading.
template <class... Specs>
platform::Result<std::tuple<typename Specs::Value...>> read_arguments(
    const platform::IpcCall& call, const Specs&... specs) {
  std::optional<std::string> error;
  auto read_one = [&](const auto& spec) {
    using Value = typename std::decay_t<decltype(spec)>::Value;
    if (error) return Value{};
    auto value = spec.read(call);
    if (!value) {
      error = value.error();
      return Value{};
    }
    return std::move(value).value();
  };
  (void)read_one;  // unused by commands without named arguments
  // A braced list is evaluated left to right, so the keys are read in order.
  std::tuple<typename Specs::Value...> values{read_one(specs)...};
  if (error) return platform::fail(std::move(*error));
  return values;
}

}  // namespace kestrune
