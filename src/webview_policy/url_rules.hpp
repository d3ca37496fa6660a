// Which URLs the main web view treats as its own page, may request, or may
// hand to the desktop's browser: the rules alone, without a window or the
// shell's state, so that they can also be checked on their own.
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

// Whether a navigation's request may be sent before the engine says which
// frame it is for: the application's own pages, an empty frame document, and
// pages on the loopback address, where the service and the frames the page
// may embed live. Everything else could be shown by no frame, so its request
// never leaves.
bool may_request_navigation(std::string_view url);

// True when the fragment has a "&"-separated piece whose key (after any "?",
// before the first "=") is "token" in any letter case.
bool fragment_carries_token(std::string_view fragment);

// Whether a new-window request may go to the browser at all, before the rate
// limit: http(s), no user name or password, not the application's page, not
// the service's origin (in any letter case; `service_origin` empty: none) and
// no token in the fragment.
bool is_external_link_candidate(std::string_view url, std::string_view service_origin);

}  // namespace kestrune
