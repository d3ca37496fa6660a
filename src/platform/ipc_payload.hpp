// How the IPC layer turns a request's body into a call's payload, kept apart
// from the scheme handler so that the decoding runs without a web view.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/ipc.hpp"
#include "platform/result.hpp"

namespace platform::detail {

// The deepest nesting of arrays and objects taken in a JSON body.
inline constexpr std::size_t kMaxIpcJsonDepth = 512;

// Raw bytes when the content type begins with "application/octet-stream" or
// the body is not JSON; otherwise the parsed JSON. Fails with "the arguments
// are nested too deeply" when the body's brackets nest deeper than
// kMaxIpcJsonDepth outside strings, before any parsing.
Result<IpcPayload> decode_ipc_body(RawBytes body, std::string_view content_type);

}  // namespace platform::detail
