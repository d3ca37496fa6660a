// Turns the front end's directory into the embedded asset table: one Brotli
// stream per file, an exact-match index over the keys, the sorted script
// hashes and the inline-script hashes of every page.
//
//   kestrune-asset-table <web-dir> <output.cpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <brotli/encode.h>
#include <glib.h>

#include "config/frontend_asset_data.hpp"
#include "tools/inline_scripts.hpp"
#include "tools/tool_output.hpp"

namespace fs = std::filesystem;

namespace {

struct Asset {
  fs::path path;
  std::string key;
  std::vector<std::uint8_t> content;
  std::vector<std::uint8_t> compressed;
};

struct Page {
  std::string key;
  std::vector<std::string> hashes;
};

[[noreturn]] void die(const std::string& message) {
  std::cerr << "kestrune-asset-table: " << message << '\n';
  std::exit(1);
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    die("cannot open " + path.string());
  }
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (in.bad()) {
    die("cannot read " + path.string());
  }
  return bytes;
}

// "'sha256-<standard Base64 of the digest>'", a policy hash source.
std::string hash_source(std::string_view bytes) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(bytes.data()),
                    static_cast<gssize>(bytes.size()));
  guint8 digest[32];
  gsize digest_length = sizeof digest;
  g_checksum_get_digest(checksum, digest, &digest_length);
  g_checksum_free(checksum);
  gchar* base64 = g_base64_encode(digest, digest_length);
  std::string source = "'sha256-" + std::string(base64) + "'";
  g_free(base64);
  return source;
}

std::string hash_source(const std::vector<std::uint8_t>& bytes) {
  return hash_source(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool looks_like_text(std::string_view key) {
  for (const std::string_view suffix : {".html", ".js", ".mjs", ".css", ".svg", ".json", ".txt",
                                        ".md", ".map"}) {
    if (ends_with(key, suffix)) {
      return true;
    }
  }
  return false;
}

bool compress(Asset& asset) {
  std::size_t size = BrotliEncoderMaxCompressedSize(asset.content.size());
  if (size == 0) {
    return false;  // too large for one stream
  }
  asset.compressed.resize(size);
  const BrotliEncoderMode mode = looks_like_text(asset.key) ? BROTLI_MODE_TEXT
                                                            : BROTLI_MODE_GENERIC;
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, asset.content.size(),
                            asset.content.data(), &size, asset.compressed.data()) == BROTLI_FALSE) {
    return false;
  }
  asset.compressed.resize(size);
  return true;
}

// Compresses on a few threads: the best quality is slow on large bundles.
void compress_all(std::vector<Asset>& assets) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> failed{assets.size()};
  const std::size_t workers =
      std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < std::min(workers, assets.size()); ++i) {
    threads.emplace_back([&] {
      for (std::size_t at = next++; at < assets.size(); at = next++) {
        if (!compress(assets[at])) {
          failed = at;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  if (failed != assets.size()) {
    die("cannot compress " + assets[failed].key);
  }
}

std::vector<Asset> collect(const fs::path& root) {
  std::vector<Asset> assets;
  std::error_code error;
  fs::recursive_directory_iterator it(root, error);
  if (error) {
    die("cannot read " + root.string() + ": " + error.message());
  }
  for (const fs::recursive_directory_iterator end; it != end; it.increment(error)) {
    if (error) {
      die("cannot read " + root.string() + ": " + error.message());
    }
    const fs::file_status status = it->symlink_status();
    if (fs::is_directory(status)) {
      continue;
    }
    // Only plain files: a link could pull in content from outside the front end.
    if (!fs::is_regular_file(status)) {
      die(it->path().string() + " is neither a regular file nor a directory");
    }
    Asset asset;
    asset.path = it->path();
    asset.key = "/" + it->path().lexically_relative(root).generic_string();
    asset.content = read_file(asset.path);
    assets.push_back(std::move(asset));
  }
  if (error) {
    die("cannot read " + root.string() + ": " + error.message());
  }
  std::sort(assets.begin(), assets.end(),
            [](const Asset& a, const Asset& b) { return a.key < b.key; });
  return assets;
}

// The bytes as C++ string-literal pieces, about `width` characters each.
void write_literal(std::ostream& out, std::string_view bytes, std::size_t width) {
  std::string line;
  auto flush = [&] {
    out << "    \"" << line << "\"\n";
    line.clear();
  };
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\' || byte == '"' || byte == '?') {
      line += '\\';
      line += static_cast<char>(byte);
    } else if (byte >= 0x20 && byte < 0x7f) {
      line += static_cast<char>(byte);
    } else {
      // Always three octal digits, so a following digit is never taken into the escape.
      const char octal[5] = {'\\', static_cast<char>('0' + (byte >> 6)),
                             static_cast<char>('0' + ((byte >> 3) & 7)),
                             static_cast<char>('0' + (byte & 7)), '\0'};
      line += octal;
    }
    if (line.size() >= width) {
      flush();
    }
  }
  if (!line.empty() || bytes.empty()) {
    flush();
  }
}

std::string cpp_literal(std::string_view text) {
  std::ostringstream out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\' || byte == '"' || byte == '?') {
      out << '\\' << c;
    } else if (byte >= 0x20 && byte < 0x7f) {
      out << c;
    } else {
      out << '\\' << static_cast<char>('0' + (byte >> 6)) << static_cast<char>('0' + ((byte >> 3) & 7))
          << static_cast<char>('0' + (byte & 7));
    }
  }
  return "\"" + out.str() + "\"";
}

std::vector<std::uint32_t> build_index(const std::vector<Asset>& assets) {
  std::size_t size = 1;
  while (size < assets.size() * 2) {
    size *= 2;
  }
  std::vector<std::uint32_t> slots(size, 0);
  const std::size_t mask = size - 1;
  for (std::size_t i = 0; i < assets.size(); ++i) {
    std::size_t position = static_cast<std::size_t>(kestrune::asset_key_hash(assets[i].key)) & mask;
    while (slots[position] != 0) {
      position = (position + 1) & mask;
    }
    slots[position] = static_cast<std::uint32_t>(i + 1);
  }
  return slots;
}

std::string generate(const std::vector<Asset>& assets, const std::vector<std::string>& script_hashes,
                     const std::vector<Page>& pages) {
  std::ostringstream out;
  out << "// Generated by kestrune-asset-table from the front end's directory. Do not edit.\n"
         "#include \"config/frontend_asset_data.hpp\"\n\n"
         "namespace kestrune::generated {\n\nnamespace {\n\n";

  for (std::size_t i = 0; i < assets.size(); ++i) {
    const Asset& asset = assets[i];
    out << "// " << cpp_literal(asset.key) << ": " << asset.content.size() << " bytes, "
        << asset.compressed.size() << " packed\n"
        << "constexpr unsigned char kAsset" << i << "[] =\n";
    write_literal(out,
                  std::string_view(reinterpret_cast<const char*>(asset.compressed.data()),
                                   asset.compressed.size()),
                  120);
    out << "    ;\nstatic_assert(sizeof kAsset" << i << " == " << asset.compressed.size() + 1
        << ");\n\n";
  }

  if (!assets.empty()) {
    out << "constexpr AssetEntry kEntries[] = {\n";
    for (std::size_t i = 0; i < assets.size(); ++i) {
      out << "    {" << cpp_literal(assets[i].key) << ", std::span<const std::uint8_t>(kAsset" << i
          << ", " << assets[i].compressed.size() << ")},\n";
    }
    out << "};\n\n";
  }

  out << "constexpr std::uint32_t kSlots[] = {";
  const std::vector<std::uint32_t> slots = build_index(assets);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    out << (i % 16 == 0 ? "\n    " : " ") << slots[i] << ',';
  }
  out << "\n};\n\n";

  if (!script_hashes.empty()) {
    out << "constexpr std::string_view kScriptHashes[] = {\n";
    for (const std::string& hash : script_hashes) {
      out << "    " << cpp_literal(hash) << ",\n";
    }
    out << "};\n\n";
  }

  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (pages[i].hashes.empty()) {
      continue;
    }
    out << "constexpr std::string_view kPage" << i << "Hashes[] = {\n";
    for (const std::string& hash : pages[i].hashes) {
      out << "    " << cpp_literal(hash) << ",\n";
    }
    out << "};\n\n";
  }
  if (!pages.empty()) {
    out << "constexpr PageScriptHashes kPageHashes[] = {\n";
    for (std::size_t i = 0; i < pages.size(); ++i) {
      out << "    {" << cpp_literal(pages[i].key) << ", ";
      if (pages[i].hashes.empty()) {
        out << "{}";
      } else {
        out << "kPage" << i << "Hashes";
      }
      out << "},\n";
    }
    out << "};\n\n";
  }

  out << "}  // namespace\n\n"
      << "constinit const AssetMap kFrontendAssetMap{"
      << (assets.empty() ? "{}" : "kEntries") << ", kSlots};\n"
      << "constinit const std::span<const std::string_view> kFrontendScriptHashes{"
      << (script_hashes.empty() ? "" : "kScriptHashes") << "};\n"
      << "constinit const std::span<const PageScriptHashes> kFrontendPageHashes{"
      << (pages.empty() ? "" : "kPageHashes") << "};\n\n"
      << "}  // namespace kestrune::generated\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: kestrune-asset-table <web-dir> <output.cpp>\n";
    return 2;
  }
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const fs::path root(args[0]);
  const fs::path output(args[1]);

  try {
    std::vector<Asset> assets = collect(root);

    std::vector<std::string> script_hashes;
    std::vector<Page> pages;
    for (const Asset& asset : assets) {
      if (ends_with(asset.key, ".js") || ends_with(asset.key, ".mjs")) {
        script_hashes.push_back(hash_source(asset.content));
      } else if (ends_with(asset.key, ".html")) {
        Page page{asset.key, {}};
        const std::string_view html(reinterpret_cast<const char*>(asset.content.data()),
                                    asset.content.size());
        for (const std::string& script : kestrune::tools::inline_scripts(html)) {
          page.hashes.push_back(hash_source(script));
        }
        pages.push_back(std::move(page));
      }
    }
    std::sort(script_hashes.begin(), script_hashes.end());

    compress_all(assets);
    const auto written =
        kestrune::tools::write_atomically(output, generate(assets, script_hashes, pages));
    if (!written.ok()) die(written.error());
  } catch (const std::exception& error) {
    die(error.what());
  }
  return 0;
}
