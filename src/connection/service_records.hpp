// The JSON records exchanged with the local workbench service, and their strict
// readers. Every reader accepts a record as a JSON object (members not listed
// are ignored; a listed member given twice, a missing required member or a
// value of the wrong type is refused) or as a JSON array holding the values in
// the order of the record's fields. One JSON value with white space around it;
// anything after it (or a byte-order mark before it) is refused, and so is a
// value nested deeper than kJsonDepthLimit (json_reader.hpp). A reader
// returns nothing for every refusal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrune {

// The ready file a service writes once it listens.
struct ReadyRecord {
  std::string url;
  std::string service_id;
  std::string project_id;
  std::string workspace;
};

// "web-service.json": the record through which a running service is found.
struct AnchorRecord {
  std::uint32_t schema_version = 0;
  std::string service_id;
  std::string project_id;
  std::string workspace;
  std::string ready_file;
};

// The answer of GET "/api/v1/service". Only "shutdown" may be left out of the
// object form; the array form holds all seven values.
struct Status {
  std::string service_id;
  std::string project_id;
  std::string workspace;
  std::string version;
  std::string phase;  // checked against LifecyclePhase by probe_service_status
  nlohmann::json projects = nlohmann::json::array();  // always an array
  std::optional<nlohmann::json> shutdown;  // absent or null: no shutdown in progress
};

enum class LifecyclePhase { running, exiting, stopping, ready_to_exit, needs_attention };

// The phase named by the text, or nothing for any text outside the five.
std::optional<LifecyclePhase> parse_lifecycle_phase(std::string_view text);

struct BuildCapabilities {
  bool desktop_cors = false;  // absent means not supported
};

// The answer of GET "/api/v1/service/build".
struct BuildIdentity {
  std::string service_id;
  std::uint32_t schema_version = 0;
  std::string backend_version;
  std::optional<BuildCapabilities> capabilities;  // absent: nothing supported
};

// The answer of the attachment upload. A path holding a control character
// (U+0000 to U+001F, U+007F to U+009F) refuses the reply.
struct UploadReply {
  std::string path;
};

std::optional<ReadyRecord> read_ready_record(std::string_view bytes);
std::optional<AnchorRecord> read_anchor_record(std::string_view bytes);
std::optional<Status> read_service_status(std::string_view body);
std::optional<BuildIdentity> read_build_identity(std::string_view body);
std::optional<UploadReply> read_upload_reply(std::string_view body);

}  // namespace kestrune
