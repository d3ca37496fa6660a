// Faults for tests, switched on through environment variables whose names begin
// "KESTRUNE_WEB_TEST_". All are off by default; they are read once at start.
// The command line stays exactly the shell's, so this is the only way in.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace kestrune::web {

inline constexpr const char* kServiceVersion = "0.2.12";

struct TestOptions {
  std::chrono::milliseconds ready_delay{0};
  bool no_ready = false;
  std::optional<int> exit_before_ready;
  // The exit code of a regular end (standard input closed, a finish accepted,
  // a termination signal) in place of 0.
  int end_exit_code = 0;
  std::optional<std::chrono::milliseconds> crash_after_ready;
  std::optional<std::string> status_service_id;
  std::optional<std::string> status_project_id;
  std::optional<std::string> status_workspace;
  std::optional<std::string> phase;  // reported while no shutdown is in progress
  std::chrono::milliseconds status_delay{0};
  std::size_t status_pad_bytes = 0;
  std::optional<std::string> status_redirect;
  std::optional<std::string> status_json;  // the whole status body
  bool needs_attention = false;
  bool ignore_stdin_eof = false;
  bool build_404 = false;
  std::optional<int> build_status;  // an error status for the build endpoint
  std::optional<std::string> build_json;
  std::optional<std::string> index_content_type;
  // Static files carry Last-Modified and ETag, as a common static file server
  // sends them, so that a browser's cache keeps the pages.
  bool static_validators = false;
  std::string version = kServiceVersion;
  // Appends one JSON line per request head to this file:
  // {"t_us": wall-clock microseconds, "method", "path"} (never the query,
  // headers or body).
  std::optional<std::string> request_log;
  // The anchor and ready file are written only once this path exists
  // (looked for every 20 ms, after any ready delay), so that a test decides
  // when the service becomes ready. An exit before ready does not wait.
  std::optional<std::string> ready_after_file;
  // Right after it starts listening, fork two children that sleep until they
  // are killed, holding the listening socket (as helpers of a real service
  // may), and write their process ids to this file, one per line, before
  // the anchor and ready file. The service never ends them itself.
  std::optional<std::string> sleeping_children;
};

// Reads the options from (name, value) pairs of the environment. A variable
// with the prefix that names no option, or a value that does not parse, fails
// with a message naming the variable (never echoing the value).
platform::Result<TestOptions> read_test_options(
    const std::vector<std::pair<std::string, std::string>>& environment);

// The process environment as (name, value) pairs.
std::vector<std::pair<std::string, std::string>> process_environment();

}  // namespace kestrune::web
