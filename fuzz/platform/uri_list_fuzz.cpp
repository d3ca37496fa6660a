// A dropped text/uri-list, as the drag source hands it over: the bytes up to
// the first NUL (the selection's text), split into entries by GLib as the
// toolkit does, then turned into local paths. Every path must be absolute and
// come from a file: URI; a URI of another scheme never yields a path.
//
// Input: the selection's bytes.
#include <glib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/uri_list.hpp"

namespace {

bool is_file_uri(std::string_view uri) {
  return uri.size() >= 5 && g_ascii_strncasecmp(uri.data(), "file:", 5) == 0;
}

void check(const std::vector<std::string>& uris) {
  const auto paths = platform::detail::paths_from_uri_list(uris);
  fuzz::require(paths.size() <= uris.size(), "more paths than entries");
  std::size_t file_uris = 0;
  for (const std::string& uri : uris) {
    if (is_file_uri(uri.c_str())) ++file_uris;
  }
  fuzz::require(paths.size() <= file_uris, "a path from an entry that is no file: URI");
  for (const auto& path : paths) {
    fuzz::require(path.is_absolute(), "a relative path");
    fuzz::require(path.native().find('\0') == std::string::npos, "a NUL inside a path");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  // The selection's text as the toolkit reads it: up to the first NUL.
  std::vector<std::string> uris;
  if (gchar** list = g_uri_list_extract_uris(bytes.c_str())) {
    for (gchar** item = list; *item; ++item) uris.emplace_back(*item);
    g_strfreev(list);
  }
  check(uris);

  // The entries taken as they stand, one a line, NULs and all: the function
  // must not rely on the splitter having cleaned them.
  std::vector<std::string> lines;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  check(lines);
  return 0;
}
