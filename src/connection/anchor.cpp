/*
 * Finds a running service through the anchor record in the private-state directory. In turn it
 * checks that the anchor belongs to this project and workspace, that its ready file carries the
 * same service id, and that the service answers a status probe within kAnchorProbeLimit.
 */
#include "connection/anchor.hpp"

#include "connection/files.hpp"
#include "connection/service_client.hpp"
#include "connection/service_records.hpp"

namespace kestrune {

platform::Result<std::optional<ServiceConnection>> read_service_anchor(const LaunchOptions& options) {
  using Found = std::optional<ServiceConnection>;
  // A smoke run starts its own service against a fresh temporary root.
  if (options.smoke) return Found{};

  auto bytes = read_service_record(options.private_state / kAnchorFileName);
  if (!bytes) return platform::fail(bytes.error());
  // A missing anchor yields nothing rather than an error.
  if (!bytes.value()) return Found{};
  const auto anchor = read_anchor_record(*bytes.value());
  if (!anchor) return platform::fail(record_format_error());
  // Any one of these mismatches makes the anchor foreign.
  if (anchor->schema_version != 1 || anchor->project_id != options.project ||
      !same_absolute_path(anchor->workspace, options.workspace)) {
    return platform::fail(std::string(kAnchorForeign));
  }

  auto connection = read_ready_file(anchor->ready_file, options, anchor->service_id);
  if (!connection) return platform::fail(connection.error());
  if (!connection.value()) return Found{};

  auto status = probe_service_status(*connection.value(), options, kAnchorProbeLimit);
  if (!status) return platform::fail(status.error());
  if (!status.value()) return Found{};
  return connection;
}

}  // namespace kestrune
