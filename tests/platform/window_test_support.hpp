// Helpers for tests that drive real GTK windows under a virtual display: an
// asset provider over in-test files, and the main-loop spinner
// (main_loop_support.hpp).
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "platform/app.hpp"
#include "platform/assets.hpp"
#include "main_loop_support.hpp"

namespace platform::test {

// Pages served from the application origin in tests.
class MapAssets : public AssetProvider {
 public:
  explicit MapAssets(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override {
    auto found = files_.find(std::string(key));
    if (found == files_.end()) return std::nullopt;
    return std::vector<std::uint8_t>(found->second.begin(), found->second.end());
  }
  void iterate(const std::function<void(std::string_view, std::span<const std::uint8_t>)>& visit)
      const override {
    for (const auto& [key, value] : files_) {
      visit(key, std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
    }
  }
  std::vector<std::string_view> script_hashes(std::string_view) const override { return {}; }

 private:
  std::map<std::string, std::string> files_;
};

// An application with no pages of its own, for tests of the layer's desktop
// services (the tray, the screen lock). Throws when it cannot be built.
inline App bare_app(const char* package_name) {
  AppContext context;
  context.package.name = package_name;
  auto built = AppBuilder().build(std::move(context));
  if (!built) throw std::runtime_error(built.error());
  return std::move(built).value();
}

// Runs whatever is already queued on the loop, behind one marker closure.
inline bool drain(const App& app) {
  bool reached = false;
  if (!app.post([&reached] { reached = true; })) return false;
  return spin_until([&] { return reached; });
}

// A temporary directory removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrune-platform-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A drop target for the drag tests: an application over in-test files under
// the given content policy, and its "main" window (640 × 480, index.html) at
// the screen's top left corner, whose drag events are kept in `drags`.
inline ::testing::AssertionResult open_drop_target(std::map<std::string, std::string> files,
                                                   std::string policy, App& app,
                                                   std::shared_ptr<Window>& window,
                                                   std::vector<window_event::DragDrop>& drags) {
  AppContext context;
  context.config.content_security_policy = std::move(policy);
  context.assets = std::make_shared<MapAssets>(std::move(files));
  auto built = AppBuilder().build(std::move(context));
  if (!built) return ::testing::AssertionFailure() << built.error();
  app = std::move(built).value();

  WindowSettings settings;
  settings.label = "main";
  settings.url = "index.html";
  settings.inner_width = 640;
  settings.inner_height = 480;
  auto created = app.create_window(std::move(settings));
  if (!created) return ::testing::AssertionFailure() << created.error();
  window = *created;
  window->on_event([&drags](const WindowEvent& event) {
    if (const auto* drag = std::get_if<window_event::DragDrop>(&event)) drags.push_back(*drag);
  });
  if (auto moved = window->set_outer_position(PhysicalPosition{0, 0}); !moved) {
    return ::testing::AssertionFailure() << moved.error();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace platform::test
