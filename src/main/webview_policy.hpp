// What the main web view may show, and the test for the application's own page.
#pragma once

#include <string_view>

#include "platform/url.hpp"

namespace kestrune {

// True exactly for the application's own origin (the layer's application
// scheme and host) with no user name, no password and no explicit port; the
// path, query and fragment do not matter. Only the custom scheme counts: the
// layer serves the page under no http(s) host, so whatever listens on a
// loopback port can never pass for the application.
bool is_app_url(const platform::Url& url);
bool is_app_url(std::string_view url_text);

}  // namespace kestrune
