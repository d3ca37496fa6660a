// Descriptors, path rules and the guarded opening of files that the shell reads
// (service records, its own small state files, dropped files).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kestrune {

// Owns one file descriptor and closes it when released.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// An I/O failure of the file helpers. `kind` says what the callers map:
// not_found (the entry does not exist), not_regular (a symbolic link or
// anything but a regular file, "not a supported regular file"), other.
struct IoError {
  enum class Kind { not_found, not_regular, other };
  Kind kind = Kind::other;
  int os_error = 0;  // errno; 0 for not_regular

  // The system's text for os_error, or "not a supported regular file".
  std::string message() const;
};

template <class T>
class [[nodiscard]] IoResult {
 public:
  IoResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  IoResult(IoError error) : state_(std::in_place_index<1>, error) {}
  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const IoError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, IoError> state_;
};

// Opens a regular file for reading: the entry is checked without following a
// final symbolic link, opened with O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC (so a
// link swapped in meanwhile fails) and checked again through the descriptor.
// Fails with not_found, not_regular (links, directories, FIFOs, devices,
// sockets) or other, carrying errno.
IoResult<UniqueFd> open_regular_file(const std::filesystem::path& path);

// Size of the open file from its descriptor; an IoError when fstat fails.
IoResult<std::uint64_t> file_size(const UniqueFd& fd);

// Reads from the descriptor's position until end of file or `limit` bytes,
// retrying interrupted reads. An IoError when a read fails.
IoResult<std::string> read_at_most(const UniqueFd& fd, std::size_t limit);

// The text of an absolute path without its trailing "/"s, or nothing when the
// path is empty, relative, holds a ".." component or is not valid UTF-8. Nothing
// else is rewritten: "//" and "." stay, so "/a//b" and "/a/b" differ. "/" gives
// the empty text. No link is resolved.
std::optional<std::string> normalize_absolute_path(const std::filesystem::path& path);

// True when both paths normalise and the normalised texts are equal byte for byte.
bool same_absolute_path(const std::filesystem::path& a, const std::filesystem::path& b);

// True when a "/"-separated component of the path is exactly "..".
bool has_parent_component(std::string_view path);

}  // namespace kestrune
