// The order of the atomic writer's system calls: the temporary file is flushed
// to the device after its last write and before it is renamed over the
// destination. Nothing on disk shows that order while the machine keeps
// running (the file's content is the same with the flush or without it); it
// only shows after a power loss, as an empty or partial state file. So this
// program watches the calls themselves.
//
// The watch: this executable defines write, fsync, fdatasync, rename,
// renameat and renameat2 itself. The shell's library is linked into it, so its
// calls bind to these definitions; and the executable comes first in the
// dynamic linker's search, so they also stand in for the C library's exports
// (and for the AddressSanitizer runtime's interceptors) in every shared
// library. They reach the kernel through syscall(), so nothing has to look the
// C library's versions up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "close_preference/atomic_write.hpp"
#include "close_preference/temp_dir.hpp"

namespace syscall_trace {

enum class Call { Write, Sync, Rename };

// One successful call, with the files it touched named by absolute path.
struct Event {
  Call call;
  std::string path;    // the written or flushed file, or what the rename moved away
  std::string target;  // where the rename moved it
  std::size_t bytes;   // what a write wrote
};

// Constant-initialized, so a call before main finds recording off.
std::atomic<bool> recording{false};
std::mutex events_lock;

std::vector<Event>& events() {
  static std::vector<Event> recorded;
  return recorded;
}

// The file an open descriptor refers to, as the kernel names it now.
std::string path_of_fd(int fd) {
  char name[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), name, sizeof name);
  if (length < 0) return "<fd " + std::to_string(fd) + ">";
  return std::string(name, static_cast<std::size_t>(length));
}

// A path given to an *at call, made absolute against its directory.
std::string path_at(int directory, const char* path) {
  if (path[0] == '/') return path;
  const std::string base = directory == AT_FDCWD ? std::filesystem::current_path().string()
                                                 : path_of_fd(directory);
  return base + "/" + path;
}

void record(Event event) {
  if (!recording.load()) return;
  const std::lock_guard<std::mutex> hold(events_lock);
  events().push_back(std::move(event));
}

// Records the calls made while it lives, and only those: the test program's
// own output goes through the same write. Only calls that succeeded are kept,
// since a failed flush makes nothing durable.
class Recording {
 public:
  Recording() {
    const std::lock_guard<std::mutex> hold(events_lock);
    events().clear();
    recording.store(true);
  }
  ~Recording() { recording.store(false); }
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  std::vector<Event> stop() {
    recording.store(false);
    const std::lock_guard<std::mutex> hold(events_lock);
    return events();
  }
};

long renamed(int from_directory, const char* from, int to_directory, const char* to,
             unsigned flags) {
  const long result =
      ::syscall(SYS_renameat2, from_directory, from, to_directory, to, flags);
  if (result == 0) {
    record({Call::Rename, path_at(from_directory, from), path_at(to_directory, to), 0});
  }
  return result;
}

long synced(int fd, long number) {
  const long result = ::syscall(number, fd);
  if (result == 0) record({Call::Sync, path_of_fd(fd), {}, 0});
  return result;
}

}  // namespace syscall_trace

// The definitions that take the C library's place; their declarations (and
// so their exception specifications) are those of <unistd.h> and <stdio.h>.
extern "C" {

ssize_t write(int fd, const void* buffer, size_t count) {
  const long result = ::syscall(SYS_write, fd, buffer, count);
  if (result > 0) {
    syscall_trace::record({syscall_trace::Call::Write, syscall_trace::path_of_fd(fd), {},
                           static_cast<std::size_t>(result)});
  }
  return static_cast<ssize_t>(result);
}

int fsync(int fd) { return static_cast<int>(syscall_trace::synced(fd, SYS_fsync)); }

int fdatasync(int fd) { return static_cast<int>(syscall_trace::synced(fd, SYS_fdatasync)); }

int rename(const char* from, const char* to) noexcept {
  return static_cast<int>(syscall_trace::renamed(AT_FDCWD, from, AT_FDCWD, to, 0));
}

int renameat(int from_directory, const char* from, int to_directory, const char* to) noexcept {
  return static_cast<int>(syscall_trace::renamed(from_directory, from, to_directory, to, 0));
}

int renameat2(int from_directory, const char* from, int to_directory, const char* to,
              unsigned int flags) noexcept {
  return static_cast<int>(syscall_trace::renamed(from_directory, from, to_directory, to, flags));
}

}  // extern "C"

namespace {

namespace fs = std::filesystem;
using store_test::TempDir;
using syscall_trace::Call;
using syscall_trace::Event;

// The recorded calls, one a line, for the failure messages.
std::string describe(const std::vector<Event>& trace) {
  std::ostringstream text;
  text << "recorded calls:\n";
  for (std::size_t i = 0; i < trace.size(); ++i) {
    const Event& event = trace[i];
    text << "  " << i << ": ";
    switch (event.call) {
      case Call::Write: text << "write " << event.bytes << " bytes to " << event.path; break;
      case Call::Sync: text << "sync " << event.path; break;
      case Call::Rename: text << "rename " << event.path << " -> " << event.target; break;
    }
    text << "\n";
  }
  return text.str();
}

struct WriteCase {
  std::string name;
  std::optional<std::string> old_content;  // none: no file at the destination yet
  std::string bytes;
};

TEST(AtomicWriteOrder, FlushesTheTemporaryFileAfterItsLastWriteAndBeforeTheRename) {
  const std::vector<WriteCase> cases = {
      {"empty content, new file", std::nullopt, ""},
      {"small content over an old file", R"({"behavior":"ask"})", R"({"behavior":"tray"})"},
      {"48 KiB over an old file", std::string(100, 'o'), std::string(48u << 10, 'n')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path destination = dir / "desktop-close-behavior.json";
    if (c.old_content) store_test::write_bytes(destination, *c.old_content);

    std::vector<Event> trace;
    {
      syscall_trace::Recording recording;
      const auto written = kestrune::write_file_atomically(destination, c.bytes);
      trace = recording.stop();
      ASSERT_TRUE(written.ok()) << written.error();
    }
    const std::string calls = describe(trace);

    // The one rename onto the destination names the temporary file.
    std::optional<std::size_t> rename_at;
    for (std::size_t i = 0; i < trace.size(); ++i) {
      if (trace[i].call != Call::Rename) continue;
      ASSERT_FALSE(rename_at) << "more than one rename\n" << calls;
      rename_at = i;
    }
    ASSERT_TRUE(rename_at) << "no rename seen\n" << calls;
    const Event& rename = trace[*rename_at];
    EXPECT_EQ(rename.target, destination.string()) << calls;
    const fs::path temporary = rename.path;
    ASSERT_NE(temporary, destination) << calls;
    EXPECT_EQ(temporary.parent_path(), destination.parent_path()) << calls;

    // Everything the temporary file got, it got before the rename.
    std::size_t bytes_written = 0;
    std::optional<std::size_t> last_write_at;
    std::optional<std::size_t> sync_after_writes_at;
    for (std::size_t i = 0; i < trace.size(); ++i) {
      if (trace[i].path != temporary.string()) continue;
      if (trace[i].call == Call::Write) {
        EXPECT_LT(i, *rename_at) << "written after the rename\n" << calls;
        bytes_written += trace[i].bytes;
        last_write_at = i;
        sync_after_writes_at.reset();
      } else if (trace[i].call == Call::Sync && i < *rename_at) {
        sync_after_writes_at = i;
      }
    }
    EXPECT_EQ(bytes_written, c.bytes.size()) << calls;
    EXPECT_TRUE(sync_after_writes_at)
        << "the temporary file " << temporary << " was not flushed after its last write"
        << (last_write_at ? " (call " + std::to_string(*last_write_at) + ")" : std::string())
        << " and before the rename (call " << *rename_at << ")\n"
        << calls;
  }
}

}  // namespace
