// What the fuzz targets share: a scratch directory of their own, files written
// into it, and the input split into fields.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fuzz {

// Stops the run with a message: an input broke a property the program promises.
[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

inline void require(bool holds, const char* what) {
  if (!holds) broken(what);
}

// Where the scratch directory goes: memory-backed /dev/shm when there is one,
// else TMPDIR, else /tmp. Targets that make and remove a tree per input slow
// down on a disk file system as it hunts for free inodes among the ones just
// released (ext4 gets ten times slower within a minute).
inline std::string scratch_parent() {
  if (::access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

// A directory of its own for the whole run, removed at exit. The targets
// write nowhere else.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = scratch_parent() + "/kestrune-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) broken("no scratch directory");
    path_ = std::filesystem::canonical(pattern);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The run's scratch directory (made on first use).
inline const std::filesystem::path& scratch() {
  static ScratchDir dir;
  return dir.path();
}

// Empties `dir` (made when missing) so that every input starts from the same tree.
inline void reset_dir(const std::filesystem::path& dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  std::filesystem::create_directories(dir);
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) broken("could not write a scratch file");
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Splits off the text up to the first `separator` (all of it when there is none).
inline std::string_view take_field(std::string_view& rest, char separator = '\n') {
  const std::size_t end = rest.find(separator);
  std::string_view field = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return field;
}

// Every piece between separators, empty ones included.
inline std::vector<std::string> split_all(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  for (;;) {
    const std::size_t end = text.find(separator);
    pieces.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) return pieces;
    text.remove_prefix(end + 1);
  }
}

// Replaces every `placeholder` with `value`, so that seeds can name the scratch paths.
inline std::string substitute(std::string text, std::string_view placeholder,
                              const std::string& value) {
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
  return text;
}

}  // namespace fuzz
