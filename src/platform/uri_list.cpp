/*
 * Turns text/uri-list entries into local paths with GLib's g_filename_from_uri, keeping them in
 * input order and only when the host is absent or "localhost".
 */
#include "platform/uri_list.hpp"

#include <glib.h>

#include <string_view>

namespace platform::detail {

std::vector<std::filesystem::path> paths_from_uri_list(const std::vector<std::string>& uris) {
  std::vector<std::filesystem::path> out;
  for (const std::string& uri : uris) {
    gchar* host = nullptr;
    gchar* filename = g_filename_from_uri(uri.c_str(), &host, nullptr);
    // Not a file: URI, or one on another machine.
    const bool local = filename && (!host || std::string_view(host) == "localhost");
    if (local) out.emplace_back(filename);
    // Both strings are freed for every entry, including skipped ones, since the path was already
    // copied into `out`.
    g_free(filename);
    g_free(host);
  }
  return out;
}

}  // namespace platform::detail
