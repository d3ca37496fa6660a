/*
 * Implements the service's file helpers on POSIX descriptors held by UniqueFd.
 * write_file_atomically writes a randomly named sibling file and renames it over the target.
 * write_anchor and remove_anchor_if_ours both take an exclusive flock on the private-state
 * directory first, so a new service's replacement and an old service's check-then-unlink cannot
 * interleave. LifecycleJournal appends one JSON line per event, ordered within the process by its
 * mutex.
 */
#include "service_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <vector>

namespace kestrune::web {
namespace {

// An exclusive flock on the private-state directory itself, released when the
// descriptor closes. It serialises the anchor's replacement and its
// conditional removal between the services sharing the directory, without a
// lock file of its own. Invalid when the directory cannot be opened or locked.
UniqueFd lock_directory(const std::filesystem::path& directory) {
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fd;
  // flock blocks until the lock is free. A signal interrupts the wait with EINTR, which is
  // retried; any other error yields an invalid descriptor, which callers treat as a failure to
  // lock.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return UniqueFd();
  }
  return fd;
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

platform::Result<std::string> random_hex(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked, so the loop continues from filled; zero bytes
  // yields an empty string.
  while (filled < bytes) {
    const ssize_t got = getrandom(buffer.data() + filled, bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return platform::fail("the random source failed");
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : buffer) {
    // Each byte becomes two digits, high nibble first: 0xa7 gives "a7", so the result is twice as
    // long as bytes.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

platform::Result<void> write_file_atomically(const std::filesystem::path& path,
                                             std::string_view content) {
  // 16 random bytes make a 32-digit suffix, so concurrent writers of the same path pick different
  // temporary names, and O_EXCL refuses a name that already exists.
  auto suffix = random_hex(16);
  if (!suffix) return platform::fail(suffix.error());
  std::filesystem::path temporary = path;
  temporary += "." + *suffix + ".tmp";

  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return platform::fail("cannot create a temporary file beside " + path.string());
  // fsync runs before the rename, and the close result is checked as well. Any failed step removes
  // the temporary file, leaving the target with its old content.
  const bool written = write_all(fd.get(), content) && ::fsync(fd.get()) == 0;
  const bool closed = ::close(fd.release()) == 0;
  if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return platform::fail("cannot write " + path.string());
  }
  return platform::success();
}

std::filesystem::path anchor_path(const std::filesystem::path& private_state) {
  return private_state / "web-service.json";
}

platform::Result<void> write_anchor(const std::filesystem::path& private_state,
                                    std::string_view content) {
  const UniqueFd lock = lock_directory(private_state);
  if (!lock.valid()) return platform::fail("cannot lock " + private_state.string());
  return write_file_atomically(anchor_path(private_state), content);
}

void remove_anchor_if_ours(const std::filesystem::path& private_state, const std::string& service_id) {
  const UniqueFd lock = lock_directory(private_state);
  if (!lock.valid()) return;
  const auto path = anchor_path(private_state);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return;
  struct stat info {};
  // Only a regular file of at most 64 KiB is read; anything else, or a failed fstat, leaves the
  // anchor in place.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > 65536) return;
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  // Parsing without exceptions yields a discarded value on malformed or truncated text, so a
  // corrupt anchor is kept rather than removed.
  const auto record = nlohmann::json::parse(text, nullptr, false);
  if (record.is_object() && record.contains("service_id") && record["service_id"].is_string() &&
      record["service_id"].get<std::string>() == service_id) {
    ::unlink(path.c_str());
  }
}

LifecycleJournal::LifecycleJournal(const std::filesystem::path& private_state, std::string service_id)
    : path_(private_state / "web-lifecycle.jsonl"), service_id_(std::move(service_id)) {}

platform::Result<void> LifecycleJournal::append(std::string_view event) {
  nlohmann::ordered_json line;
  line["service_id"] = service_id_;
  line["event"] = std::string(event);
  std::string text = line.dump() + "\n";
  std::lock_guard lock(mutex_);
  UniqueFd fd(::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return platform::fail("cannot open " + path_.string());
  // A line cut short by a writer that died mid-write must not swallow this one.
  struct stat info {};
  char last = '\n';
  // Reads the file's last byte; when it is not a newline, this line gets a leading newline. A
  // failed fstat or pread leaves last as '\n' and adds nothing.
  if (::fstat(fd.get(), &info) == 0 && info.st_size > 0 &&
      ::pread(fd.get(), &last, 1, info.st_size - 1) == 1 && last != '\n') {
    text.insert(text.begin(), '\n');
  }
  if (!write_all(fd.get(), text)) return platform::fail("cannot append to " + path_.string());
  return platform::success();
}

}  // namespace kestrune::web
