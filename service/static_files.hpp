// The web directory's files, served without the bearer token: a web view that
// navigates to the service's own page cannot send it (the token travels in the
// URL fragment, which never reaches the server).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::web {

// Maps a decoded request path to a regular file inside the canonical web
// directory. "/" is "index.html". Nothing for a path holding NUL or a ".."
// component, for a path whose canonical form (links resolved) leaves the web
// directory, and for anything but a regular file.
std::optional<std::filesystem::path> resolve_static_file(const std::filesystem::path& canonical_web_dir,
                                                         std::string_view request_path);

// The content type by file extension; "application/octet-stream" for unknown ones.
std::string content_type_for(const std::filesystem::path& file);

// True when `inner` equals `outer` or lies below it, compared by whole
// components (both canonical).
bool path_contains(const std::filesystem::path& outer, const std::filesystem::path& inner);

}  // namespace kestrune::web
