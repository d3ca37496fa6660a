/*
 * Opens and reads files whose path may not lead to what it claims. open_regular_file checks the
 * entry, opens it without following links and checks the descriptor again, returning a UniqueFd
 * that file_size and read_at_most work on. Failures travel as an IoError inside IoResult. The path
 * helpers compare absolute paths as plain text once relative, "..", and non-UTF-8 paths are
 * refused.
 */
#include "connection/files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "connection/encoding.hpp"

namespace kestrune {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string IoError::message() const {
  if (kind == Kind::not_regular) return "not a supported regular file";
  return std::strerror(os_error);
}

namespace {

IoError os_error(int error) {
  // Only ENOENT becomes not_found. Every other errno, EACCES included, is other and keeps its code
  // for message().
  return IoError{error == ENOENT ? IoError::Kind::not_found : IoError::Kind::other, error};
}

IoError not_regular() { return IoError{IoError::Kind::not_regular, 0}; }

}  // namespace

IoResult<UniqueFd> open_regular_file(const std::filesystem::path& path) {
  struct stat entry {};
  // lstat does not follow a final link, so a symlink is seen as a link and fails S_ISREG.
  if (::lstat(path.c_str(), &entry) != 0) return os_error(errno);
  if (!S_ISREG(entry.st_mode)) return not_regular();
  // O_NONBLOCK keeps the open from waiting for a writer if a FIFO was swapped in after the lstat;
  // the fstat below then refuses it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    // A link swapped in after the check: O_NOFOLLOW reports ELOOP.
    if (errno == ELOOP) return not_regular();
    return os_error(errno);
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return os_error(errno);
  if (!S_ISREG(opened.st_mode)) return not_regular();
  return fd;
}

IoResult<std::uint64_t> file_size(const UniqueFd& fd) {
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return os_error(errno);
  return static_cast<std::uint64_t>(status.st_size);
}

IoResult<std::string> read_at_most(const UniqueFd& fd, std::size_t limit) {
  std::string bytes;
  // The buffer is sized to the limit up front and shrunk to what arrived. A read returning 0 marks
  // end of file and ends the loop early.
  bytes.resize(limit);
  std::size_t filled = 0;
  while (filled < limit) {
    const ssize_t got = ::read(fd.get(), bytes.data() + filled, limit - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

bool has_parent_component(std::string_view path) {
  std::size_t start = 0;
  // The <= visits the component after the last "/" even when it is empty. For "/a/.." the
  // components are "", "a" and "..", and the last one returns true.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::optional<std::string> normalize_absolute_path(const std::filesystem::path& given) {
  std::string_view path = given.native();
  if (path.empty() || path.front() != '/') return std::nullopt;
  if (has_parent_component(path)) return std::nullopt;
  // All checks run on the text as given; trailing slashes are stripped only afterwards, so "/"
  // ends as the empty text.
  if (!is_valid_utf8(path)) return std::nullopt;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

bool same_absolute_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto left = normalize_absolute_path(a);
  const auto right = normalize_absolute_path(b);
  // If either path fails to normalise the result is false, even when both texts are identical.
  return left && right && *left == *right;
}

}  // namespace kestrune
