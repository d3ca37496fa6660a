// The application: builder, managed records, the run loop, posting work to the
// GUI thread, windows, events to pages, the opener and the path resolver.
//
// Nothing here knows the program it serves: identity, policy, grant and assets
// arrive in AppContext.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <typeindex>
#include <vector>

#include "platform/assets.hpp"
#include "platform/ipc.hpp"
#include "platform/permission.hpp"
#include "platform/result.hpp"
#include "platform/semver.hpp"
#include "platform/window.hpp"

namespace platform {

// The scheme and host under which the layer serves the application's own
// pages, and the scheme of IPC requests. Chosen here and nowhere else.
inline constexpr std::string_view kAppScheme = "kestrune-app";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAppOrigin = "kestrune-app://localhost";
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kIpcHost = "localhost";

struct Icon {
  std::span<const std::uint8_t> rgba;  // rows from the top, 4 bytes a pixel
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string content_security_policy;
  bool freeze_prototype = false;
  bool global_api_object = false;
  std::vector<std::string> bundle_icons;
  std::vector<std::string> external_binaries;
  std::string frontend_dist;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  std::shared_ptr<const AssetProvider> assets;
  std::optional<Icon> default_window_icon;
  PermissionGrant grant;
};

struct RunEvent {
  enum class Kind { ExitRequested, Exit };
  Kind kind = Kind::Exit;
  std::optional<int> code;  // ExitRequested: the code asked for, none when the desktop asked
  // ExitRequested only: keep the loop running.
  void prevent_exit() const { prevented = true; }
  mutable bool prevented = false;
};

class App;
using SetupHook = std::function<Result<void>(App&)>;
using RunEventHandler = std::function<void(App&, const RunEvent&)>;

namespace detail {
struct AppCore;
}

class App {
 public:
  App() = default;

  // Runs the event loop; the setup hook runs on its first iteration. Ends the
  // process with the loop's exit code and never returns.
  [[noreturn]] void run(RunEventHandler on_run_event);

  // Asks the loop to end with this code (from any thread). The handler sees
  // ExitRequested, which it may prevent, then Exit.
  void exit(int code);

  // Runs the closure on the GUI thread, after work posted before it. False
  // when the loop is gone.
  bool post(std::function<void()> closure) const;
  // Runs the closure on the GUI thread and waits for it (at once when already
  // there). False when it did not run because the loop has ended; a caller
  // waiting when the loop ends is let go then.
  bool run_on_gui(const std::function<void()>& closure) const;
  static bool on_gui_thread();
  // How many closures of this application's timers (GuiTimer) wait on the
  // GUI loop right now: started, and neither run nor taken back. Any thread.
  std::size_t timers_waiting() const;

  // Managed records, one per type. Registering a type twice is fatal.
  template <class T>
  void manage(std::shared_ptr<T> record) {
    manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(record)),
                  typeid(T).name());
  }
  // Null when no record of that type is registered.
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
  }

  Result<std::shared_ptr<Window>> create_window(WindowSettings settings);
  std::shared_ptr<Window> get_window(const std::string& label) const;

  // Sends an event to every listener of every web view. Any thread.
  Result<void> emit(const std::string& event, const Json& payload) const;
  // Sends an event to the listeners of one window's web view. Any thread.
  Result<void> emit_to(const std::string& label, const std::string& event,
                       const Json& payload) const;

  // Hands the URL to the desktop's default handler.
  Result<void> open_url(const std::string& url) const;

  // The directory of the running executable.
  Result<std::filesystem::path> executable_dir() const;
  // <prefix>/lib/<product name> when the executable lies in <prefix>/bin,
  // otherwise the executable's own directory.
  Result<std::filesystem::path> resource_dir() const;
  // XDG_DATA_HOME when set, not empty and absolute; else $HOME/.local/share;
  // "unknown path" without a home directory.
  Result<std::filesystem::path> data_dir() const;

  const AppContext& context() const;
  std::vector<std::string> args() const;

  // From the Exit event, on the GUI thread: destroys every window, lets go of
  // the web contexts with their website data managers, and runs the loop's
  // pending work (closures posted before the end among it) until the engine
  // has ended its helper processes, for at most `limit`. Afterwards nothing
  // writes into the windows' data directories any more. An error when the
  // loop still runs or a helper still ran at the limit.
  Result<void> end_web_engine(std::chrono::milliseconds limit);

  explicit operator bool() const { return core_ != nullptr; }

 private:
  friend class AppBuilder;
  friend class GuiTimer;
  explicit App(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
  // GUI thread: raises ExitRequested and, unless prevented, ends the loop.
  void request_exit(std::optional<int> code);
  void manage_erased(std::type_index type, std::shared_ptr<void> record, const char* name);
  std::shared_ptr<void> state_erased(std::type_index type) const;

  std::shared_ptr<detail::AppCore> core_;
};

// A closure waiting on a timer of the GUI loop, which the handle can still
// take back: a wait that has been superseded (a period that ended, a retry no
// longer wanted) leaves nothing attached to the loop, however often it is
// superseded. At most one closure waits per timer; starting it again
// replaces the one waiting. Started and reset on the GUI thread; dropped on
// any thread (elsewhere the closure is taken back on the GUI thread, a
// moment later, so that whatever it holds is let go there).
class GuiTimer {
 public:
  GuiTimer();  // of no application: never starts
  explicit GuiTimer(const App& app);
  ~GuiTimer();
  GuiTimer(GuiTimer&&) noexcept;
  GuiTimer& operator=(GuiTimer&&) noexcept;
  GuiTimer(const GuiTimer&) = delete;
  GuiTimer& operator=(const GuiTimer&) = delete;

  // Runs the closure on the GUI thread once `delay` has passed, in place of
  // the one waiting. False, with nothing waiting any more, when the
  // application or its loop is gone; false, with nothing changed, outside
  // the GUI thread. A closure still waiting when the loop ends never runs.
  bool start(std::chrono::milliseconds delay, std::function<void()> closure);
  // Takes the waiting closure back: it never runs. Nothing when none waits.
  void reset();
  // A closure waits (GUI thread).
  bool pending() const;

 private:
  struct Waiting;  // the loop's timer source, taken back when this goes
  std::weak_ptr<detail::AppCore> core_;
  std::unique_ptr<Waiting> waiting_;
};

class AppBuilder {
 public:
  AppBuilder();
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> record) {
    manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(record)),
                  typeid(T).name());
    return *this;
  }
  AppBuilder& invoke_handler(InvokeHandler handler);
  AppBuilder& setup(SetupHook hook);
  AppBuilder& opener();
  // The command-line arguments after the program name.
  AppBuilder& args(std::vector<std::string> args);

  // Initialises the window system and the web engine. Fails when either cannot start.
  Result<App> build(AppContext context);

 private:
  void manage_erased(std::type_index type, std::shared_ptr<void> record, const char* name);
  std::shared_ptr<detail::AppCore> core_;
};

// The data directory by the XDG rule, from explicit values (for tests and the resolver).
Result<std::filesystem::path> xdg_data_dir(const char* xdg_data_home, const char* home);

}  // namespace platform
