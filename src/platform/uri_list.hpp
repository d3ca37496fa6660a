// The entries of a text/uri-list, as a drop hands them over, turned into the
// local paths they name. Plain C++ at the interface, GLib inside, no GTK: the
// fuzz build and the unit tests reach it without a display.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace platform::detail {

// The local paths named by a text/uri-list's entries, in their order; entries
// that name no local file (another scheme, another host, not a URI, a bad
// escape) are left out. Every path returned is absolute.
std::vector<std::filesystem::path> paths_from_uri_list(const std::vector<std::string>& uris);

}  // namespace platform::detail
