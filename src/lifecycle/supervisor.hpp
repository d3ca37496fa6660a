// The service supervisor: the one thread that finds or starts the local
// workbench service, waits until it is ready, watches it, recovers it after a
// crash and stops it on quit.
//
// It talks to the rest of the shell in two directions only: commands arrive
// on its channel (it is the channel's sole receiver), and every change it
// observes leaves through SupervisorLinks, which the program turns into
// lifecycle updates. It never touches a window and never blocks the GUI
// thread; every wait it makes is bounded, except the wait for a quit after a
// failed start, which listens to the channel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connection/connection_mode.hpp"
#include "connection/ready_file.hpp"
#include "connection/service_client.hpp"
#include "launch_options/launch_options.hpp"
#include "lifecycle/child_process.hpp"
#include "lifecycle/supervisor_command.hpp"
#include "platform/result.hpp"

namespace kestrune {

// Every wait of the supervisor and of the stop is its real duration times
// `scale`. The program runs with 1; tests shorten the waits with a smaller
// scale. Limits of single HTTP requests are not scaled.
struct SupervisorTiming {
  double scale = 1.0;
  std::chrono::nanoseconds of(std::chrono::nanoseconds real) const;
};

// The texts the supervisor shows.
inline constexpr std::string_view kTitleCannotOpen = "暂时无法打开工作台";
inline constexpr std::string_view kTitleRecovering = "正在恢复本地服务";
inline constexpr std::string_view kTitleExitCheck = "退出状态需要核对";
inline constexpr std::string_view kSpawnFailed =
    "无法启动已打包的本地服务；请检查程序与桥接程序是否完整。";
inline constexpr std::string_view kReadyTimeout = "本地服务未在 30 秒内完成启动。";
inline constexpr std::string_view kStartExitUnconfirmed = "启动取消或失败后的服务退出未完整确认。";
inline constexpr std::string_view kNavigationFailedOwned =
    "页面导航失败；当前服务仍保留，窗口关闭不代替退出授权。";
inline constexpr std::string_view kNavigationFailedExisting = "页面导航失败，外部后台保持原有归属。";
inline constexpr std::string_view kOwnedWaitError =
    "无法确认自有服务是否结束，当前页面与所有权继续保留。";
inline constexpr std::string_view kRecovering =
    "服务意外结束，正在重新连接；已保存的工作保持暂停，等待核对。";
inline constexpr std::string_view kRecoveryExhausted =
    "本地服务意外结束；自动恢复次数已用完。当前页面保留，请先核对未提交内容。";
inline constexpr std::string_view kExistingLost =
    "已连接的后台服务断开。当前页面保留；桌面不会重启或终止外部后台。";
inline constexpr std::string_view kCancelledStartUnconfirmed =
    "取消启动后，服务尚未确认结束。窗口继续等待自己的服务，不强制结束进程，也不把未知结果当作正常退出。";

// "本地服务在就绪前结束（退出码 X）；…" with the exit code, or "未知" for a signal.
std::string early_exit_message(const ChildStatus& status);

// The smoke run's lines on standard output.
inline constexpr std::string_view kSmokeReadyLine =
    "smoke: owned sidecar ready; authenticated workspace identity verified\n";
inline constexpr std::string_view kSmokeRenderedLine =
    "smoke: WebView page loaded and React main/button rendered\n";
inline constexpr std::string_view kSmokeShutdownPrefix = "smoke: owned sidecar shutdown ";

// What probing for a service that already runs for this project and
// workspace can answer.
struct ExistingServiceProbe {
  enum class Kind { none, existing, abort, error };
  Kind kind = Kind::none;
  std::optional<ServiceConnection> connection;  // existing
  ConnectionMode mode = ConnectionMode::Existing;  // existing
  std::string message;  // error
};

// The supervisor's view of the rest of the shell. The program's links turn
// each report into one lifecycle update and run the existing-service probe
// (which reads the same channel); tests record them.
class SupervisorLinks {
 public:
  virtual ~SupervisorLinks() = default;
  virtual void connected(const ServiceConnection& connection, ConnectionMode mode) = 0;
  virtual void notice(std::string message, std::string title) = 0;
  virtual void ended(std::string service_id, bool abnormal) = 0;
  virtual void quit(int exit_code) = 0;
  virtual ExistingServiceProbe probe_existing(CommandReceiver& receiver) = 0;
};

// The service this program started.
struct OwnedService {
  ServiceConnection connection;
  ChildProcess child;
};

// Everything one run of the supervisor works with.
struct Supervisor {
  LaunchOptions options;
  platform::Result<SidecarPaths> sidecars;
  CommandReceiver& receiver;
  // Set by the quit closure before it sends Shutdown, and by the supervisor
  // when it takes a Shutdown or finds the channel gone during a start.
  std::shared_ptr<std::atomic<bool>> quit_started;
  SupervisorLinks& links;
  SupervisorTiming timing{};
  // Where the smoke lines go (standard output in the program).
  std::ostream* out = nullptr;
};

// The arguments of the service, in their order, for a ready file.
std::vector<std::string> service_arguments(const LaunchOptions& options, const SidecarPaths& sidecars,
                                           const std::filesystem::path& ready_file);

// The whole life of the supervisor: find or start the service, supervise it,
// stop it. Returns after its last report (a quit, an end, or nothing when the
// channel is gone).
void run_service_supervisor(Supervisor& supervisor);

// Stays with a service this program did not start: probes it every 2 s, never
// stops or restarts it.
void stay_attached_to_existing(Supervisor& supervisor, const ServiceConnection& connection,
                               ConnectionMode mode);

// Shows the message as an error state; waits for the quit (smoke mode: quits
// with 1 at once).
void report_start_failure_and_wait(Supervisor& supervisor, std::string message);

// The budget of automatic recoveries after unexpected ends: at most 2 within
// a rolling 300 s. `times` holds the instants of the earlier recoveries,
// oldest first; those 300 s old or older are dropped. True, with `now`
// added, when fewer than 2 remain; false when the recoveries are spent.
bool take_recovery(std::deque<ChildProcess::Clock::time_point>& times,
                   ChildProcess::Clock::time_point now, const SupervisorTiming& timing = {});

// The stop of an owned service: the cooperative hand-off over HTTP, then its
// standard input closed, then a kill at the end of the grace time. True when
// the service was seen to end cleanly without a kill and without
// conversations needing attention; otherwise "desktop-last-exit.json" is
// written to the private-state directory (a write error is ignored).
bool shutdown_owned_service(OwnedService& service, const LaunchOptions& options,
                            const SupervisorTiming& timing = {});

// Closes the child's standard input and waits for its end until 500 ms before
// the deadline, then kills it (unless its end was already seen) and waits on
// until the deadline. True (forced) when the grace time ran out.
bool stop_child_with_grace(ChildProcess& child, ChildProcess::Clock::time_point deadline,
                           const SupervisorTiming& timing = {});

// After a start that failed without a quit: closes the child's standard input
// and waits for it without ever killing it, telling the page once when the
// deadline passes; a quit meanwhile turns it into stop_child_with_grace. True
// when the child ended cleanly before the deadline's notice.
bool wait_after_cancelled_start(ChildProcess& child, ChildProcess::Clock::time_point deadline,
                                const std::atomic<bool>& quit_started, SupervisorLinks& links,
                                const SupervisorTiming& timing = {});

inline constexpr std::string_view kExitRecordName = "desktop-last-exit.json";
inline constexpr std::string_view kExitRecordMessage =
    "桌面拥有的服务未完整确认正常退出；请重新打开后核对中断任务。";

// The exit record's bytes: two-space indented JSON with the members forced,
// message, service_id, unconfirmed (each entry conversation_id, error_code,
// project_id), non-ASCII text as it is, no newline at the end.
std::string exit_record_text(bool forced, std::string_view service_id,
                             const std::vector<UnconfirmedEntry>& entries);

}  // namespace kestrune
