// The files the service keeps beside the shell: the ready file, the anchor
// "web-service.json" and the lifecycle journal "web-lifecycle.jsonl"; and the
// random identifiers it hands out.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kestrune::web {

// A file descriptor closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// `bytes` bytes from the kernel's random source as lower-case hex digits.
// Fails when the source fails.
platform::Result<std::string> random_hex(std::size_t bytes);

// Writes all of `data` to the descriptor, retrying interrupted and short writes.
bool write_all(int fd, std::string_view data);

// Replaces `path` atomically: a temporary file beside it (create-new, mode
// 0600, never through a link), written, flushed, renamed over the target; the
// temporary file is removed on failure. The error names the step, never the
// content.
platform::Result<void> write_file_atomically(const std::filesystem::path& path,
                                             std::string_view content);

// The private-state directory's "web-service.json".
std::filesystem::path anchor_path(const std::filesystem::path& private_state);

// Replaces the anchor atomically (as write_file_atomically) while holding the
// private-state directory's lock, so that it cannot land between the check and
// the unlink of an older service's remove_anchor_if_ours. Fails when the lock
// cannot be taken or the write fails.
platform::Result<void> write_anchor(const std::filesystem::path& private_state,
                                    std::string_view content);

// Removes the anchor only while it still names this service: a newer service
// of the same private-state directory may have replaced it. The check and the
// unlink hold the directory's lock; without the lock nothing is removed.
void remove_anchor_if_ours(const std::filesystem::path& private_state, const std::string& service_id);

// The lifecycle journal: one compact JSON object {"service_id","event"} per
// line, appended with a single write so that lines of several services and
// threads never interleave.
class LifecycleJournal {
 public:
  LifecycleJournal(const std::filesystem::path& private_state, std::string service_id);
  platform::Result<void> append(std::string_view event);

 private:
  std::filesystem::path path_;
  std::string service_id_;
  std::mutex mutex_;
};

}  // namespace kestrune::web
