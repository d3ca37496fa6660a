#include "window_state/window_geometry.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>
#include <variant>

#include "close_preference/atomic_write.hpp"
#include "close_preference/state_json.hpp"
#include "platform/thread.hpp"

namespace kestrune {

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMinWidth = 640;
constexpr std::uint32_t kMinHeight = 480;
constexpr std::uint32_t kMaxSide = 16384;
constexpr double kMinScale = 0.25;
constexpr double kMaxScale = 16.0;
// Scales closer than this are the same scale, not worth a resize.
constexpr double kScaleTolerance = 0.001;
// A monitor must show at least this much of the window, in both directions.
constexpr std::int64_t kMinOverlap = 50;
// Where some desktops park minimized windows.
constexpr std::int32_t kParkedBelow = -29999;
constexpr double kDefaultLogicalWidth = 1280;
constexpr double kDefaultLogicalHeight = 800;
// The thread's name as the system shows it (at most 15 bytes).
constexpr const char* kWriterThreadName = "kestrune-window-state";

bool usable_scale(double scale) {
  return std::isfinite(scale) && scale >= kMinScale && scale <= kMaxScale;
}

std::uint32_t clamp_side(std::int64_t value, std::uint32_t low) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, low, kMaxSide));
}

template <class Int>
std::optional<Int> read_integer(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return std::nullopt;
    return static_cast<Int>(number);
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        number > static_cast<std::int64_t>(std::numeric_limits<Int>::max())) {
      return std::nullopt;
    }
    return static_cast<Int>(number);
  }
  return std::nullopt;
}

// Null reads as absent.
std::optional<std::optional<double>> read_scale(const Json& value) {
  if (value.is_null()) return std::optional<double>{};
  if (value.is_number()) return std::optional<double>{value.get<double>()};
  return std::nullopt;
}

// The six values in the order of the record; `scale` may be missing.
std::optional<WindowState> read_fields(const Json* x, const Json* y, const Json* width,
                                       const Json* height, const Json* maximized,
                                       const Json* scale) {
  if (!x || !y || !width || !height || !maximized || !maximized->is_boolean()) {
    return std::nullopt;
  }
  auto rx = read_integer<std::int32_t>(*x);
  auto ry = read_integer<std::int32_t>(*y);
  auto rw = read_integer<std::uint32_t>(*width);
  auto rh = read_integer<std::uint32_t>(*height);
  std::optional<std::optional<double>> rs = std::optional<double>{};
  if (scale) rs = read_scale(*scale);
  if (!rx || !ry || !rw || !rh || !rs) return std::nullopt;
  return WindowState{*rx, *ry, *rw, *rh, maximized->get<bool>(), *rs};
}

// 1280 x 800 logical pixels, centred on the monitor the window will show on.
void default_placement(platform::Window& window) {
  (void)window.set_inner_size_logical(kDefaultLogicalWidth, kDefaultLogicalHeight);
  (void)window.center();
}

// `ended` is let go when the thread ends, which tells a waiting flush.
void window_state_writer_thread(const std::shared_ptr<WindowStateShared>& shared,
                                platform::Sender<bool> ended) {
  pthread_setname_np(pthread_self(), std::string(kWriterThreadName).substr(0, 15).c_str());
  try {
    window_state_writer(*shared);
  } catch (...) {
    // The geometry is written at exit anyway; a failed writer must not end
    // the program.
  }
  (void)ended;
}

// Counts the write under way for as long as it lasts.
class WriteUnderWay {
 public:
  explicit WriteUnderWay(WindowStateShared& shared) : shared_(shared) { ++shared_.writing; }
  ~WriteUnderWay() { --shared_.writing; }
  WriteUnderWay(const WriteUnderWay&) = delete;
  WriteUnderWay& operator=(const WriteUnderWay&) = delete;

 private:
  WindowStateShared& shared_;
};

// A stuck write is still under way, and another would only wait behind it.
bool stuck_write_under_way(const WindowStateShared& shared) {
  return shared.gave_up.load() && shared.writing.load() > 0;
}

// Waits for the thread that holds the sender of `ended` to let it go, at most
// the exit wait; notes when the wait ran out. True when it ended in time.
bool wait_for_end(WindowStateShared& shared, platform::Receiver<bool>& ended) {
  bool unused = false;
  if (ended.recv_timeout(shared.exit_wait, unused) == platform::RecvStatus::Disconnected) {
    return true;
  }
  shared.gave_up.store(true);
  return false;
}

}  // namespace

bool operator==(const WindowState& a, const WindowState& b) {
  if (a.x != b.x || a.y != b.y || a.width != b.width || a.height != b.height ||
      a.maximized != b.maximized) {
    return false;
  }
  if (a.scale_factor.has_value() != b.scale_factor.has_value()) return false;
  return !a.scale_factor || *a.scale_factor == *b.scale_factor;
}

std::string serialize_window_state(const WindowState& state) {
  Json document = Json::object();
  document["x"] = state.x;
  document["y"] = state.y;
  document["width"] = state.width;
  document["height"] = state.height;
  document["maximized"] = state.maximized;
  if (state.scale_factor) document["scale_factor"] = *state.scale_factor;
  return document.dump(2);
}

std::optional<WindowState> parse_window_state(std::string_view text) {
  const auto document = read_state_json(text);
  if (!document) return std::nullopt;
  if (document->is_array()) {
    if (document->size() != 6) return std::nullopt;
    const Json& v = *document;
    return read_fields(&v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
  }
  if (!document->is_object()) return std::nullopt;

  const Json* x = nullptr;
  const Json* y = nullptr;
  const Json* width = nullptr;
  const Json* height = nullptr;
  const Json* maximized = nullptr;
  const Json* scale = nullptr;
  for (const auto& [name, value] : document->get_ref<const Json::object_t&>()) {
    const Json** slot = name == "x"              ? &x
                        : name == "y"            ? &y
                        : name == "width"        ? &width
                        : name == "height"       ? &height
                        : name == "maximized"    ? &maximized
                        : name == "scale_factor" ? &scale
                                                 : nullptr;
    if (slot == nullptr) continue;  // not ours
    if (*slot != nullptr) return std::nullopt;
    *slot = &value;
  }
  return read_fields(x, y, width, height, maximized, scale);
}

WindowStateStore::~WindowStateStore() { flush_window_state(*this); }

std::shared_ptr<WindowStateStore> new_window_state_store(std::filesystem::path path,
                                                         std::chrono::milliseconds debounce,
                                                         std::chrono::milliseconds exit_wait) {
  return std::make_shared<WindowStateStore>(std::move(path), debounce, exit_wait);
}

std::optional<std::size_t> pick_monitor_by_overlap(const std::vector<platform::Monitor>& monitors,
                                                   const PhysicalRect& rect) {
  std::optional<std::size_t> best;
  std::int64_t best_score = 0;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    const std::int64_t left = m.position.x;
    const std::int64_t top = m.position.y;
    const std::int64_t right = left + static_cast<std::int64_t>(m.size.width);
    const std::int64_t bottom = top + static_cast<std::int64_t>(m.size.height);
    const std::int64_t overlap_width = std::min(rect.x + rect.width, right) - std::max(rect.x, left);
    const std::int64_t overlap_height =
        std::min(rect.y + rect.height, bottom) - std::max(rect.y, top);
    if (overlap_width < kMinOverlap || overlap_height < kMinOverlap) continue;
    std::int64_t score = 0;
    if (__builtin_mul_overflow(overlap_width, overlap_height, &score)) {
      score = std::numeric_limits<std::int64_t>::max();
    }
    // On equal scores the later monitor wins.
    if (!best || score >= best_score) {
      best = i;
      best_score = score;
    }
  }
  return best;
}

bool restore_window_state(WindowStateStore& store, platform::Window& window) {
  WindowStateShared& shared = *store.shared;
  std::optional<WindowState> saved;
  // Read during setup on the GUI thread: a FIFO, a device or a huge file
  // there must not hold up or exhaust the program, so the file is read as the
  // other small state files are (a regular file, no link followed, a few KiB).
  // The largest geometry the writer makes is under 200 bytes.
  if (auto bytes = read_small_state_file(shared.path)) saved = parse_window_state(*bytes);
  if (!saved || saved->width == 0 || saved->height == 0) {
    default_placement(window);
    return false;
  }

  std::uint32_t width = clamp_side(saved->width, kMinWidth);
  std::uint32_t height = clamp_side(saved->height, kMinHeight);
  const bool saved_scale_valid = saved->scale_factor && usable_scale(*saved->scale_factor);

  auto monitors = window.available_monitors();
  if (!monitors) {
    default_placement(window);
    return saved->maximized;
  }
  const auto chosen =
      pick_monitor_by_overlap(monitors.value(), PhysicalRect{saved->x, saved->y, width, height});
  if (!chosen) {
    default_placement(window);
    return saved->maximized;
  }
  const platform::Monitor& monitor = monitors.value()[*chosen];

  std::optional<double> scale;
  if (usable_scale(monitor.scale_factor)) {
    scale = monitor.scale_factor;
    if (saved_scale_valid &&
        std::fabs(monitor.scale_factor - *saved->scale_factor) > kScaleTolerance) {
      const double ratio = monitor.scale_factor / *saved->scale_factor;
      width = clamp_side(std::llround(static_cast<double>(width) * ratio), kMinWidth);
      height = clamp_side(std::llround(static_cast<double>(height) * ratio), kMinHeight);
    }
  } else if (saved_scale_valid) {
    scale = saved->scale_factor;
  }

  if (monitor.size.width != 0) width = std::max<std::uint32_t>(std::min(width, monitor.size.width), 1);
  if (monitor.size.height != 0) {
    height = std::max<std::uint32_t>(std::min(height, monitor.size.height), 1);
  }
  const auto fit = [](std::int64_t wanted, std::int64_t start, std::int64_t extent,
                      std::int64_t size) {
    const std::int64_t last = std::max(start + extent - size, start);
    const std::int64_t placed = std::clamp(wanted, start, last);
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        placed, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
  };
  const std::int32_t x = fit(saved->x, monitor.position.x, monitor.size.width, width);
  const std::int32_t y = fit(saved->y, monitor.position.y, monitor.size.height, height);

  (void)window.set_outer_position({x, y});
  (void)window.set_inner_size({width, height});

  const WindowState restored{x, y, width, height, saved->maximized, scale};
  auto guard = shared.state_mutex.lock();
  if (!guard.poisoned()) {
    shared.state.pending = restored;
    shared.state.written = restored;
    shared.state.changed_at.reset();
    shared.state.dirty = false;
  }
  return saved->maximized;
}

void record_window_geometry(WindowStateStore& store, platform::Window& window,
                            std::optional<platform::PhysicalSize> inner_size,
                            std::optional<platform::PhysicalPosition> outer_position,
                            std::optional<double> scale_factor) {
  WindowStateShared& shared = *store.shared;
  auto visible = window.is_visible();
  if (!visible || !visible.value()) return;
  if (auto minimized = window.is_minimized(); minimized && minimized.value()) return;

  std::optional<double> scale = scale_factor;
  if (!scale) {
    if (auto reported = window.scale_factor()) scale = reported.value();
  }
  if (scale && !usable_scale(*scale)) scale.reset();

  auto maximized_query = window.is_maximized();
  const bool maximized = maximized_query && maximized_query.value();

  std::optional<WindowState> sample;
  if (maximized) {
    // Keep the normal bounds while maximized, so that the next start can
    // unmaximize to them.
    auto guard = shared.state_mutex.lock();
    if (!guard.poisoned() && shared.state.pending) {
      sample = *shared.state.pending;
      sample->maximized = true;
    }
  }
  if (!sample) {
    platform::PhysicalSize size;
    platform::PhysicalPosition position;
    if (inner_size) {
      size = *inner_size;
    } else if (auto reported = window.inner_size()) {
      size = reported.value();
    } else {
      return;
    }
    if (outer_position) {
      position = *outer_position;
    } else if (auto reported = window.outer_position()) {
      position = reported.value();
    } else {
      return;
    }
    if (size.width == 0 || size.height == 0) return;
    if (position.x < kParkedBelow && position.y < kParkedBelow) return;
    sample = WindowState{position.x,
                         position.y,
                         clamp_side(size.width, kMinWidth),
                         clamp_side(size.height, kMinHeight),
                         maximized,
                         scale};
  }

  {
    auto guard = shared.state_mutex.lock();
    auto& state = shared.state;
    if (guard.poisoned() || state.stop) return;
    if (state.pending == sample) return;
    state.pending = sample;
    if (state.written == sample) {
      // Back to what the file holds: nothing to write.
      state.dirty = false;
      state.changed_at.reset();
      return;
    }
    const bool was_dirty = state.dirty;
    state.dirty = true;
    state.changed_at = Clock::now();
    if (!was_dirty) shared.changed.notify_one();
  }

  auto writer = store.writer_mutex.lock();
  if (writer.poisoned() || store.writer) return;
  {
    auto guard = shared.state_mutex.lock();
    if (guard.poisoned() || shared.state.stop) return;
  }
  try {
    auto [ended_tx, ended_rx] = platform::channel<bool>();
    store.writer.emplace(window_state_writer_thread, store.shared, std::move(ended_tx));
    store.writer_ended = std::move(ended_rx);
  } catch (const std::system_error&) {
    // No thread: write each change at once instead; the start is tried again
    // at the next change.
    writer.unlock();
    write_window_state_file(shared);
  }
}

void on_geometry_event(WindowStateStore& store, platform::Window& window,
                       const platform::WindowEvent& event) {
  namespace we = platform::window_event;
  if (const auto* resized = std::get_if<we::Resized>(&event)) {
    record_window_geometry(store, window, resized->size, std::nullopt, std::nullopt);
  } else if (const auto* moved = std::get_if<we::Moved>(&event)) {
    record_window_geometry(store, window, std::nullopt, moved->position, std::nullopt);
  } else if (const auto* scaled = std::get_if<we::ScaleFactorChanged>(&event)) {
    record_window_geometry(store, window, scaled->inner_size, std::nullopt, scaled->scale_factor);
  } else if (std::holds_alternative<we::Destroyed>(event)) {
    write_window_state_now(store);
  }
}

void write_window_state_file(WindowStateShared& shared) {
  const WriteUnderWay under_way(shared);
  auto writing = shared.write_lock.lock();
  if (writing.poisoned()) return;
  WindowState copy;
  {
    auto guard = shared.state_mutex.lock();
    if (guard.poisoned()) return;
    auto& state = shared.state;
    state.dirty = false;
    state.changed_at.reset();
    if (!state.pending || state.written == state.pending) return;
    copy = *state.pending;
  }

  // A new temporary file of a random name, created exclusively: whatever
  // stands under a fixed name beside the file (a FIFO that would block the
  // open, a hard link to another file that would be overwritten) is never
  // opened.
  if (!write_file_atomically(shared.path, serialize_window_state(copy)).ok()) return;

  auto guard = shared.state_mutex.lock();
  if (!guard.poisoned()) shared.state.written = copy;
}

void write_window_state_now(WindowStateStore& store) {
  const std::shared_ptr<WindowStateShared> shared = store.shared;
  if (stuck_write_under_way(*shared)) return;
  auto [done_tx, done_rx] = platform::channel<bool>();
  auto started = platform::spawn_detached(
      [shared, done = std::move(done_tx)] {
        (void)done;  // let go when the thread ends
        try {
          write_window_state_file(*shared);
        } catch (...) {
          // A failed write loses the geometry, never the program.
        }
      },
      kWriterThreadName);
  if (!started.ok()) {
    write_window_state_file(*shared);
    return;
  }
  (void)wait_for_end(*shared, done_rx);
}

void window_state_writer(WindowStateShared& shared) {
  for (;;) {
    auto guard = shared.state_mutex.lock();
    if (guard.poisoned()) return;
    auto& state = shared.state;
    bool due = false;
    while (!state.stop) {
      if (!state.dirty) {
        shared.changed.wait(guard.lock());
      } else {
        if (!state.changed_at) {
          due = true;
          break;
        }
        const auto now = Clock::now();
        const auto quiet = now > *state.changed_at ? now - *state.changed_at : Clock::duration{0};
        if (quiet >= shared.debounce) {
          due = true;
          break;
        }
        shared.changed.wait_for(guard.lock(), shared.debounce - quiet);
      }
      if (guard.poisoned()) return;
    }
    guard.unlock();
    write_window_state_file(shared);
    if (!due) return;  // stopped: that was the last write
  }
}

void flush_window_state(WindowStateStore& store) {
  WindowStateShared& shared = *store.shared;
  {
    auto guard = shared.state_mutex.lock();
    if (!guard.poisoned()) shared.state.stop = true;
    // Woken even when the lock is poisoned: a writer asleep without a time
    // limit would otherwise never see that and the join below would hang.
    shared.changed.notify_all();
  }
  std::optional<std::thread> writer;
  platform::Receiver<bool> ended;
  {
    auto guard = store.writer_mutex.lock();
    if (guard.poisoned()) {
      // The handle cannot be trusted to join; the writer still ends on its
      // own once it sees `stop`, and holds its own reference to `shared`.
      if (store.writer && store.writer->joinable()) store.writer->detach();
      store.writer.reset();
    } else {
      writer = std::exchange(store.writer, std::nullopt);
      ended = std::move(store.writer_ended);
    }
  }
  if (!writer) {
    write_window_state_now(store);
    return;
  }
  if (!writer->joinable()) return;
  // The writer writes once more before it ends. A writer stuck in a write is
  // left to end on its own; it holds its own reference to `shared`.
  if (!stuck_write_under_way(shared) && wait_for_end(shared, ended)) {
    writer->join();
  } else {
    writer->detach();
  }
}

}  // namespace kestrune
