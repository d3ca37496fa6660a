/*
 * Reads the JSON records the shell receives (ready file, anchor, status, build identity and upload
 * reply) into typed structs, and refuses anything out of shape. Each reader parses with
 * read_strict_json, then opens its members through Fields. Fields takes either an object, refusing
 * a listed name given twice, or an array whose positions follow the name list. Members are then
 * read by index as a string, an unsigned 32-bit number or an optional value. A wrong type, a
 * missing required member or a bad nested value makes the whole record nothing.
 */
#include "connection/service_records.hpp"

#include <initializer_list>
#include <limits>
#include <utility>
#include <vector>

#include "connection/json_reader.hpp"

namespace kestrune {

namespace {

using nlohmann::json;

// The members of one record, given as an object or as an array in field order.
class Fields {
 public:
  // Nothing when the value is neither an object that gives none of `names`
  // twice nor an array of `required` to names.size() values.
  static std::optional<Fields> open(const StrictJson& parsed, const json& value,
                                    std::initializer_list<std::string_view> names,
                                    std::size_t required) {
    Fields fields;
    // For an object, `required` is not used: a missing member is stored as null and the reader
    // refuses it when it needs it.
    if (value.is_object()) {
      for (const std::string_view name : names) {
        // Only the listed names are checked for repeats, using the parser's record of duplicates,
        // since the parsed object keeps just one value per name.
        if (parsed.has_duplicate(value, std::string(name))) return std::nullopt;
        const auto found = value.find(std::string(name));
        fields.members_.push_back(found == value.end() ? nullptr : &*found);
      }
    } else if (value.is_array()) {
      // E.g. the build identity lists four names with three required, so arrays of three or four
      // values are accepted and a missing fourth reads as absent.
      if (value.size() < required || value.size() > names.size()) return std::nullopt;
      for (std::size_t i = 0; i < names.size(); ++i) {
        fields.members_.push_back(i < value.size() ? &value[i] : nullptr);
      }
    } else {
      return std::nullopt;
    }
    return fields;
  }

  const json* at(std::size_t index) const { return members_[index]; }

  std::optional<std::string> string(std::size_t index) const {
    const json* member = at(index);
    if (member == nullptr || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
  }

  std::optional<std::uint32_t> u32(std::size_t index) const {
    const json* member = at(index);
    // Negative and fractional numbers fail this test, so they are refused.
    if (member == nullptr || !member->is_number_unsigned()) return std::nullopt;
    const auto number = member->get<std::uint64_t>();
    // Values above 4294967295 are refused rather than truncated.
    if (number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(number);
  }

  // An optional member: absent and null both read as absent.
  bool absent(std::size_t index) const { return at(index) == nullptr || at(index)->is_null(); }

 private:
  // Pointers into the parsed value, one per listed name; a Fields must not outlive the JSON it was
  // opened on.
  std::vector<const json*> members_;
};

std::optional<BuildCapabilities> read_build_capabilities(const StrictJson& parsed,
                                                         const json& value) {
  const auto fields = Fields::open(parsed, value, {"desktop_cors"}, 0);
  if (!fields) return std::nullopt;
  BuildCapabilities capabilities;
  // An absent or null member leaves the default of desktop_cors.
  if (!fields->absent(0)) {
    if (!fields->at(0)->is_boolean()) return std::nullopt;
    capabilities.desktop_cors = fields->at(0)->get<bool>();
  }
  return capabilities;
}

// A control character of Unicode (U+0000 to U+001F, U+007F to U+009F) in text
// that the JSON reader has already checked to be UTF-8.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // C0 controls and DEL are single bytes in UTF-8.
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      // U+0080 to U+009F are encoded as C2 80 to C2 9F, so the two-byte check finds the C1
      // controls.
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<LifecyclePhase> parse_lifecycle_phase(std::string_view text) {
  static constexpr std::pair<std::string_view, LifecyclePhase> kPhases[] = {
      {"running", LifecyclePhase::running},
      {"exiting", LifecyclePhase::exiting},
      {"stopping", LifecyclePhase::stopping},
      {"ready_to_exit", LifecyclePhase::ready_to_exit},
      {"needs_attention", LifecyclePhase::needs_attention},
  };
  for (const auto& [name, phase] : kPhases) {
    // The match is exact and case-sensitive; e.g. "Running" gives nothing.
    if (name == text) return phase;
  }
  return std::nullopt;
}

std::optional<ReadyRecord> read_ready_record(std::string_view bytes) {
  const auto parsed = read_strict_json(bytes);
  if (!parsed) return std::nullopt;
  const auto fields =
      Fields::open(*parsed, parsed->value, {"url", "service_id", "project_id", "workspace"}, 4);
  if (!fields) return std::nullopt;
  auto url = fields->string(0);
  auto service_id = fields->string(1);
  auto project_id = fields->string(2);
  auto workspace = fields->string(3);
  if (!url || !service_id || !project_id || !workspace) return std::nullopt;
  return ReadyRecord{std::move(*url), std::move(*service_id), std::move(*project_id),
                     std::move(*workspace)};
}

std::optional<AnchorRecord> read_anchor_record(std::string_view bytes) {
  const auto parsed = read_strict_json(bytes);
  if (!parsed) return std::nullopt;
  const auto fields = Fields::open(
      *parsed, parsed->value,
      {"schema_version", "service_id", "project_id", "workspace", "ready_file"}, 5);
  if (!fields) return std::nullopt;
  // The schema version must be an unsigned number that fits in 32 bits.
  const auto schema_version = fields->u32(0);
  auto service_id = fields->string(1);
  auto project_id = fields->string(2);
  auto workspace = fields->string(3);
  auto ready_file = fields->string(4);
  if (!schema_version || !service_id || !project_id || !workspace || !ready_file) {
    return std::nullopt;
  }
  return AnchorRecord{*schema_version, std::move(*service_id), std::move(*project_id),
                      std::move(*workspace), std::move(*ready_file)};
}

std::optional<Status> read_service_status(std::string_view body) {
  const auto parsed = read_strict_json(body);
  if (!parsed) return std::nullopt;
  const auto fields = Fields::open(
      *parsed, parsed->value,
      {"service_id", "project_id", "workspace", "version", "phase", "projects", "shutdown"}, 7);
  if (!fields) return std::nullopt;
  Status status;
  std::string* texts[] = {&status.service_id, &status.project_id, &status.workspace,
                          &status.version, &status.phase};
  // The first five names are all required strings, read in list order into the matching members of
  // status.
  for (std::size_t i = 0; i < 5; ++i) {
    auto text = fields->string(i);
    if (!text) return std::nullopt;
    *texts[i] = std::move(*text);
  }
  const json* projects = fields->at(5);
  // projects is required and must be an array; it is copied whole and its entries are not checked
  // here.
  if (projects == nullptr || !projects->is_array()) return std::nullopt;
  status.projects = *projects;
  // A null shutdown counts as absent and leaves the default; any other value is copied as it is,
  // whatever its type.
  if (!fields->absent(6)) status.shutdown = *fields->at(6);
  return status;
}

std::optional<BuildIdentity> read_build_identity(std::string_view body) {
  const auto parsed = read_strict_json(body);
  if (!parsed) return std::nullopt;
  const auto fields =
      Fields::open(*parsed, parsed->value,
                   {"service_id", "schema_version", "backend_version", "capabilities"}, 3);
  if (!fields) return std::nullopt;
  auto service_id = fields->string(0);
  const auto schema_version = fields->u32(1);
  auto backend_version = fields->string(2);
  if (!service_id || !schema_version || !backend_version) return std::nullopt;
  BuildIdentity identity{std::move(*service_id), *schema_version, std::move(*backend_version),
                         std::nullopt};
  if (!fields->absent(3)) {
    // Capabilities that are present must read; a bad one fails the whole identity rather than
    // being dropped.
    identity.capabilities = read_build_capabilities(*parsed, *fields->at(3));
    if (!identity.capabilities) return std::nullopt;
  }
  return identity;
}

std::optional<UploadReply> read_upload_reply(std::string_view body) {
  const auto parsed = read_strict_json(body);
  if (!parsed) return std::nullopt;
  const auto fields = Fields::open(*parsed, parsed->value, {"path"}, 1);
  if (!fields) return std::nullopt;
  auto path = fields->string(0);
  // The path is handed on as the stored file's path: a NUL would cut it short
  // wherever it is used as a C string, and a line break would split it.
  if (!path || has_control_character(*path)) return std::nullopt;
  return UploadReply{std::move(*path)};
}

}  // namespace kestrune
