// Fixtures of the drag-and-drop tests: a drop state wired to the real stand-in
// service on 127.0.0.1, real files in a temporary root, and a stand-in window.
//
// The window is a fake, and the events are caught by a recording emitter: what
// is tested here is what the drop handling decides and sends, which needs no
// display. The fake also lets a test act at a fixed point of a running batch
// (when its guard reads the page's address) and hold the workers there, which
// no real window could be timed to do. The real window and a real drag are
// tested in drag_drop_window_test.cpp.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "connection/ready_file.hpp"
#include "drag_drop/drag_drop.hpp"
#include "launch_options/launch_options.hpp"
#include "platform/window.hpp"
#include "service/stand_in.hpp"

namespace drop_test {

namespace fs = std::filesystem;
using platform::Json;
using namespace std::chrono_literals;

inline constexpr const char* kAppPage = "kestrune-app://localhost/index.html";

class FakeWindow final : public platform::Window {
 public:
  explicit FakeWindow(std::string label = "main", std::optional<std::string> url = kAppPage)
      : label_(std::move(label)), url_(std::move(url)), owner_(std::this_thread::get_id()) {}

  void set_url(std::optional<std::string> url) {
    std::lock_guard lock(mutex_);
    url_ = std::move(url);
  }
  // Runs inside every reading of the address (the guard's fourth test).
  void on_url_read(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  // While closed, every reading of the address from a thread other than the
  // test's own (the drop workers) waits, at most 20 s, until it is opened.
  void close_gate() {
    std::lock_guard lock(mutex_);
    gate_closed_ = true;
  }
  void open_gate() {
    {
      std::lock_guard lock(mutex_);
      gate_closed_ = false;
    }
    gate_changed_.notify_all();
  }
  // Workers now waiting at the closed gate.
  int waiting() const { return waiting_.load(); }

  const std::string& label() const override { return label_; }
  platform::Result<std::string> url() const override {
    std::function<void()> hook;
    std::optional<std::string> url;
    {
      std::unique_lock lock(mutex_);
      if (std::this_thread::get_id() != owner_ && gate_closed_) {
        ++waiting_;
        gate_changed_.wait_for(lock, 20s, [&] { return !gate_closed_; });
        --waiting_;
      }
      hook = hook_;
      url = url_;
    }
    if (hook) hook();
    if (!url) return platform::fail("the web view is gone");
    return *url;
  }

  platform::Result<void> navigate(const std::string&) override { return {}; }
  platform::Result<void> show() override { return {}; }
  platform::Result<void> hide() override { return {}; }
  platform::Result<void> set_focus() override { return {}; }
  platform::Result<void> minimize() override { return {}; }
  platform::Result<void> unminimize() override { return {}; }
  platform::Result<void> maximize() override { return {}; }
  platform::Result<void> unmaximize() override { return {}; }
  platform::Result<void> close() override { return {}; }
  platform::Result<void> start_dragging() override { return {}; }
  platform::Result<void> start_resize_dragging(platform::ResizeEdge) override { return {}; }
  platform::Result<bool> is_maximized() const override { return false; }
  platform::Result<bool> is_minimized() const override { return false; }
  platform::Result<bool> is_focused() const override { return true; }
  platform::Result<bool> is_visible() const override { return true; }
  platform::Result<void> set_title(const std::string&) override { return {}; }
  platform::Result<std::string> title() const override { return std::string("Kestrune"); }
  platform::Result<void> set_always_on_top(bool) override { return {}; }
  platform::Result<void> set_zoom(double) override { return {}; }
  platform::Result<void> set_theme(std::optional<platform::Theme>) override { return {}; }
  platform::Result<void> set_background_color(platform::Rgba) override { return {}; }
  platform::Result<double> scale_factor() const override { return 1.0; }
  platform::Result<platform::PhysicalSize> inner_size() const override {
    return platform::PhysicalSize{1280, 800};
  }
  platform::Result<platform::PhysicalPosition> outer_position() const override {
    return platform::PhysicalPosition{0, 0};
  }
  platform::Result<void> set_inner_size(platform::PhysicalSize) override { return {}; }
  platform::Result<void> set_outer_position(platform::PhysicalPosition) override { return {}; }
  platform::Result<std::vector<platform::Monitor>> available_monitors() const override {
    return std::vector<platform::Monitor>{};
  }
  platform::Result<std::optional<platform::Monitor>> current_monitor() const override {
    return std::optional<platform::Monitor>{};
  }
  platform::Result<std::optional<platform::Monitor>> primary_monitor() const override {
    return std::optional<platform::Monitor>{};
  }
  platform::Result<void> set_inner_size_logical(double, double) override { return {}; }
  platform::Result<void> center() override { return {}; }
  platform::Result<void> request_user_attention() override { return {}; }
  platform::Result<void> set_badge_count(std::optional<std::int64_t>) override { return {}; }
  platform::Result<void> set_progress(platform::LauncherProgress,
                                      std::optional<std::uint64_t>) override {
    return {};
  }
  void on_event(std::function<void(const platform::WindowEvent&)>) override {}

 private:
  std::string label_;
  mutable std::mutex mutex_;
  mutable std::condition_variable gate_changed_;
  std::optional<std::string> url_;
  std::function<void()> hook_;
  bool gate_closed_ = false;
  mutable std::atomic<int> waiting_{0};
  std::thread::id owner_;
};

// Every event the drop handling sent, as {"event", "payload"}, in order.
class EventLog {
 public:
  kestrune::DropEmitter emitter() {
    return [this](const std::string& event, const Json& payload) {
      {
        std::lock_guard lock(mutex_);
        events_.push_back(Json{{"event", event}, {"payload", payload}});
      }
      changed_.notify_all();
    };
  }
  std::vector<Json> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = 40s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json> events_;
};

inline Json hover_end() { return Json{{"event", "desktop:drop-hover"}, {"payload", {{"active", false}}}}; }

inline void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

// A file of `size` bytes that takes no room on the disk (its bytes read as zeros).
inline void sparse_file(const fs::path& path, off_t size) {
  fs::create_directories(path.parent_path());
  write_file(path, "");
  ASSERT_EQ(::truncate(path.c_str(), size), 0) << path;
}

inline std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The real stand-in service, a drop state connected to it, and the fake main
// window. Files that the page does not own go in outside(); the page's
// workspace is the service's.
class DropFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = stand_in::StandIn::start_ready();
    ASSERT_TRUE(started.ok()) << started.error();
    service = std::move(started).value();
    kestrune::LaunchOptions options;
    options.workspace = service->workspace();
    options.private_state = service->private_state();
    options.project = service->project();
    auto read = kestrune::read_ready_file(service->ready_file(), options);
    ASSERT_TRUE(read.ok()) << read.error();
    ASSERT_TRUE(read.value().has_value());
    connection = *read.value();

    state = kestrune::new_drag_drop_state(std::make_shared<std::atomic<std::uint64_t>>(0),
                                          std::make_shared<kestrune::ConnectionCell>(),
                                          std::make_shared<std::atomic<bool>>(false));
    connect();
    window = std::make_shared<FakeWindow>();
    fs::create_directories(outside());
  }

  void TearDown() override {
    if (window) window->open_gate();
    // Workers hold the cells and files of this test: let them end first.
    if (state) {
      EXPECT_TRUE(settled()) << "a drop batch did not end";
    }
  }

  void connect() {
    auto guard = state->connection->mutex.lock();
    state->connection->value = connection;
  }
  void disconnect() {
    auto guard = state->connection->mutex.lock();
    state->connection->value.reset();
  }

  fs::path outside() const { return service->root() / "outside"; }
  fs::path workspace() const { return service->workspace(); }
  fs::path attachments() const {
    return service->workspace() / ".kestrune" / "attachments" / service->project();
  }

  void accept_files(std::optional<std::string> project = std::string("demo-project"),
                    std::optional<std::string> workspace_text = std::nullopt,
                    bool can_attach = true) {
    kestrune::store_drop_context(
        *state, kestrune::DropContext{std::move(project),
                                      workspace_text ? workspace_text : workspace().string(),
                                      can_attach});
  }

  kestrune::DropWindow target() { return kestrune::DropWindow{window, log.emitter()}; }

  void send(platform::window_event::DragDrop::Kind kind, std::vector<fs::path> paths = {}) {
    kestrune::on_drag_drop_event(*state, target(),
                                 platform::window_event::DragDrop{kind, std::move(paths), {}});
  }

  // No batch in flight any more (every worker has sent what it sends).
  bool settled(std::chrono::milliseconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (state->in_flight->load() != 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // Drops the paths and gives back every event it caused, once its batch ended.
  std::vector<Json> drop(std::vector<fs::path> paths) {
    log.take();
    send(platform::window_event::DragDrop::Kind::Drop, std::move(paths));
    EXPECT_TRUE(settled());
    return log.take();
  }

  std::unique_ptr<stand_in::StandIn> service;
  kestrune::ServiceConnection connection;
  std::shared_ptr<kestrune::DragDropState> state;
  std::shared_ptr<FakeWindow> window;
  EventLog log;
};

}  // namespace drop_test
