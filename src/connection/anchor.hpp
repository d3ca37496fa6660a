// The service anchor "web-service.json": how the shell finds a service that is
// already running for this project and workspace.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "connection/ready_file.hpp"
#include "launch_options/launch_options.hpp"
#include "platform/result.hpp"

namespace kestrune {

inline constexpr std::string_view kAnchorFileName = "web-service.json";
inline constexpr std::string_view kAnchorForeign = "私有目录中的启动记录属于其他 Project 或工作区。";
inline constexpr std::chrono::seconds kAnchorProbeLimit{2};

// Reads the anchor in the private-state directory, then the ready file it
// names (which must carry the anchor's service id), then asks that service for
// its status (2 s). The connection of a live service; nothing in smoke mode,
// without an anchor, without its ready file, or when the service does not
// answer; or an error text: the record texts of ready_file.hpp for the anchor,
// kAnchorForeign (schema_version not 1, another project or workspace), and the
// ready-file and status texts unchanged.
platform::Result<std::optional<ServiceConnection>> read_service_anchor(const LaunchOptions& options);

}  // namespace kestrune
