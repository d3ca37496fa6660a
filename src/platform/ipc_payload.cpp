// The pure part of the IPC layer: the resolver, the layer's error texts and
// the decoding of a request's body. Nothing here touches the web engine.
#include "platform/ipc_payload.hpp"

#include <string>
#include <utility>

namespace platform {

// ---------------------------------------------------------------------------
// Resolver

IpcResolver::IpcResolver(Finish finish) : finish_(std::move(finish)) {}

IpcResolver::~IpcResolver() {
  if (!answered_.load()) finish(false, Json("the command ended without an answer"));
}

void IpcResolver::resolve(const Json& value) { finish(true, value); }

void IpcResolver::reject(const Json& value) { finish(false, value); }

void IpcResolver::finish(bool ok, const Json& value) {
  if (answered_.exchange(true)) return;
  // Text that is not UTF-8 is replaced rather than thrown over.
  std::string body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (finish_) finish_(ok, std::move(body));
}

// ---------------------------------------------------------------------------
// The layer's own error texts

std::string ipc_command_not_found(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string ipc_invalid_argument(std::string_view command, std::string_view key,
                                 std::string_view decoder_message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(decoder_message);
}

std::string ipc_missing_argument(std::string_view command, std::string_view key) {
  return ipc_invalid_argument(command, key,
                              "command " + std::string(command) + " missing required key " +
                                  std::string(key));
}

std::string ipc_raw_payload(std::string_view command, std::string_view key) {
  return ipc_invalid_argument(command, key, "the payload is raw bytes, not a JSON object");
}

std::string ipc_not_a_window(std::string_view command) {
  return "invalid args `window` for command `" + std::string(command) +
         "`: the calling web view belongs to no window";
}

std::string ipc_state_not_managed(std::string_view command, std::string_view type_name) {
  return "state not managed for field `state` on command `" + std::string(command) +
         "`: no record of type " + std::string(type_name) + " is registered";
}

std::string ipc_not_allowed(std::string_view command, std::string_view window_label) {
  return "command " + std::string(command) + " not allowed on window \"" +
         std::string(window_label) + "\" by the permission grant";
}

namespace detail {

namespace {

// nlohmann's parser recurses once per nesting level: a body of a million
// "[" would overflow the GUI thread's stack. Such a body is refused up front.
bool nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace

Result<IpcPayload> decode_ipc_body(RawBytes body, std::string_view content_type) {
  if (content_type.rfind("application/octet-stream", 0) == 0) return IpcPayload(std::move(body));
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  if (!nesting_within(text, kMaxIpcJsonDepth)) return fail("the arguments are nested too deeply");
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return IpcPayload(std::move(body));
  return IpcPayload(std::move(parsed));
}

}  // namespace detail

}  // namespace platform
