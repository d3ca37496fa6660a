// Stand-ins for the command bodies' tests: a tray and the shell state built
// from real records in a temporary directory.
//
// The tray is a fake because no tray host runs here: it answers from plain
// fields, records what it is told and can be made to refuse.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "closing/closing.hpp"
#include "fake_window.hpp"
#include "ipc/desktop_commands.hpp"
#include "keep_awake/keep_awake.hpp"
#include "platform/ipc.hpp"
#include "platform/tray.hpp"
#include "platform/window.hpp"
#include "shell_state/shell_state.hpp"
#include "tray/tray_state.hpp"
#include "window_close/window_close.hpp"

namespace ipc_test {

// The tray icon always reports itself as shown. set_image logs "image" before the refusal check,
// so a refused call is still in calls but leaves image unchanged. Tooltips are always accepted and
// are logged with their text.
struct FakeTrayIcon final : platform::TrayIcon {
  bool shown() const override { return true; }
  std::vector<std::string> calls;
  std::optional<platform::RgbaImage> image;
  std::optional<std::string> tooltip;
  bool fail_image = false;
  platform::Result<void> set_image(const platform::RgbaImage& value) override {
    calls.push_back("image");
    if (fail_image) return platform::fail("image refused");
    image = value;
    return {};
  }
  platform::Result<void> set_tooltip(const std::string& text) override {
    calls.push_back("tooltip " + text);
    tooltip = text;
    return {};
  }
  platform::Result<void> set_visible(bool) override { return {}; }
};

// Each text is logged before the refusal check, so texts holds every text asked for, including
// those refused while fail is set.
struct FakeMenuItem final : platform::TrayMenuItem {
  std::vector<std::string> texts;
  bool fail = false;
  platform::Result<void> set_text(const std::string& text) override {
    texts.push_back(text);
    if (fail) return platform::fail("text refused");
    return {};
  }
};

// checked stays empty until the first set_checked, and until then is_checked answers false.
// changes counts every call, including ones that repeat the current value.
struct FakeCheckItem final : platform::TrayCheckItem {
  std::optional<bool> checked;
  int changes = 0;
  platform::Result<void> set_text(const std::string&) override { return {}; }
  platform::Result<void> set_checked(bool value) override {
    checked = value;
    ++changes;
    return {};
  }
  platform::Result<bool> is_checked() const override { return checked.value_or(false); }
};

// mkdtemp replaces the trailing XXXXXX in place, so it needs a writable buffer, given here by
// pattern.data(). It throws if the directory cannot be made.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kestrune-ipc-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  // The error code is ignored so that cleanup failures do not escape the destructor.
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A complete shell state over real records in a temporary directory; with a
// fake tray when asked for one.
struct StateFixture {
  // The channel's receiving end is kept in receiver so tests can read the supervisor commands sent
  // on tx. The sending end is shared by window_close and command_tx.
  explicit StateFixture(bool with_tray = false, bool smoke = false) {
    auto [tx, rx] = platform::channel<kestrune::SupervisorCommand>();
    receiver = std::make_unique<kestrune::CommandReceiver>(std::move(rx));
    exiting = std::make_shared<std::atomic<bool>>(false);
    prompt = std::make_shared<kestrune::PromptIdCell>();
    window_close = kestrune::new_window_close(tx, exiting, prompt);
    kestrune::ShellAppHandles handles;
    handles.command_tx = tx;
    handles.pending_prompt_id = prompt;
    // With with_tray, the six fake items stand in for the real tray handles and the state uses dir
    // for its hint file. Without it, the tray state comes from new_tray_hint over dir.
    if (with_tray) {
      tray_icon = std::make_shared<FakeTrayIcon>();
      status_item = std::make_shared<FakeMenuItem>();
      on_top_item = std::make_shared<FakeCheckItem>();
      close_ask = std::make_shared<FakeCheckItem>();
      close_tray = std::make_shared<FakeCheckItem>();
      close_quit = std::make_shared<FakeCheckItem>();
      kestrune::TrayHandles tray_handles{tray_icon, status_item, on_top_item,
                                         close_ask, close_tray,  close_quit};
      // The base image is 16×16 RGBA, so 16·16·4 = 1024 bytes, all set to one value. The lookup
      // passed next returns nullopt for every number.
      platform::RgbaImage base{std::vector<std::uint8_t>(16 * 16 * 4, 0x80), 16, 16};
      handles.tray_state = std::make_shared<kestrune::TrayState>(
          tray_handles, base, [](std::uint32_t) { return std::nullopt; },
          dir.path() / "desktop-tray-hint-shown");
    } else {
      handles.tray_state = kestrune::new_tray_hint(dir.path());
    }
    // The false flag is the one the keep-awake tests use for a controller that never starts a
    // worker, so no inhibitor thread runs here.
    handles.keep_awake = std::make_shared<kestrune::KeepAwakeController>(
        std::chrono::milliseconds(50), kestrune::empty_keep_awake_backend(), false);
    handles.close_store =
        kestrune::load_close_preference(dir.path() / "desktop-close-behavior.json");
    handles.close_coordinator = window_close;
    handles.reveal = std::make_shared<kestrune::RevealState>();
    handles.exiting = exiting;
    handles.page_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Every record file lives under dir, so each fixture starts from empty records.
    state = kestrune::new_shell_app_state(std::move(handles), kestrune::SavedAppearance{},
                                          dir.path() / "desktop-appearance.json", nullptr, smoke);
  }

  // Pass false for from_app_origin to test a call that does not come from the app page.
  kestrune::CommandCaller caller(std::shared_ptr<FakeWindow> window, bool from_app_origin = true) {
    return kestrune::CommandCaller{platform::App(), std::move(window), from_app_origin};
  }

  // dir is declared first, so it exists before the constructor body uses its path and is destroyed
  // last, after state and the handles that point into it.
  TempDir dir;
  std::unique_ptr<kestrune::CommandReceiver> receiver;
  std::shared_ptr<std::atomic<bool>> exiting;
  std::shared_ptr<kestrune::PromptIdCell> prompt;
  std::shared_ptr<kestrune::WindowClose> window_close;
  std::shared_ptr<FakeTrayIcon> tray_icon;
  std::shared_ptr<FakeMenuItem> status_item;
  std::shared_ptr<FakeCheckItem> on_top_item, close_ask, close_tray, close_quit;
  std::shared_ptr<kestrune::ShellAppState> state;
};

// What a call was answered with, waited for with a bound.
struct Answer {
  // ok stays empty until a resolver answers. wait returns false if no answer arrives within the
  // limit, 5 s by default.
  std::mutex mutex;
  std::condition_variable done;
  std::optional<bool> ok;
  std::string body;

  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex);
    return done.wait_for(lock, limit, [&] { return ok.has_value(); });
  }
};

// origin and from_app_origin are set from one flag so they always agree. The resolver holds its
// own shared pointer to answer and fills ok and body under the mutex before it notifies.
inline platform::IpcCall make_call(std::string command, platform::IpcPayload payload,
                                   std::shared_ptr<platform::Window> window,
                                   const std::shared_ptr<Answer>& answer,
                                   bool from_app_origin = true) {
  platform::IpcCall call;
  call.command = std::move(command);
  call.window = std::move(window);
  call.origin = from_app_origin ? "kestrune-app://localhost" : "http://127.0.0.1:9";
  call.from_app_origin = from_app_origin;
  call.payload = std::move(payload);
  call.resolver = std::make_shared<platform::IpcResolver>([answer](bool ok, std::string body) {
    std::lock_guard lock(answer->mutex);
    answer->ok = ok;
    answer->body = std::move(body);
    answer->done.notify_all();
  });
  return call;
}

}  // namespace ipc_test
