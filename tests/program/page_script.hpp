// Scripts run in a real web view's page from outside it, as a test or a bench
// program drives the front end: the script's async result as JSON, and
// commands called over the page's IPC bridge as the front end calls them.
// No GoogleTest, so bench programs use it too.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/ipc.hpp"
#include "platform/main_loop_support.hpp"

namespace kestrune::test {

// Runs an async function body in the page and gives back what it returns, as
// JSON; a thrown error, no value or no answer within `limit` comes back as
// {"error": text}, and an answer that is not JSON as a discarded value.
inline platform::Json run_page_script(WebKitWebView* view, const std::string& body,
                                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  struct Outcome {
    bool done = false;
    std::string json;
  };
  // Shared with the answer's closure, which may still come after a timeout.
  auto outcome = std::make_shared<Outcome>();
  const std::string wrapped = "try { return JSON.stringify(await (async () => {" + body +
                              "})()); } catch (e) { return JSON.stringify({error: String(e)}); }";
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Outcome>> held(static_cast<std::shared_ptr<Outcome>*>(data));
        Outcome& out = **held;
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value && jsc_value_is_string(value)) {
          char* text = jsc_value_to_string(value);
          out.json = text;
          g_free(text);
        } else {
          out.json = platform::Json{{"error", error ? error->message : "no value"}}.dump();
        }
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
        out.done = true;
      },
      new std::shared_ptr<Outcome>(outcome));
  if (!platform::test::spin_until([&] { return outcome->done; }, limit)) {
    return platform::Json{{"error", "timed out"}};
  }
  return outcome->json.empty() ? platform::Json()
                                : platform::Json::parse(outcome->json, nullptr, false);
}

// Calls a command over the page's IPC bridge: {"ok": value} or {"error": text}.
inline platform::Json invoke_in_page(WebKitWebView* view, const std::string& command,
                                     const platform::Json& args = platform::Json::object(),
                                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return run_page_script(view,
                         "return {ok: await window.__KESTRUNE_IPC__.invoke('" + command + "', " +
                             args.dump() + ") ?? null};",
                         limit);
}

}  // namespace kestrune::test
