// A page's IPC call as the layer receives it: the request path (the command,
// percent-encoded), the Content-Type and the body. The body becomes the
// payload as the layer decodes it, the dispatcher reads the command's named
// arguments from it without a window, and whatever the call is answered with
// goes through a resolver, whose body must always be JSON.
//
// Input: "<path>\n<content type>\n<body>".
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz_support.hpp"
#include "ipc/arguments.hpp"
#include "ipc/command_arguments.hpp"
#include "platform/ipc_payload.hpp"
#include "platform/url.hpp"

namespace {

using platform::Json;

// A resolver whose answer must be one JSON text, given once.
std::shared_ptr<platform::IpcResolver> checking_resolver() {
  return std::make_shared<platform::IpcResolver>([](bool, std::string body) {
    const Json answer = Json::parse(body, nullptr, false);
    fuzz::require(!answer.is_discarded(), "an IPC answer that is not JSON");
  });
}

void check_records(const Json& value) {
  if (auto context = kestrune::deserialize_drop_context(value)) {
    // An object or an array of at most three: nothing else becomes a context.
    fuzz::require(value.is_object() || (value.is_array() && value.size() <= 3),
                  "a drop context from neither an object nor a short array");
  }
  if (auto rect = kestrune::deserialize_snap_rect(value)) {
    fuzz::require(value.is_object() ? value.size() >= 4 : value.size() == 4,
                  "a snap rectangle without its four numbers");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest = fuzz::as_text(data, size);
  const std::string_view path = fuzz::take_field(rest);
  const std::string_view content_type = fuzz::take_field(rest);
  auto command = platform::percent_decode(path);
  if (!command || command->empty()) return 0;

  platform::IpcCall call;
  call.command = std::move(*command);
  call.origin = "kestrune-app://localhost";
  call.from_app_origin = true;
  call.resolver = checking_resolver();
  auto payload =
      platform::detail::decode_ipc_body(platform::RawBytes(rest.begin(), rest.end()), content_type);
  if (!payload) {
    call.resolver->reject(Json(payload.error()));
    return 0;
  }
  call.payload = std::move(payload).value();
  if (const Json* json = std::get_if<Json>(&call.payload)) check_records(*json);

  const auto read = kestrune::read_command_arguments(call);
  if (!read) {
    call.resolver->reject(Json(platform::ipc_command_not_found(call.command)));
  } else if (!*read) {
    call.resolver->reject(Json(read->error()));
  } else {
    call.resolver->resolve(Json(nullptr));
  }
  fuzz::require(call.resolver->answered(), "an IPC call left unanswered");
  return 0;
}
