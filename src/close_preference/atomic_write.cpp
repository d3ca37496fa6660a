#include "close_preference/atomic_write.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "connection/files.hpp"
#include "connection/identifiers.hpp"

namespace kestrune {

namespace {

platform::Error os_failure(int error) { return platform::fail(std::strerror(error)); }

// The destination's own name, or nothing when the path ends in "/", "." or "..".
std::string final_name(const std::filesystem::path& destination) {
  const std::filesystem::path name = destination.filename();
  if (name.empty() || name == "." || name == "..") return {};
  return name.string();
}

platform::Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (wrote == 0) return platform::fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return platform::success();
}

// Writes, flushes and closes the new temporary file. The flush comes before the
// rename: without it a power loss soon after can leave an empty file under the
// destination's name, losing the old content and the new.
// `created` tells whether the file came into being, and so must be removed
// after a failure.
platform::Result<void> fill_temporary(const std::filesystem::path& temporary,
                                      std::string_view bytes, bool& created) {
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return os_failure(errno);
  created = true;
  auto written = write_all(fd.get(), bytes);
  if (!written) return written;
  int synced = 0;
  do {
    synced = ::fsync(fd.get());
  } while (synced != 0 && errno == EINTR);
  if (synced != 0) return os_failure(errno);
  return platform::success();
}

}  // namespace

platform::Result<void> write_file_atomically(const std::filesystem::path& destination,
                                             std::string_view bytes) {
  const std::filesystem::path parent = destination.parent_path();
  if (!parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return platform::fail(error.message());
  }

  struct stat entry {};
  if (::lstat(destination.c_str(), &entry) != 0) {
    if (errno != ENOENT) return os_failure(errno);
  } else if (!S_ISREG(entry.st_mode)) {
    return platform::fail(std::string(kNotRegularDestination));
  }

  auto id = new_random_hex_id();
  if (!id) return platform::fail(id.error());

  const std::filesystem::path temporary =
      parent / (final_name(destination) + "." + id.value() + ".tmp");

  bool created = false;
  auto filled = fill_temporary(temporary, bytes, created);
  if (!filled) {
    if (created) ::unlink(temporary.c_str());
    return filled;
  }
  if (::rename(temporary.c_str(), destination.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return os_failure(error);
  }
  return platform::success();
}

}  // namespace kestrune
