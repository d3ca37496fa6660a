/*
 * Produces random identifiers. fill_random takes bytes from getrandom and falls back to the random
 * devices only when that call does not exist. new_random_hex_id turns 16 such bytes into 32 hex
 * digits, from which ready_file_name and new_ready_file_path build a ready-file name and its path.
 */
#include "connection/identifiers.hpp"

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>

#include "connection/encoding.hpp"
#include "connection/files.hpp"

namespace kestrune {

namespace {

constexpr std::size_t kIdBytes = 16;

// Older kernels lack getrandom(2): read the random device instead, but only
// once the entropy pool is initialised (/dev/random turns readable then), so
// an early-boot start never gets predictable bytes from /dev/urandom.
bool fill_from_device(unsigned char* buffer, std::size_t size) {
  {
    // This descriptor is only polled, never read, and it closes at the end of the block before
    // /dev/urandom is opened.
    UniqueFd pool(::open("/dev/random", O_RDONLY | O_CLOEXEC));
    if (!pool) return false;
    pollfd wait{pool.get(), POLLIN, 0};
    int ready = 0;
    do {
      // A timeout of -1 waits without limit, and EINTR restarts the wait.
      ready = ::poll(&wait, 1, -1);
    } while (ready < 0 && errno == EINTR);
    if (ready != 1) return false;
  }
  UniqueFd device(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!device) return false;
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::read(device.get(), buffer + filled, size - filled);
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 is treated as failure rather than retried, so the loop cannot spin on it.
    if (got <= 0) return false;
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

bool fill_random(unsigned char* buffer, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    // With flags 0, getrandom reads the urandom source and blocks until it is initialised.
    const ssize_t got = ::getrandom(buffer + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // The fallback applies only before any byte has arrived; the device then fills the whole
      // buffer from the start.
      if (errno == ENOSYS && filled == 0) return fill_from_device(buffer, size);
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

platform::Result<std::string> new_random_hex_id() {
  std::array<unsigned char, kIdBytes> bytes{};
  // Failure carries the fixed kRandomIdError text only; errno is not kept.
  if (!fill_random(bytes.data(), bytes.size())) return platform::fail(std::string(kRandomIdError));
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return hex_encode(view);
}

std::string ready_file_name(std::string_view id) {
  std::string name = "web-ready-desktop-";
  name.append(id);
  name.append(".json");
  return name;
}

platform::Result<std::filesystem::path> new_ready_file_path(
    const std::filesystem::path& private_state) {
  auto id = new_random_hex_id();
  if (!id) return platform::fail(id.error());
  return private_state / ready_file_name(*id);
}

}  // namespace kestrune
