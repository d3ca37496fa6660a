// The IPC scheme: a page's calls arrive as POST requests to ipc://localhost/
// <command>; each is answered exactly once, through its resolver, with a JSON
// body. Built-in commands (names with ":") are checked against the permission
// grant; every other name goes to the application's invoke handler.
#include "platform/ipc.hpp"

#include <libsoup/soup.h>

#include <array>
#include <charconv>
#include <map>

#include "platform/app_core.hpp"
#include "platform/gtk_window.hpp"
#include "platform/ipc_payload.hpp"
#include "platform/url.hpp"

namespace platform {

namespace detail {

// An event name is valid when it is non-empty and every character is an ASCII letter, a digit, or
// one of - / : _. For example, "window/resized" passes, while "a b" fails on its space and ""
// fails on its emptiness. emit_event and event_argument both apply this check.
bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '/' || c == ':' || c == '_';
  });
}

// Checks the name and, when a label is given, that a window with that label exists now. It then
// serialises the payload once and posts the delivery to the GUI thread, where windows are matched
// again. A window that is gone by then simply receives nothing.
Result<void> emit_event(AppCore& core, const std::optional<std::string>& label,
                        const std::string& event, const Json& payload) {
  if (!is_valid_event_name(event)) return fail("invalid event name \"" + event + "\"");
  if (label) {
    // The lock covers only the lookup in core.windows. It is released before anything is posted.
    std::lock_guard lock(core.windows_mutex);
    if (core.windows.find(*label) == core.windows.end()) {
      return fail("no window labelled \"" + *label + "\"");
    }
  }
  // Compact output with non-ASCII characters left unescaped. Invalid UTF-8 in a string is replaced
  // instead of making dump throw.
  std::string payload_json = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  // Windows are looked up on the GUI thread, when the event is delivered.
  std::weak_ptr<AppCore> weak = core.weak_from_this();
  post_to_gui([weak, label, event, payload_json = std::move(payload_json)] {
    auto target = weak.lock();
    if (!target) return;
    for (const auto& window : target->all_windows()) {
      // With no label, every window gets the event. deliver is for the GUI thread only, which is
      // why this runs inside the posted task.
      if (!label || window->label() == *label) window->deliver(event, payload_json);
    }
  });
  // Success means the event was accepted and queued, not that any page has received it yet.
  return success();
}

namespace {

// Returns an empty string both for a missing headers object and for a missing header, so callers
// cannot tell absent from empty.
std::string header_value(SoupMessageHeaders* headers, const char* name) {
  if (!headers) return {};
  const char* value = soup_message_headers_get_one(headers, name);
  return value ? value : "";
}

// Builds the whole response in one place: body, status, JSON content type, and the CORS and cache
// headers. Each local reference (bytes, stream, response) is dropped once the object that uses it
// has been handed on.
void finish_request(WebKitURISchemeRequest* request, guint status, const std::string& body,
                    bool preflight) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, status, soup_status_get_phrase(status));
  webkit_uri_scheme_response_set_content_type(response, "application/json");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Only the application's own pages may read an answer; a page of any other
  // origin can send a call (and is told nothing back).
  soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                              std::string(kAppOrigin).c_str());
  // Answers to commands are per call, so nothing may be served from a cache.
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // The answer to an OPTIONS preflight allows POST with a Content-Type header, which a fetch()
  // with a JSON body needs before it sends the real call.
  if (preflight) {
    soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST");
    soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Content-Type");
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// For answers given before a resolver exists: ok gives 200, anything else gives 400. The value is
// serialised the same way as event payloads.
void answer_now(WebKitURISchemeRequest* request, bool ok, const Json& value) {
  finish_request(request, ok ? SOUP_STATUS_OK : SOUP_STATUS_BAD_REQUEST,
                 value.dump(-1, ' ', false, Json::error_handler_t::replace), false);
}

// 413, with the same message that read_request_body uses, so both refusal paths tell the page the
// same thing.
void refuse_too_large(WebKitURISchemeRequest* request) {
  finish_request(request, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE,
                 Json(ipc_body_too_large(kMaxIpcBodyBytes)).dump(), false);
}

// The resolver's way back: on the GUI thread, through the request, once.
// The request holds a reference to the engine's task; when the web view went
// away meanwhile, finishing it is a no-op on the engine's side.
std::shared_ptr<IpcResolver> make_resolver(WebKitURISchemeRequest* request) {
  // The request is retained for as long as the answer is pending. The callback casts it back and
  // answers with 200 or 400.
  return gui_resolver(GObjectPtr<GObject>::retain(G_OBJECT(request)),
                      [](GObject* held, bool ok, const std::string& body) {
                        finish_request(WEBKIT_URI_SCHEME_REQUEST(held),
                                       ok ? SOUP_STATUS_OK : SOUP_STATUS_BAD_REQUEST, body, false);
                      });
}

// ---------------------------------------------------------------------------
// Built-in commands

using Builtin = std::function<Result<Json>(AppCore&, const IpcCall&)>;

// Returns a pointer into call.payload, valid only while the call lives. A raw byte payload fails
// with its own message. A payload that is not an object, or that lacks the key, fails as a missing
// argument; for example, an array [1,2] gives "missing".
Result<const Json*> argument(const IpcCall& call, std::string_view key) {
  if (std::holds_alternative<RawBytes>(call.payload)) {
    return fail(ipc_raw_payload(call.command, key));
  }
  const Json& args = std::get<Json>(call.payload);
  if (!args.is_object()) return fail(ipc_missing_argument(call.command, key));
  auto found = args.find(std::string(key));
  if (found == args.end()) return fail(ipc_missing_argument(call.command, key));
  return &*found;
}

// A value of the wrong type is reported with its JSON type name. For example, 5 gives "invalid
// type: number, expected a string".
Result<std::string> string_argument(const IpcCall& call, std::string_view key) {
  auto value = argument(call, key);
  if (!value) return fail(value.error());
  if (!(*value)->is_string()) {
    return fail(ipc_invalid_argument(call.command, key,
                                     "invalid type: " + std::string((*value)->type_name()) +
                                         ", expected a string"));
  }
  return (*value)->get<std::string>();
}

// The string check comes first, then the name rule, so a non-string event is reported as a type
// error rather than as a bad name.
Result<std::string> event_argument(const IpcCall& call) {
  auto event = string_argument(call, "event");
  if (!event) return event;
  if (!is_valid_event_name(*event)) {
    return fail(ipc_invalid_argument(call.command, "event",
                                     "event names may only hold letters, digits and - / : _"));
  }
  return event;
}

// Fails when the call has no window, or when the window is not a GtkWebWindow. The built-ins below
// need the GTK-specific members.
Result<std::shared_ptr<GtkWebWindow>> calling_window(AppCore&, const IpcCall& call) {
  auto window = std::dynamic_pointer_cast<GtkWebWindow>(call.window);
  if (!window) return fail(ipc_not_a_window(call.command));
  return window;
}

// Turns a successful action with no value into JSON null, which is the page's answer for commands
// that return nothing.
Result<Json> done(const Result<void>& result) {
  if (!result) return fail(result.error());
  return Json(nullptr);
}

// Matching is exact and case-sensitive: "North" is accepted, while "north" or "N" fails with the
// unknown-direction message.
Result<ResizeEdge> resize_edge(std::string_view text) {
  static const std::map<std::string_view, ResizeEdge> kEdges = {
      {"North", ResizeEdge::North},         {"South", ResizeEdge::South},
      {"East", ResizeEdge::East},           {"West", ResizeEdge::West},
      {"NorthEast", ResizeEdge::NorthEast}, {"NorthWest", ResizeEdge::NorthWest},
      {"SouthEast", ResizeEdge::SouthEast}, {"SouthWest", ResizeEdge::SouthWest}};
  auto found = kEdges.find(text);
  if (found == kEdges.end()) return fail("unknown resize direction \"" + std::string(text) + "\"");
  return found->second;
}

// Built once, on first use. Static-local initialisation in C++ is thread-safe, and the transparent
// comparator allows lookups without building a key.
const std::map<std::string, Builtin, std::less<>>& builtins() {
  static const std::map<std::string, Builtin, std::less<>> kTable = {
      {"event:listen",
       [](AppCore& core, const IpcCall& call) -> Result<Json> {
         // Arguments are checked before the window, so a bad event name is reported even from a
         // call with no usable window. The answer is the new listener id.
         auto event = event_argument(call);
         if (!event) return fail(event.error());
         auto window = calling_window(core, call);
         if (!window) return fail(window.error());
         return Json((*window)->add_listener(*event));
       }},
      {"event:unlisten",
       [](AppCore& core, const IpcCall& call) -> Result<Json> {
         auto event = event_argument(call);
         if (!event) return fail(event.error());
         auto id = argument(call, "id");
         if (!id) return fail(id.error());
         // Only unsigned JSON integers are accepted; negative numbers, fractions and strings are
         // refused as "expected a listener id".
         if (!(*id)->is_number_unsigned()) {
           return fail(ipc_invalid_argument(call.command, "id", "expected a listener id"));
         }
         auto window = calling_window(core, call);
         if (!window) return fail(window.error());
         (*window)->remove_listener(*event, (*id)->get<std::uint64_t>());
         return Json(nullptr);
       }},
      {"event:emit",
       [](AppCore& core, const IpcCall& call) -> Result<Json> {
         auto event = event_argument(call);
         if (!event) return fail(event.error());
         // A missing payload is not an error: the event is then sent with null. Omitting the label
         // sends it to every window.
         auto payload = argument(call, "payload");
         return done(emit_event(core, std::nullopt, *event, payload ? **payload : Json(nullptr)));
       }},
      {"event:emit_to",
       [](AppCore& core, const IpcCall& call) -> Result<Json> {
         // emit_event fails when no window has this label, and that failure becomes the call's
         // answer.
         auto target = string_argument(call, "target");
         if (!target) return fail(target.error());
         auto event = event_argument(call);
         if (!event) return fail(event.error());
         auto payload = argument(call, "payload");
         return done(emit_event(core, *target, *event, payload ? **payload : Json(nullptr)));
       }},
      {"window:close",
       [](AppCore& core, const IpcCall& call) -> Result<Json> {
         auto window = calling_window(core, call);
         if (!window) return fail(window.error());
         return done((*window)->close());
       }},
      {"window:is_maximized",
       [](AppCore& core, const IpcCall& call) -> Result<Json> {
         auto window = calling_window(core, call);
         if (!window) return fail(window.error());
         auto maximized = (*window)->is_maximized();
         if (!maximized) return fail(maximized.error());
         return Json(*maximized);
       }},
      {"window:minimize",
       [](AppCore& core, const IpcCall& call) -> Result<Json> {
         auto window = calling_window(core, call);
         if (!window) return fail(window.error());
         return done((*window)->minimize());
       }},
      {"window:start_dragging",
       [](AppCore& core, const IpcCall& call) -> Result<Json> {
         auto window = calling_window(core, call);
         if (!window) return fail(window.error());
         return done((*window)->start_dragging());
       }},
      {"window:start_resize_dragging",
       [](AppCore& core, const IpcCall& call) -> Result<Json> {
         auto direction = string_argument(call, "direction");
         if (!direction) return fail(direction.error());
         auto edge = resize_edge(*direction);
         if (!edge) return fail(ipc_invalid_argument(call.command, "direction", edge.error()));
         auto window = calling_window(core, call);
         if (!window) return fail(window.error());
         return done((*window)->start_resize_dragging(*edge));
       }},
      {"window:toggle_maximize",
       [](AppCore& core, const IpcCall& call) -> Result<Json> {
         auto window = calling_window(core, call);
         if (!window) return fail(window.error());
         // Reads the state first, then calls the opposite action: unmaximize when maximized,
         // maximize otherwise.
         auto maximized = (*window)->is_maximized();
         if (!maximized) return fail(maximized.error());
         return done(*maximized ? (*window)->unmaximize() : (*window)->maximize());
       }},
      {"window:set_title",
       [](AppCore& core, const IpcCall& call) -> Result<Json> {
         auto title = string_argument(call, "title");
         if (!title) return fail(title.error());
         auto window = calling_window(core, call);
         if (!window) return fail(window.error());
         return done((*window)->set_title(*title));
       }},
  };
  return kTable;
}

// The permission check comes before the table lookup. A command that is not granted is therefore
// refused as not allowed even when it does not exist. A call with no window is refused with an
// empty label.
void run_builtin(AppCore& core, const IpcCall& call) {
  const std::string label = call.window ? call.window->label() : std::string();
  if (!call.window || !core.context.grant.allows(call.command, label, call.from_app_origin)) {
    call.resolver->reject(Json(ipc_not_allowed(call.command, label)));
    return;
  }
  const auto& table = builtins();
  auto found = table.find(call.command);
  if (found == table.end()) {
    call.resolver->reject(Json(ipc_command_not_found(call.command)));
    return;
  }
  // Each path in this function answers the resolver exactly once: refused, not found, resolved or
  // rejected.
  auto result = found->second(core, call);
  if (result) {
    call.resolver->resolve(*result);
  } else {
    call.resolver->reject(Json(result.error()));
  }
}

void dispatch(AppCore& core, IpcCall call) {
  // Resolver and command are copied before the call is moved into the handler, so errors and "not
  // found" can still be answered afterwards.
  auto resolver = call.resolver;
  const std::string command = call.command;
  // Any colon routes the name to the built-ins. For example, "app:foo" never reaches the invoke
  // handler; it ends as not allowed or not found.
  if (command.find(':') != std::string::npos) {
    run_builtin(core, call);
    return;
  }
  bool handled = false;
  if (core.invoke_handler) {
    try {
      // The handler returns true when it takes the call, and from then on it owns the answer. A
      // false return leaves the answer to this function.
      handled = core.invoke_handler(std::move(call));
    } catch (const std::exception& error) {
      // A thrown exception becomes a rejection naming the command, so the page's call is still
      // answered.
      resolver->reject(Json("command " + command + " failed: " + error.what()));
      return;
    } catch (...) {
      resolver->reject(Json("command " + command + " failed"));
      return;
    }
  }
  // Not the handler's command: the handler left the call unanswered.
  if (!handled) resolver->reject(Json(ipc_command_not_found(command)));
}

}  // namespace

// Wraps the answer callback in an IpcResolver. The held object moves into the finishing closure,
// so it is released wherever that closure runs.
std::shared_ptr<IpcResolver> gui_resolver(
    GObjectPtr<GObject> held,
    std::function<void(GObject* held, bool ok, const std::string& body)> deliver) {
  return std::make_shared<IpcResolver>(
      [held = std::move(held), deliver = std::move(deliver)](bool ok, std::string body) mutable {
        // The resolver finishes once, so the reference can leave it now: it
        // travels with the answer and is dropped on the GUI thread, never on
        // whichever thread lets go of the resolver last. The engine's
        // objects behind a request are not for other threads to release.
        auto finish = [held = std::move(held), deliver = std::move(deliver), ok,
                       body = std::move(body)] { deliver(held.get(), ok, body); };
        // Already on the GUI thread, the answer is given at once; otherwise it is posted there.
        if (on_gui_thread()) {
          finish();
        } else {
          post_to_gui(std::move(finish));
        }
      });
}

// This text also serves as a marker: handle_ipc_request compares a read error with it to choose
// 413 over 400.
std::string ipc_body_too_large(std::size_t limit) {
  return "the IPC request's body is larger than " + std::to_string(limit) + " bytes";
}

// A null stream gives an empty body. Otherwise the body is read in 16 KiB chunks until end of
// stream, failing on a read error or an overflow.
Result<RawBytes> read_request_body(GInputStream* stream, std::size_t limit) {
  RawBytes body;
  if (!stream) return body;
  // The engine hands the body over from memory: reading it here does not block.
  std::array<std::uint8_t, 16384> chunk{};
  for (;;) {
    GError* raw_error = nullptr;
    const gssize n = g_input_stream_read(stream, chunk.data(), chunk.size(), nullptr, &raw_error);
    // Takes ownership of any GError, so it is freed on every path out of the loop.
    std::unique_ptr<GError, GErrorDeleter> error(raw_error);
    // A body cut short must not reach a command as if it were whole.
    if (n < 0) {
      return fail(std::string("could not read the IPC request's body: ") +
                  (error ? error->message : "read error"));
    }
    if (n == 0) break;
    // The body never exceeds the limit, so limit - body.size() cannot wrap. For example, with a
    // limit of 20000, the first 16384 bytes fit, leaving 3616; a second full chunk of 16384 then
    // fails. A body of exactly the limit is accepted.
    if (static_cast<std::size_t>(n) > limit - body.size()) return fail(ipc_body_too_large(limit));
    body.insert(body.end(), chunk.begin(), chunk.begin() + n);
  }
  return body;
}

void handle_ipc_request(AppCore& core, WebKitURISchemeRequest* request) {
  // A request without a method is treated as GET, which the POST check below refuses.
  const std::string method = webkit_uri_scheme_request_get_http_method(request)
                                  ? webkit_uri_scheme_request_get_http_method(request)
                                  : "GET";
  if (method == "OPTIONS") {
    finish_request(request, SOUP_STATUS_NO_CONTENT, "", true);
    return;
  }
  // Only POST: an image or a link pointing at ipc:// must not run a command.
  if (method != "POST") {
    answer_now(request, false, Json("IPC calls must be POST requests"));
    return;
  }
  const char* uri_text = webkit_uri_scheme_request_get_uri(request);
  // The parsed URL must name the IPC host. Any other host, or an unparsable URL, is answered with
  // 400.
  auto uri = parse_url(uri_text ? uri_text : "");
  if (!uri || uri->host != kIpcHost) {
    answer_now(request, false, Json("not an IPC address"));
    return;
  }
  std::string_view path = uri->path;
  // One leading slash is dropped, then the rest is percent-decoded. For example, the path
  // "/my%20cmd" names the command "my cmd". Bad escapes or an empty name give 400.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  auto command = percent_decode(path);
  if (!command || command->empty()) {
    answer_now(request, false, Json("the IPC address names no command"));
    return;
  }

  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  IpcCall call;
  call.command = std::move(*command);
  call.origin = header_value(headers, "Origin");
  // A missing Origin is treated as the string "null", which from_app_origin then compares like any
  // other origin.
  if (call.origin.empty()) call.origin = "null";
  call.from_app_origin = call.origin == kAppOrigin;
  // This may find no window for the view; built-ins then refuse the call, and the invoke handler
  // receives it without a window.
  call.window = core.window_for_view(webkit_uri_scheme_request_get_web_view(request));

  // A body over the limit is refused before it is read, when its length is
  // declared, and otherwise as soon as the reading passes the limit.
  const std::string declared = header_value(headers, "Content-Length");
  std::uint64_t length = 0;
  // The declared length counts only if the whole header is digits and fits in 64 bits. For
  // example, "12abc" or a value too large for 64 bits is ignored, and the limit is then enforced
  // while reading.
  const auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
  if (!declared.empty() && ec == std::errc() && end == declared.data() + declared.size() &&
      length > kMaxIpcBodyBytes) {
    refuse_too_large(request);
    return;
  }
  auto read = read_request_body(
      GObjectPtr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request)).get());
  if (!read) {
    // Matching the overflow message sends 413; any other read failure is a 400 carrying its
    // message.
    if (read.error() == ipc_body_too_large(kMaxIpcBodyBytes)) {
      refuse_too_large(request);
    } else {
      answer_now(request, false, Json(read.error()));
    }
    return;
  }
  // The body is decoded according to its Content-Type header; a body that fails to decode is
  // answered with 400.
  auto payload = decode_ipc_body(std::move(read).value(), header_value(headers, "Content-Type"));
  if (!payload) {
    answer_now(request, false, Json(payload.error()));
    return;
  }
  call.payload = std::move(payload).value();
  // The resolver is created only after every early check. Before this point each failure answers
  // directly; after it, the call is answered only through the resolver.
  call.resolver = make_resolver(request);
  dispatch(core, std::move(call));
}

namespace {

// Allocated once for each registered scheme and freed through drop_scheme_data. The weak pointer
// keeps the web context from keeping the application alive.
struct SchemeData {
  std::weak_ptr<AppCore> core;
};

// If the application is gone, the request ends with a G_IO_ERROR_CLOSED error. Otherwise the
// request is handled inside guarded.
void on_app_scheme_cb(WebKitURISchemeRequest* request, gpointer data) {
  auto core = static_cast<SchemeData*>(data)->core.lock();
  if (!core) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the application is gone");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  guarded("the application scheme", [&] { handle_app_request(*core, request); });
}

// If the application is gone, the page still receives a JSON 400, like every other IPC failure,
// rather than a load error.
void on_ipc_scheme_cb(WebKitURISchemeRequest* request, gpointer data) {
  auto core = static_cast<SchemeData*>(data)->core.lock();
  if (!core) {
    answer_now(request, false, Json("the application is gone"));
    return;
  }
  guarded("the IPC scheme", [&] { handle_ipc_request(*core, request); });
}

void drop_scheme_data(gpointer data) { delete static_cast<SchemeData*>(data); }

}  // namespace

// Each scheme gets its own SchemeData, so each registration frees only what it owns.
void register_schemes(const std::shared_ptr<AppCore>& core, WebKitWebContext* context) {
  const std::string app_scheme(kAppScheme);
  const std::string ipc_scheme(kIpcScheme);
  webkit_web_context_register_uri_scheme(context, app_scheme.c_str(), on_app_scheme_cb,
                                         new SchemeData{core}, drop_scheme_data);
  webkit_web_context_register_uri_scheme(context, ipc_scheme.c_str(), on_ipc_scheme_cb,
                                         new SchemeData{core}, drop_scheme_data);
  // Secure: the pages count as a secure context and may reach each other
  // without mixed-content blocking. CORS-enabled: fetch() may use them, which
  // the bridge needs, with the answers' Access-Control-Allow-Origin deciding
  // who may read them.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Both schemes are registered as secure and as CORS-enabled, so pages of either scheme get the
  // same treatment.
  for (const std::string& scheme : {app_scheme, ipc_scheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
}

}  // namespace detail

}  // namespace platform
