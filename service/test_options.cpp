/*
 * Reads test-only options from environment pairs. Each name carrying the prefix is looked up in a
 * static table of rows; the row's setter parses the value and writes one TestOptions member
 * through a member pointer. The first unknown name or invalid value fails the whole read, while
 * names without the prefix are ignored. process_environment turns the process environment into the
 * pairs read_test_options expects.
 */
#include "test_options.hpp"

#include <charconv>

extern char** environ;

namespace kestrune::web {
namespace {

constexpr std::string_view kPrefix = "KESTRUNE_WEB_TEST_";

std::optional<unsigned long long> parse_unsigned(const std::string& text, unsigned long long max) {
  unsigned long long value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // For an unsigned type from_chars accepts only digits (no sign or space), and ptr != end rejects
  // trailing text, so "12ms" and "" fail. Values above max fail too, e.g. 3600001 for a
  // millisecond option.
  if (text.empty() || ec != std::errc() || ptr != end || value > max) return std::nullopt;
  return value;
}

constexpr unsigned long long kMaxMillis = 3'600'000;  // an hour: anything longer is a mistake
constexpr unsigned long long kMaxPad = 64ull * 1024 * 1024;

using Setter = std::function<bool(TestOptions&, const std::string&)>;

// Builds a setter for a millisecond member taking a decimal count from 0 to an hour; "1500" stores
// 1.5 s.
Setter millis(std::chrono::milliseconds TestOptions::*member) {
  return [member](TestOptions& o, const std::string& v) {
    auto n = parse_unsigned(v, kMaxMillis);
    if (!n) return false;
    o.*member = std::chrono::milliseconds(*n);
    return true;
  };
}

Setter flag(bool TestOptions::*member) {
  return [member](TestOptions& o, const std::string& v) {
    // Only "0" or "1" are accepted; "true" or an empty value fail.
    if (v != "0" && v != "1") return false;
    o.*member = v == "1";
    return true;
  };
}

Setter text(std::optional<std::string> TestOptions::*member) {
  return [member](TestOptions& o, const std::string& v) {
    // Any text is stored, so a set variable fills the optional even with an empty string.
    o.*member = v;
    return true;
  };
}

struct Row {
  std::string_view name;  // after the prefix
  Setter set;
};

const std::vector<Row>& option_table() {
  static const std::vector<Row> rows{
      {"READY_DELAY_MS", millis(&TestOptions::ready_delay)},
      {"NO_READY", flag(&TestOptions::no_ready)},
      {"EXIT_BEFORE_READY",
       [](TestOptions& o, const std::string& v) {
         auto n = parse_unsigned(v, 255);
         if (!n) return false;
         o.exit_before_ready = static_cast<int>(*n);
         return true;
       }},
      {"END_EXIT_CODE",
       [](TestOptions& o, const std::string& v) {
         auto n = parse_unsigned(v, 255);
         if (!n) return false;
         o.end_exit_code = static_cast<int>(*n);
         return true;
       }},
      {"CRASH_AFTER_READY_MS",
       [](TestOptions& o, const std::string& v) {
         auto n = parse_unsigned(v, kMaxMillis);
         if (!n) return false;
         o.crash_after_ready = std::chrono::milliseconds(*n);
         return true;
       }},
      {"STATUS_SERVICE_ID", text(&TestOptions::status_service_id)},
      {"STATUS_PROJECT_ID", text(&TestOptions::status_project_id)},
      {"STATUS_WORKSPACE", text(&TestOptions::status_workspace)},
      {"PHASE", text(&TestOptions::phase)},
      {"STATUS_DELAY_MS", millis(&TestOptions::status_delay)},
      {"STATUS_PAD_BYTES",
       [](TestOptions& o, const std::string& v) {
         auto n = parse_unsigned(v, kMaxPad);
         if (!n) return false;
         o.status_pad_bytes = static_cast<std::size_t>(*n);
         return true;
       }},
      {"STATUS_REDIRECT", text(&TestOptions::status_redirect)},
      {"STATUS_JSON", text(&TestOptions::status_json)},
      {"NEEDS_ATTENTION", flag(&TestOptions::needs_attention)},
      {"IGNORE_STDIN_EOF", flag(&TestOptions::ignore_stdin_eof)},
      {"BUILD_404", flag(&TestOptions::build_404)},
      {"BUILD_STATUS",
       [](TestOptions& o, const std::string& v) {
         // Accepts 100 to 599: "99" and "600" both fail.
         auto n = parse_unsigned(v, 599);
         if (!n || *n < 100) return false;
         o.build_status = static_cast<int>(*n);
         return true;
       }},
      {"BUILD_JSON", text(&TestOptions::build_json)},
      {"INDEX_CONTENT_TYPE", text(&TestOptions::index_content_type)},
      {"STATIC_VALIDATORS", flag(&TestOptions::static_validators)},
      {"REQUEST_LOG", text(&TestOptions::request_log)},
      {"READY_AFTER_FILE", text(&TestOptions::ready_after_file)},
      {"SLEEPING_CHILDREN", text(&TestOptions::sleeping_children)},
      {"VERSION",
       [](TestOptions& o, const std::string& v) {
         o.version = v;
         return true;
       }},
  };
  return rows;
}

}  // namespace

platform::Result<TestOptions> read_test_options(
    const std::vector<std::pair<std::string, std::string>>& environment) {
  TestOptions options;
  for (const auto& [name, value] : environment) {
    // rfind at position 0 is a prefix test.
    if (name.rfind(kPrefix, 0) != 0) continue;
    const std::string_view key = std::string_view(name).substr(kPrefix.size());
    const Row* row = nullptr;
    for (const Row& candidate : option_table()) {
      // The scan keeps the last matching row; the table's names are unique, so at most one
      // matches.
      if (candidate.name == key) row = &candidate;
    }
    // A prefixed name matching no row, the bare prefix included, fails the read rather than being
    // ignored.
    if (row == nullptr) return platform::fail("unknown test option " + name);
    if (!row->set(options, value)) return platform::fail("invalid value for " + name);
  }
  return options;
}

std::vector<std::pair<std::string, std::string>> process_environment() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string item(*entry);
    const auto eq = item.find('=');
    // An entry without '=' is skipped; only the first '=' splits, so a value may itself contain
    // '='.
    if (eq == std::string::npos) continue;
    out.emplace_back(item.substr(0, eq), item.substr(eq + 1));
  }
  return out;
}

}  // namespace kestrune::web
