/*
 * Resolves request paths to files under the web directory in two checks. resolve_static_file first
 * rejects ".." components and NUL as text, then canonicalises the joined path and uses
 * path_contains to confirm the result, links resolved, still lies inside. content_type_for maps a
 * lower-cased extension through a fixed table.
 */
#include "static_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace kestrune::web {

bool path_contains(const std::filesystem::path& outer, const std::filesystem::path& inner) {
  auto o = outer.begin();
  auto i = inner.begin();
  // Walks the outer path's components; inner may be longer. /srv/web against /srv/web/app.js
  // matches each outer component and returns true; against /srv/webx/app.js "web" differs from
  // "webx" and returns false.
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator of the outer path
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

std::optional<std::filesystem::path> resolve_static_file(const std::filesystem::path& canonical_web_dir,
                                                         std::string_view request_path) {
  if (request_path.empty() || request_path.front() != '/') return std::nullopt;
  if (request_path.find('\0') != std::string_view::npos) return std::nullopt;

  std::filesystem::path relative;
  std::string_view rest = request_path.substr(1);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    // Empty and "." segments are skipped, so "//a/./b" becomes a/b, while "/" and "/./" leave
    // relative empty and map to index.html.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part == "..") return std::nullopt;
    if (part.empty() || part == ".") continue;
    relative /= std::string(part);
  }
  if (relative.empty()) relative = "index.html";

  std::error_code ec;
  // canonical fails for a file that does not exist, so a missing file yields nothing.
  const auto canonical = std::filesystem::canonical(canonical_web_dir / relative, ec);
  if (ec || !path_contains(canonical_web_dir, canonical)) return std::nullopt;
  struct stat info {};
  if (::stat(canonical.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return canonical;
}

std::string content_type_for(const std::filesystem::path& file) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
  }};
  std::string extension = file.extension().string();
  // Lower-cased so "APP.JS" matches ".js". Only the last extension counts: "x.tar.gz" looks up
  // ".gz" and gets the default.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [ext, type] : kTypes) {
    if (ext == extension) return std::string(type);
  }
  return "application/octet-stream";
}

}  // namespace kestrune::web
