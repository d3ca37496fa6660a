/*
 * Reads the end of the service's lifecycle journal and answers two questions about one service.
 * read_lifecycle_tail seeks to at most kJournalTailLimit bytes before the end of the file and
 * reads from there. lines_newest_first splits that text, and each query walks the lines from
 * newest to oldest. Each line is parsed with the strict reader, and lines that do not parse are
 * skipped; these may include a first line cut by the seek.
 */
#include "connection/journal.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "connection/encoding.hpp"
#include "connection/files.hpp"
#include "connection/json_reader.hpp"

namespace kestrune {

namespace {

using nlohmann::json;

// The tail's lines from the newest to the oldest, each without its "\r\n".
std::vector<std::string_view> lines_newest_first(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The <= yields a final empty line after a trailing "\n": "a\nb\n" gives "a", "b" and "" before
  // the reversal, and the empty line later fails to parse and is skipped.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  // The views point into text, so the string they came from must outlive the returned vector.
  return {lines.rbegin(), lines.rend()};
}

// A line is one JSON value, read like the service's other records (a line
// beginning with a byte-order mark or nested too deep is none).
std::optional<json> parse_line(std::string_view line) {
  auto parsed = read_strict_json(line);
  if (!parsed) return std::nullopt;
  return std::move(parsed->value);
}

bool string_member_is(const json& value, const char* name, std::string_view expected) {
  if (!value.is_object()) return false;
  const auto member = value.find(name);
  // A member of any other type, such as a number, never matches.
  return member != value.end() && member->is_string() &&
         member->get_ref<const std::string&>() == expected;
}

}  // namespace

std::optional<std::string> read_lifecycle_tail(const std::filesystem::path& private_state) {
  auto file = open_regular_file(private_state / kLifecycleJournalName);
  if (!file) return std::nullopt;
  const auto size = file_size(*file);
  if (!size) return std::nullopt;
  // For a 100,000-byte journal, start is 34,464; a journal of 65,536 bytes or less is read from
  // offset 0.
  const std::uint64_t start = size.value() > kJournalTailLimit ? size.value() - kJournalTailLimit : 0;
  if (::lseek(file->get(), static_cast<off_t>(start), SEEK_SET) < 0) return std::nullopt;
  auto tail = read_at_most(*file, kJournalTailLimit);
  // The whole tail is checked, so a seek landing inside a multi-byte character makes both queries
  // answer false.
  if (!tail || !is_valid_utf8(tail.value())) return std::nullopt;
  return std::move(tail.value());
}

bool lifecycle_listener_closed(const LaunchOptions& options, std::string_view service_id) {
  const auto tail = read_lifecycle_tail(options.private_state);
  if (!tail) return false;
  for (const std::string_view line : lines_newest_first(*tail)) {
    const auto value = parse_line(line);
    // Only the newest parsed line decides. If it names another service or event the answer is
    // false, even when an older line says listener_closed.
    if (!value) continue;
    return string_member_is(*value, "service_id", service_id) &&
           string_member_is(*value, "event", "listener_closed");
  }
  return false;
}

bool lifecycle_finish_accepted(const LaunchOptions& options, std::string_view service_id) {
  const auto tail = read_lifecycle_tail(options.private_state);
  if (!tail) return false;
  for (const std::string_view line : lines_newest_first(*tail)) {
    const auto value = parse_line(line);
    // Unlike lifecycle_listener_closed, this search looks at every line of this service, so a
    // finish_accepted anywhere in the tail counts.
    if (!value || !string_member_is(*value, "service_id", service_id)) continue;
    if (string_member_is(*value, "event", "finish_accepted")) return true;
  }
  return false;
}

}  // namespace kestrune
