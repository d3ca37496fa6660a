// The application's own origin (kestrune-app://localhost): every request is
// answered from the embedded assets, with their policy header, and finished
// before the handler returns.
#include <libsoup/soup.h>

#include "platform/app_core.hpp"
#include "platform/assets.hpp"
#include "platform/url.hpp"

namespace platform::detail {

namespace {

void finish_not_found(WebKitURISchemeRequest* request, const char* message) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

}  // namespace

void handle_app_request(AppCore& core, WebKitURISchemeRequest* request) {
  const char* uri_text = webkit_uri_scheme_request_get_uri(request);
  auto uri = parse_url(uri_text ? uri_text : "");
  if (!uri || uri->host != kAppHost) {
    finish_not_found(request, "no such application page");
    return;
  }
  if (!core.context.assets) {
    finish_not_found(request, "the application has no assets");
    return;
  }
  // The path as it arrived, still percent-encoded; query and fragment do not count.
  auto answer = serve_asset(*core.context.assets, uri->path,
                            core.context.config.content_security_policy, kAppOrigin);
  if (!answer) {
    finish_not_found(request, "no such application page");
    return;
  }
  const auto size = static_cast<gint64>(answer->body.size());
  GBytes* bytes = g_bytes_new(answer->body.data(), answer->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  const auto status = static_cast<guint>(answer->status);
  webkit_uri_scheme_response_set_status(response, status, soup_status_get_phrase(status));
  webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer->headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace platform::detail
