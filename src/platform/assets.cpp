// Serving the application origin from an asset provider. Pure C++: the scheme
// handler passes the request path in and writes the answer out.

#include "platform/assets.hpp"

#include <array>
#include <cstddef>
#include <optional>

namespace platform {

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Decodes "%XX" escapes. A "%" without two hex digits stays as it stands:
// such a path names no asset and ends at the page like any other unknown one.
std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The key a request path asks for: one trailing "/" dropped, percent-decoded,
// the empty path meaning the page, and exactly one leading "/".
std::string key_for_path(std::string_view path) {
  if (!path.empty() && path.back() == '/') {
    path.remove_suffix(1);
  }
  std::string decoded = percent_decoded(path);
  if (decoded.empty()) {
    decoded = "index.html";
  }
  if (decoded.front() == '/') {
    return decoded;
  }
  return "/" + decoded;
}

bool has_prefix(std::span<const std::uint8_t> bytes, std::size_t offset, std::string_view magic) {
  if (bytes.size() < offset + magic.size()) {
    return false;
  }
  for (std::size_t i = 0; i < magic.size(); ++i) {
    if (bytes[offset + i] != static_cast<std::uint8_t>(magic[i])) {
      return false;
    }
  }
  return true;
}

// Formats that announce themselves in their first bytes. Text formats are
// left to the extension: their first bytes prove nothing.
std::optional<std::string_view> sniffed_type(std::span<const std::uint8_t> bytes) {
  using namespace std::string_view_literals;
  struct Magic {
    std::size_t offset;
    std::string_view bytes;
    std::string_view type;
  };
  static constexpr std::array kMagic = {
      Magic{0, "\x89PNG\r\n\x1a\n"sv, "image/png"sv},
      Magic{0, "\xff\xd8\xff"sv, "image/jpeg"sv},
      Magic{0, "GIF87a"sv, "image/gif"sv},
      Magic{0, "GIF89a"sv, "image/gif"sv},
      Magic{0, "\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"sv},
      Magic{0, "wOFF"sv, "font/woff"sv},
      Magic{0, "wOF2"sv, "font/woff2"sv},
      Magic{0, "\x00\x01\x00\x00\x00"sv, "font/ttf"sv},
      Magic{0, "OTTO"sv, "font/otf"sv},
      Magic{0, "\x00" "asm"sv, "application/wasm"sv},
      Magic{0, "%PDF-"sv, "application/pdf"sv},
      Magic{0, "\x1f\x8b\x08"sv, "application/gzip"sv},
      Magic{0, "PK\x03\x04"sv, "application/zip"sv},
      Magic{0, "7z\xbc\xaf\x27\x1c"sv, "application/x-7z-compressed"sv},
      Magic{0, "\x1a\x45\xdf\xa3"sv, "video/webm"sv},
      Magic{0, "OggS"sv, "audio/ogg"sv},
      Magic{0, "fLaC"sv, "audio/x-flac"sv},
      Magic{0, "ID3"sv, "audio/mpeg"sv},
      Magic{4, "ftypavif"sv, "image/avif"sv},
      Magic{4, "ftypisom"sv, "video/mp4"sv},
      Magic{4, "ftypmp42"sv, "video/mp4"sv},
  };
  for (const Magic& magic : kMagic) {
    if (has_prefix(bytes, magic.offset, magic.bytes)) {
      return magic.type;
    }
  }
  // RIFF containers name their kind at offset 8.
  if (has_prefix(bytes, 0, "RIFF") && has_prefix(bytes, 8, "WEBP")) {
    return "image/webp";
  }
  if (has_prefix(bytes, 0, "RIFF") && has_prefix(bytes, 8, "WAVE")) {
    return "audio/wav";
  }
  // "BM" alone starts plenty of text; a bitmap also has zero reserved fields.
  if (has_prefix(bytes, 0, "BM") && bytes.size() >= 14 && bytes[6] == 0 && bytes[7] == 0 &&
      bytes[8] == 0 && bytes[9] == 0) {
    return "image/bmp";
  }
  return std::nullopt;
}

std::string_view type_by_extension(std::string_view key) {
  struct Extension {
    std::string_view suffix;
    std::string_view type;
  };
  static constexpr std::array<Extension, 7> kExtensions = {{
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".html", "text/html"},
      {".txt", "text/plain"},
      {".json", "application/json"},
      {".ico", "image/vnd.microsoft.icon"},
  }};
  for (const Extension& extension : kExtensions) {
    if (ends_with(key, extension.suffix)) {
      return extension.type;
    }
  }
  return "text/html";
}

std::string_view trim(std::string_view text) {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
  };
  while (!text.empty() && is_space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

std::string_view directive_name(std::string_view directive) {
  const std::size_t end = directive.find_first_of(" \t\n\r\f");
  return directive.substr(0, end);
}

bool equals_no_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string asset_content_type(std::string_view key, std::span<const std::uint8_t> bytes) {
  if (ends_with(key, ".svg")) {
    return "image/svg+xml";
  }
  if (const auto sniffed = sniffed_type(bytes)) {
    return std::string(*sniffed);
  }
  return std::string(type_by_extension(key));
}

std::string policy_with_script_hashes(std::string_view policy,
                                      const std::vector<std::string_view>& hashes) {
  std::vector<std::string> directives;
  std::string_view rest = policy;
  while (!rest.empty()) {
    const std::size_t end = rest.find(';');
    const std::string_view directive = trim(rest.substr(0, end));
    if (!directive.empty()) {
      directives.emplace_back(directive);
    }
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }

  if (!hashes.empty()) {
    auto append_hashes = [&](std::string& directive) {
      for (const std::string_view hash : hashes) {
        directive += ' ';
        directive += hash;
      }
    };
    bool found = false;
    for (std::string& directive : directives) {
      if (equals_no_case(directive_name(directive), "script-src")) {
        append_hashes(directive);
        found = true;
        break;  // a repeated directive is ignored by the browser
      }
    }
    if (!found) {
      // Without script-src, default-src governs scripts: start from its
      // sources so adding the hashes does not take anything away.
      std::string directive = "script-src";
      for (const std::string& other : directives) {
        if (equals_no_case(directive_name(other), "default-src")) {
          directive += std::string_view(other).substr(directive_name(other).size());
          break;
        }
      }
      append_hashes(directive);
      directives.push_back(std::move(directive));
    }
  }

  std::string out;
  for (const std::string& directive : directives) {
    if (!out.empty()) {
      out += "; ";
    }
    out += directive;
  }
  return out;
}

std::optional<AssetResponse> serve_asset(const AssetProvider& assets, std::string_view path,
                                         std::string_view content_security_policy,
                                         std::string_view app_origin) {
  const std::string key = key_for_path(path);
  // Routes of the application are states of the page, not files: every path
  // that names no asset is answered with the page.
  const std::array<std::string, 4> candidates = {key, key + ".html", key + "/index.html",
                                                 "/index.html"};
  for (const std::string& candidate : candidates) {
    auto bytes = assets.get(candidate);
    if (!bytes) {
      continue;
    }
    AssetResponse response;
    response.status = 200;
    response.key = candidate;
    response.content_type = asset_content_type(candidate, *bytes);
    response.body = std::move(*bytes);
    // Whatever is served as a document carries the policy, so no answer of
    // this origin runs scripts unchecked.
    if (response.content_type == "text/html") {
      response.headers.emplace_back(
          "Content-Security-Policy",
          policy_with_script_hashes(content_security_policy, assets.script_hashes(candidate)));
    }
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(app_origin));
    return response;
  }
  return std::nullopt;
}

}  // namespace platform
