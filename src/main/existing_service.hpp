// Finding a local service that already runs for this project and workspace
// (through its anchor "web-service.json") and deciding whether to stay with
// it: at once when its build is this installation's, after asking the page
// when the build differs or cannot be verified.
//
// Runs on the supervisor thread and is the command channel's only receiver
// while it runs: a quit (or a channel found gone) ends it between any two
// steps and during the question.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "connection/ready_file.hpp"
#include "launch_options/launch_options.hpp"
#include "lifecycle/supervisor_command.hpp"
#include "main/lifecycle_update.hpp"
#include "window_close/close_types.hpp"

namespace kestrune {

inline constexpr std::string_view kInstallationCheckPageFailed =
    "无法显示版本核对页面；未授权沿用或停止后台。";

namespace probe_outcome {
// No usable service runs (no anchor, or smoke mode): start our own.
struct None {};
// Stay attached: `existing` when the build matched, `existing_unverified`
// when the page accepted another or an unverifiable build.
struct Existing {
  ServiceConnection connection;
  ConnectionMode mode = ConnectionMode::Existing;
};
// A quit arrived, or the channel is gone: report Quit with 0.
struct Abort {};
// Show the text as an error state and wait for quit.
struct Error {
  std::string message;
};
}  // namespace probe_outcome

using ProbeOutcome = std::variant<probe_outcome::None, probe_outcome::Existing,
                                  probe_outcome::Abort, probe_outcome::Error>;

// `sidecars.web_dir` holds the installed "index.html" the running service's
// page is compared with. Asks the page through `context` (an installation
// check) when the builds differ.
ProbeOutcome probe_existing_backend(const LaunchOptions& options, const SidecarPaths& sidecars,
                                    CommandReceiver& receiver, LifecycleContext& context);

}  // namespace kestrune
