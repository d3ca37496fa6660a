// The IPC bridge between a page and the native side.
//
// The page calls window.__KESTRUNE_IPC__.invoke(command, args), which returns
// a promise of the answer, and window.__KESTRUNE_IPC__.listen(event, handler),
// which returns a promise of an unlisten function; the handler receives
// {event, id, payload}. Built-in commands have a ":" in their name ("event:
// listen", "window:minimize") and run only where the permission grant allows
// them; every other name goes to the invoke handler. The layer
// hands the call to the application's invoke handler (or to a built-in
// command) on the GUI thread, and the page's promise settles exactly once with
// what the resolver was given. The calling window is known from the web view
// that made the request, and the origin from the request's frame, never from
// anything the page puts into the call.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform {

class Window;

using Json = nlohmann::ordered_json;
using RawBytes = std::vector<std::uint8_t>;
using IpcPayload = std::variant<Json, RawBytes>;

// Answers one call exactly once. Thread-safe: may be answered from any thread;
// later answers are ignored. A resolver dropped without an answer rejects the
// call, so the page's promise always settles.
class IpcResolver {
 public:
  using Finish = std::function<void(bool ok, std::string body_json)>;
  explicit IpcResolver(Finish finish);
  IpcResolver(const IpcResolver&) = delete;
  IpcResolver& operator=(const IpcResolver&) = delete;
  ~IpcResolver();

  void resolve(const Json& value);
  void reject(const Json& value);
  bool answered() const { return answered_.load(); }

 private:
  void finish(bool ok, const Json& value);
  Finish finish_;
  std::atomic<bool> answered_{false};
};

struct IpcCall {
  std::string command;
  // The window whose web view made the call; null when the web view belongs to no window.
  std::shared_ptr<Window> window;
  // The calling frame's origin as the web engine reported it ("null" when unknown).
  std::string origin;
  // True when the calling frame is a page of the application's own origin.
  bool from_app_origin = false;
  IpcPayload payload;
  std::shared_ptr<IpcResolver> resolver;
};

// The application's dispatcher. Returns false when it does not know the
// command; it must then leave the call unanswered and the layer rejects it.
using InvokeHandler = std::function<bool(IpcCall call)>;

// The layer's own error texts, for handlers that read arguments.
std::string ipc_command_not_found(std::string_view command);
std::string ipc_invalid_argument(std::string_view command, std::string_view key,
                                 std::string_view decoder_message);
std::string ipc_missing_argument(std::string_view command, std::string_view key);
std::string ipc_raw_payload(std::string_view command, std::string_view key);
std::string ipc_not_a_window(std::string_view command);
std::string ipc_state_not_managed(std::string_view command, std::string_view type_name);
std::string ipc_not_allowed(std::string_view command, std::string_view window_label);

}  // namespace platform
