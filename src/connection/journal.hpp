// The service's lifecycle journal "web-lifecycle.jsonl": one JSON value per
// line, appended by the service. Only its tail is ever read, afresh each time.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "launch_options/launch_options.hpp"

namespace kestrune {

inline constexpr std::string_view kLifecycleJournalName = "web-lifecycle.jsonl";
inline constexpr std::size_t kJournalTailLimit = 65536;

// The last 65,536 bytes of the journal in `private_state`, or nothing when it
// cannot be opened as a regular file or read, or when the tail is not valid
// UTF-8 as a whole (also when the cut falls inside a character).
std::optional<std::string> read_lifecycle_tail(const std::filesystem::path& private_state);

// True when the newest line of the tail that is valid JSON is an object of
// this service with the event "listener_closed". False on every problem.
bool lifecycle_listener_closed(const LaunchOptions& options, std::string_view service_id);

// True when any line of this service within the tail has the event
// "finish_accepted". False on every problem.
bool lifecycle_finish_accepted(const LaunchOptions& options, std::string_view service_id);

}  // namespace kestrune
