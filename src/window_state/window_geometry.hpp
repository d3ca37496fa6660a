// The main window reopens where the user left it: its outer position, inner
// size, maximized state and scale factor (physical pixels) are recorded as the
// window changes and written to "desktop-window-state.json" by a writer thread
// once they have been stable for the debounce period, and at once when the
// window is destroyed or the program ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/poison_mutex.hpp"
#include "platform/channel.hpp"
#include "platform/window.hpp"

namespace kestrune {

inline constexpr std::chrono::milliseconds kWindowGeometryDebounce{350};
// How long a write at once (window destroyed, quit, exit) may keep its caller
// waiting. A write takes milliseconds; one that takes longer is stuck on the
// file system (a hung disk or network mount) and is left to finish on its own:
// the geometry may then be lost, but the program still ends.
inline constexpr std::chrono::milliseconds kWindowGeometryExitWait{2000};

struct WindowState {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;   // inner
  std::uint32_t height = 0;  // inner
  bool maximized = false;
  // Only when known, finite and within 0.25..16.
  std::optional<double> scale_factor;
};

// Equal fields, and both scales absent or both present and numerically equal
// (a NaN is never equal).
bool operator==(const WindowState& a, const WindowState& b);

// The file's text: pretty-printed, two-space indent, "scale_factor" left out
// when absent, no line feed after the closing brace.
std::string serialize_window_state(const WindowState& state);
// An object with the six keys (others ignored; "scale_factor" may be absent or
// null) or an array of the six values. Nothing for anything else: a missing or
// repeated key, a wrong type, a number out of range, trailing text.
std::optional<WindowState> parse_window_state(std::string_view text);

// The part shared with the writer thread.
class WindowStateShared {
 public:
  WindowStateShared(std::filesystem::path file, std::chrono::milliseconds quiet,
                    std::chrono::milliseconds wait)
      : path(std::move(file)), debounce(quiet), exit_wait(wait) {}

  const std::filesystem::path path;
  // How long the geometry must stay unchanged before it is written.
  const std::chrono::milliseconds debounce;
  // How long a write at once is waited for.
  const std::chrono::milliseconds exit_wait;

  struct State {
    // The latest geometry recorded.
    std::optional<WindowState> pending;
    // What the file is known to hold (last written, or restored at start).
    std::optional<WindowState> written;
    // The last change that still has to be written.
    std::optional<std::chrono::steady_clock::time_point> changed_at;
    bool dirty = false;  // a write is due
    bool stop = false;   // the writer must finish
  };
  PoisonMutex state_mutex;
  State state;
  // Held for the whole of one file write, so writes never overlap.
  PoisonMutex write_lock;
  // Signalled (with state_mutex) when a write becomes due and when stopping.
  std::condition_variable changed;
  // Writes under way: waiting for write_lock or holding it.
  std::atomic<int> writing{0};
  // A wait for a write at once ran out. While some write is still under way,
  // the next waits give up at once instead of queueing behind the stuck one,
  // so that one stuck write delays the end of the program only once.
  std::atomic<bool> gave_up{false};
};

// The managed record: writes what is pending when it is released.
class WindowStateStore {
 public:
  WindowStateStore(std::filesystem::path file, std::chrono::milliseconds debounce,
                   std::chrono::milliseconds exit_wait)
      : shared(std::make_shared<WindowStateShared>(std::move(file), debounce, exit_wait)) {}
  WindowStateStore(const WindowStateStore&) = delete;
  WindowStateStore& operator=(const WindowStateStore&) = delete;
  ~WindowStateStore();

  const std::shared_ptr<WindowStateShared> shared;
  // The writer thread "kestrune-window-state", started on the first change
  // that differs from the file.
  PoisonMutex writer_mutex;
  std::optional<std::thread> writer;
  // Disconnected when the writer thread has ended, for a join with a time limit.
  platform::Receiver<bool> writer_ended;
};

std::shared_ptr<WindowStateStore> new_window_state_store(
    std::filesystem::path path, std::chrono::milliseconds debounce = kWindowGeometryDebounce,
    std::chrono::milliseconds exit_wait = kWindowGeometryExitWait);

// A rectangle in physical pixels, for the monitor choice.
struct PhysicalRect {
  std::int64_t x = 0, y = 0, width = 0, height = 0;
};

// The index of the monitor showing the largest part of the rectangle, among
// those that show at least 50 x 50 pixels of it; the later one on equal
// scores. Nothing when none qualifies.
std::optional<std::size_t> pick_monitor_by_overlap(const std::vector<platform::Monitor>& monitors,
                                                   const PhysicalRect& rect);

// Applies the saved geometry fitted to a monitor that still shows it, or gives
// the window 1280 x 800 logical pixels, centred. Returns whether the window is
// to be maximized when first shown. Failed window commands are ignored. The
// file is read as the other small state files are: a symbolic link, anything
// but a regular file (a FIFO is never waited on) and a file larger than
// kSmallStateFileLimit give the default placement, as an invalid file does.
bool restore_window_state(WindowStateStore& store, platform::Window& window);

// Takes a new sample; the missing values are read from the window. A hidden or
// minimized window records nothing.
void record_window_geometry(WindowStateStore& store, platform::Window& window,
                            std::optional<platform::PhysicalSize> inner_size,
                            std::optional<platform::PhysicalPosition> outer_position,
                            std::optional<double> scale_factor);

// Resized, Moved and ScaleFactorChanged record a sample; Destroyed writes at
// once (write_window_state_now); every other event is ignored.
void on_geometry_event(WindowStateStore& store, platform::Window& window,
                       const platform::WindowEvent& event);

// Writes the pending geometry now when it differs from what the file holds,
// through write_file_atomically (a new temporary file beside it, then a
// rename), on the calling thread. Failures are swallowed; the next change or
// the next write at once tries again.
void write_window_state_file(WindowStateShared& shared);

// The write at once of the window's destruction, the quit and the exit:
// write_window_state_file on a thread of its own, waited for at most the
// store's exit wait. A write still under way then goes on unwaited; and
// while it is, later calls return at once. Written on the calling thread
// only when no thread can be started.
void write_window_state_now(WindowStateStore& store);

// The writer loop: waits for a due write, lets the debounce period pass without
// further changes, writes; writes once more when stopped.
void window_state_writer(WindowStateShared& shared);

// Stops and joins the writer (which writes once more), or writes at once when
// none was started; either is waited for at most the exit wait, after which a
// writer still busy is detached. Run by the store's destructor too.
void flush_window_state(WindowStateStore& store);

}  // namespace kestrune
