/*
 * Keeps the tray icon's handles and mutable icon state, writes the one-time hide hint marker, and
 * keeps the close-behaviour check items in step. refresh_tray_icon_for_scale picks a mark size
 * from the display scale, fetches that mark from the image provider, redraws the current badge on
 * it with render_tray_badge and then stores it as the new base icon. hide_to_tray writes the
 * marker only while hint_shown is false.
 */
#include "tray/tray_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>

namespace kestrune {

namespace {

bool marker_exists(const std::filesystem::path& path) {
  std::error_code error;  // unreadable metadata counts as absent
  // The error_code overload does not throw; any error makes the result false, so the constructor
  // never fails on a bad path.
  return std::filesystem::exists(path, error);  // follows links
}

// Writes "1\n" into a new file; an existing one is left alone. Failures are
// ignored: the marker only spares the user a repeated hint.
void write_hint_marker(const std::filesystem::path& path) {
  // O_EXCL makes the open fail when the file already exists, so an existing marker is never
  // rewritten; O_CLOEXEC keeps the descriptor out of child processes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const char bytes[] = "1\n";
  std::size_t written = 0;
  while (written < 2) {
    const ssize_t n = ::write(fd, bytes + written, 2 - written);
    // A write interrupted by a signal is retried; an error or a zero-byte write ends the loop
    // early.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

TrayState::TrayState(std::filesystem::path hint_file)
    : hint_path(std::move(hint_file)),
      always_on_top(std::make_shared<std::atomic<bool>>(false)),
      hint_shown(true) {}

TrayState::TrayState(TrayHandles handles, platform::RgbaImage base, TrayImageProvider provider,
                     std::filesystem::path hint_file)
    : tray(std::move(handles.tray)),
      status_item(std::move(handles.status_item)),
      always_on_top_item(std::move(handles.always_on_top_item)),
      close_ask_item(std::move(handles.close_ask_item)),
      close_tray_item(std::move(handles.close_tray_item)),
      close_quit_item(std::move(handles.close_quit_item)),
      base_icon(std::move(base)),
      hint_path(std::move(hint_file)),
      always_on_top(std::make_shared<std::atomic<bool>>(false)),
      hint_shown(marker_exists(hint_path)),
      images(std::move(provider)) {}

std::shared_ptr<TrayState> new_tray_hint(const std::filesystem::path& private_state) {
  return std::make_shared<TrayState>(private_state / kTrayHintFile);
}

void sync_close_behavior_checks(TrayState& state, CloseBehavior behavior) {
  if (!state.has_tray_icon()) return;
  if (state.close_ask_item) (void)state.close_ask_item->set_checked(behavior == CloseBehavior::Ask);
  if (state.close_tray_item)
    (void)state.close_tray_item->set_checked(behavior == CloseBehavior::Tray);
  if (state.close_quit_item)
    (void)state.close_quit_item->set_checked(behavior == CloseBehavior::Quit);
}

std::uint32_t tray_icon_size_for_scale(double scale) {
  std::uint32_t n = 16;
  if (std::isfinite(scale) && scale > 0) {
    // Example: scale 1.1 gives round(17.6) = 18, which maps to 20; scale 2 gives 32. Values past
    // the uint32 range saturate instead of overflowing the cast.
    const double wanted = std::round(16.0 * scale);  // halves away from zero
    n = wanted >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())
            ? std::numeric_limits<std::uint32_t>::max()
            : static_cast<std::uint32_t>(wanted);
  }
  // Non-finite, zero or negative scales keep n at 16. Each band maps to the nearest supported
  // size, e.g. 25 to 24 and 26 to 28.
  if (n < 18) return 16;
  if (n < 22) return 20;
  if (n < 26) return 24;
  if (n < 30) return 28;
  return 32;
}

void refresh_tray_icon_for_scale(TrayState& state, double scale) {
  if (!state.has_tray_icon()) return;
  const std::uint32_t size = tray_icon_size_for_scale(scale);
  auto guard = state.mutex.lock();
  if (guard.poisoned()) return;
  if (state.base_icon.width == size) return;
  std::optional<platform::RgbaImage> image = state.images ? state.images(size) : std::nullopt;
  if (!image) return;
  // The dot is redrawn on the new mark so the badge survives the resize; base_icon is replaced
  // only after the tray accepts the image.
  if (!state.tray->set_image(render_tray_badge(*image, state.badge)).ok()) return;
  state.base_icon = std::move(*image);
}

void hide_to_tray(TrayState& state, platform::Window& window) {
  if (!state.has_tray_icon()) return;
  (void)window.hide();
  if (state.hint_shown.load()) return;
  write_hint_marker(state.hint_path);
  state.hint_shown.store(true);
}

namespace {

float clamp01(float value) { return std::clamp(value, 0.0f, 1.0f); }

std::uint8_t to_byte(float value) {
  return static_cast<std::uint8_t>(std::clamp(std::round(value), 0.0f, 255.0f));
}

struct DotColours {
  float inner[3];
  float rim[3];
};

}  // namespace

platform::RgbaImage render_tray_badge(const platform::RgbaImage& base, TrayBadge badge) {
  platform::RgbaImage out = base;
  if (badge == TrayBadge::Idle) return out;
  const std::size_t expected =
      static_cast<std::size_t>(base.width) * static_cast<std::size_t>(base.height) * 4;
  // A zero dimension or a buffer that is not exactly width*height*4 bytes leaves the copy undrawn,
  // so the pixel loop never indexes outside it.
  if (base.width == 0 || base.height == 0 || base.rgba.size() != expected) return out;

  const DotColours colours = badge == TrayBadge::Running
                                 ? DotColours{{16, 185, 129}, {6, 95, 70}}
                                 : DotColours{{217, 119, 6}, {120, 53, 15}};
  // All in single precision, so every build draws the same bytes.
  const float w = static_cast<float>(base.width);
  const float h = static_cast<float>(base.height);
  // Lengths are scaled from a 32-pixel layout: at 32x32, u is 1, the dot centre is (26.04, 26.04),
  // the ring radius 6.65, the dot radius 5 and the rim starts at 3.5.
  const float u = std::min(w, h) / 32.0f;
  const float cx = w - 5.96f * u;
  const float cy = h - 5.96f * u;
  const float ring = 6.65f * u;
  const float dot = 5.0f * u;
  const float rim_start = 4.0f * u - 0.5f;

  const auto first = [](float centre, float radius) {
    return static_cast<std::uint32_t>(std::max(0.0f, std::floor(centre - radius - 0.5f)));
  };
  const auto last = [](float centre, float radius, float limit) {
    return static_cast<std::uint32_t>(std::min(limit, std::ceil(centre + radius + 0.5f)));
  };
  // The bounds cover the ring plus half a pixel, clamped to the image: at 32x32, y runs from
  // floor(18.89) = 18 to 32, cut from ceil(33.19) = 34.
  const std::uint32_t y0 = first(cy, ring), y1 = last(cy, ring, h);
  const std::uint32_t x0 = first(cx, ring), x1 = last(cx, ring, w);

  for (std::uint32_t y = y0; y < y1; ++y) {
    for (std::uint32_t x = x0; x < x1; ++x) {
      std::uint8_t* pixel =
          out.rgba.data() + (static_cast<std::size_t>(y) * base.width + x) * 4;
      const float dx = static_cast<float>(x) + 0.5f - cx;
      const float dy = static_cast<float>(y) + 0.5f - cy;
      const float d = std::sqrt(dx * dx + dy * dy);

      // The transparent ring that sets the dot apart from the mark.
      const float keep = clamp01(d - ring + 0.5f);
      // keep is 0 for d <= ring - 0.5 and 1 for d >= ring + 0.5, so pixels inside the ring lose
      // their alpha and those farther out stay as they were.
      if (keep < 1.0f) pixel[3] = to_byte(static_cast<float>(pixel[3]) * keep);

      // a is the dot's coverage, 1 up to d = dot - 0.5 and 0 from dot + 0.5; t blends from the
      // inner to the rim colour over one pixel from rim_start.
      const float a = clamp01(dot + 0.5f - d);
      if (a <= 0.0f) continue;
      const float t = clamp01(d - rim_start);
      const float ad = static_cast<float>(pixel[3]) / 255.0f;
      // Source-over compositing on straight colour. Example at 32x32, d = 2: keep cleared the
      // alpha, so ad = 0, a = 1, t = 0, giving the inner colour at alpha 255.
      const float ao = a + ad * (1.0f - a);
      if (ao <= 0.0f) continue;
      for (int c = 0; c < 3; ++c) {
        const float source =
            static_cast<float>(to_byte(colours.inner[c] + t * (colours.rim[c] - colours.inner[c]))) /
            255.0f;
        const float dest = static_cast<float>(pixel[c]) / 255.0f;
        pixel[c] = to_byte(255.0f * ((source * a + dest * ad * (1.0f - a)) / ao));
      }
      pixel[3] = to_byte(255.0f * ao);
    }
  }
  return out;
}

}  // namespace kestrune
