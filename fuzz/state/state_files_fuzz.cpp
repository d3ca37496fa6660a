// The private-state files the shell reads at start: the close preference, the
// appearance and the window geometry (with the monitors the desktop reports,
// which decide where a saved geometry may go).
//
// Input: "c" then the close preference file, "a" then the appearance file, or
// "w" then one line of monitors and the geometry file. A monitor is
// "x,y,width,height,scale[,work x,work y,work width,work height]"; monitors
// are separated by ";".
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "appearance/appearance.hpp"
#include "close_preference/close_preference.hpp"
#include "fuzz_support.hpp"
#include "window_state/fake_window.hpp"
#include "window_state/window_geometry.hpp"

namespace {

// Reads field `index` as a decimal number and clamps it into T's range; a missing field or
// non-numeric text gives 0. For example, "-5" read as uint32_t gives 0, and "5000000000" read as
// int32_t gives 2147483647.
template <class T>
T number(const std::vector<std::string>& fields, std::size_t index) {
  if (index >= fields.size()) return T{};
  const long long read = std::strtoll(fields[index].c_str(), nullptr, 10);
  const long long low = static_cast<long long>(std::numeric_limits<T>::min());
  // The upper bound is the smaller of T's maximum and long long's maximum, so the bound itself
  // never wraps when converted to long long.
  const long long high = static_cast<long long>(std::min<unsigned long long>(
      std::numeric_limits<T>::max(), std::numeric_limits<long long>::max()));
  return static_cast<T>(std::clamp(read, low, high));
}

// An empty line means the desktop reports no monitors at all, which is different from one monitor
// with every field zero.
std::vector<platform::Monitor> monitors_from(std::string_view line) {
  std::vector<platform::Monitor> monitors;
  if (line.empty()) return monitors;
  for (const std::string& text : fuzz::split_all(line, ';')) {
    // At most eight monitors are read; any entries after the eighth are ignored.
    if (monitors.size() == 8) break;
    const auto fields = fuzz::split_all(text, ',');
    platform::Monitor monitor;
    // Names are numbered by position, so each monitor gets a different name.
    monitor.name = "monitor-" + std::to_string(monitors.size());
    monitor.position = {number<std::int32_t>(fields, 0), number<std::int32_t>(fields, 1)};
    monitor.size = {number<std::uint32_t>(fields, 2), number<std::uint32_t>(fields, 3)};
    // Scale defaults to 1.0 only when the field is absent; strtod is given any text as it stands.
    monitor.scale_factor = fields.size() > 4 ? std::strtod(fields[4].c_str(), nullptr) : 1.0;
    monitor.work_area_position = {number<std::int32_t>(fields, 5), number<std::int32_t>(fields, 6)};
    monitor.work_area_size = {number<std::uint32_t>(fields, 7), number<std::uint32_t>(fields, 8)};
    // Only the first monitor read is primary.
    monitor.primary = monitors.empty();
    monitors.push_back(monitor);
  }
  return monitors;
}

void close_preference(std::string_view bytes) {
  const auto path = fuzz::scratch() / "desktop-close-behavior.json";
  fuzz::write_file(path, bytes);
  // The preference is loaded from a file on disk, as at start.
  const auto store = kestrune::load_close_preference(path);
  // Round trip: the behaviour loaded from any file must have a text name that parses back.
  const auto text = kestrune::close_behavior_text(kestrune::close_preference(*store).behavior);
  fuzz::require(kestrune::parse_close_behavior(text).has_value(),
                "a close preference without a name");
}

void appearance(std::string_view bytes) {
  const auto path = fuzz::scratch() / "desktop-appearance.json";
  fuzz::write_file(path, bytes);
  // Whatever zoom the file holds, the loaded appearance must keep it within [kMinZoom, kMaxZoom].
  const auto loaded = kestrune::load_saved_appearance(path);
  fuzz::require(loaded.zoom >= kestrune::kMinZoom && loaded.zoom <= kestrune::kMaxZoom,
                "a loaded zoom outside its range");
  // Only finite zooms are written and read back, because NaN never compares equal to itself and
  // would always fail the check.
  if (const auto parsed = kestrune::parse_saved_appearance(bytes);
      parsed && std::isfinite(parsed->zoom)) {
    const std::string written = kestrune::serialize_saved_appearance(
        parsed->zoom, parsed->appearance.preference, parsed->appearance.resolved);
    const auto again = kestrune::parse_saved_appearance(written);
    fuzz::require(again && again->appearance == parsed->appearance && again->zoom == parsed->zoom,
                  "an appearance that does not read back as written");
  }
}

void window_geometry(std::string_view input) {
  // The first line holds the monitors; the rest is the geometry file.
  const std::string_view monitor_line = fuzz::take_field(input);
  const auto path = fuzz::scratch() / "desktop-window-state.json";
  fuzz::write_file(path, input);
  // Any geometry that parses must serialise and parse back to the same position, size and
  // maximized flag.
  if (const auto parsed = kestrune::parse_window_state(input)) {
    const auto again = kestrune::parse_window_state(kestrune::serialize_window_state(*parsed));
    fuzz::require(again.has_value(), "a window state that does not read back as written");
    fuzz::require(again->x == parsed->x && again->y == parsed->y && again->width == parsed->width &&
                      again->height == parsed->height && again->maximized == parsed->maximized,
                  "a window state that reads back different");
  }
  // The saved geometry is then restored onto a fake window that has the parsed monitors.
  window_test::FakeWindow window;
  window.monitors = monitors_from(monitor_line);
  // No writer thread: nothing is recorded, so releasing the store writes nothing new.
  const auto store = kestrune::new_window_state_store(path, std::chrono::milliseconds(0));
  (void)kestrune::restore_window_state(*store, window);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte chooses the file kind; an empty input chooses nothing.
  if (size == 0) return 0;
  const std::string_view bytes = fuzz::as_text(data + 1, size - 1);
  switch (data[0]) {
    case 'c':
      close_preference(bytes);
      break;
    case 'a':
      appearance(bytes);
      break;
    case 'w':
      window_geometry(bytes);
      break;
    default:
      break;
  }
  return 0;
}
