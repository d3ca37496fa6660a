#include "connection/service_records.hpp"

#include <initializer_list>
#include <limits>
#include <set>
#include <utility>
#include <vector>

namespace kestrune {

namespace {

using nlohmann::json;

// A parsed value, and every member name given twice, with the JSON-pointer-like
// path of its object ("" for the top level, "/capabilities", "/3"). The JSON
// library keeps only one of two equal names, so duplicates are caught while
// parsing and judged later, only for the names that a record reads: a repeated
// member that the record ignores is ignored with it.
struct ParsedJson {
  json value;
  std::set<std::pair<std::string, std::string>> duplicated;  // (object path, name)
};

struct Frame {
  bool is_object = false;
  std::string path;
  std::set<std::string> keys;
  std::string key;
  std::size_t index = 0;
};

std::optional<ParsedJson> parse_strict(std::string_view text) {
  ParsedJson parsed;
  std::vector<Frame> stack;
  auto child_path = [&stack]() -> std::string {
    if (stack.empty()) return "";
    const Frame& top = stack.back();
    return top.path + "/" + (top.is_object ? top.key : std::to_string(top.index));
  };
  auto advance = [&stack]() {
    if (!stack.empty() && !stack.back().is_object) ++stack.back().index;
  };
  json::parser_callback_t callback = [&](int, json::parse_event_t event, json& value) {
    switch (event) {
      case json::parse_event_t::object_start:
        stack.push_back(Frame{true, child_path(), {}, {}, 0});
        break;
      case json::parse_event_t::array_start:
        stack.push_back(Frame{false, child_path(), {}, {}, 0});
        break;
      case json::parse_event_t::key: {
        Frame& top = stack.back();
        top.key = value.get_ref<const std::string&>();
        if (!top.keys.insert(top.key).second) parsed.duplicated.emplace(top.path, top.key);
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        stack.pop_back();
        advance();
        break;
      case json::parse_event_t::value:
        advance();
        break;
    }
    return true;
  };
  // The JSON library skips a leading byte-order mark; a record is one JSON
  // value with nothing but white space around it, so a mark refuses it.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  try {
    parsed.value = json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (parsed.value.is_discarded()) return std::nullopt;
  return parsed;
}

// The members of one record, given as an object or as an array in field order.
class Fields {
 public:
  // Nothing when the value is neither an object that gives none of `names`
  // twice nor an array of `required` to names.size() values.
  static std::optional<Fields> open(const ParsedJson& parsed, const json& value,
                                    const std::string& path,
                                    std::initializer_list<std::string_view> names,
                                    std::size_t required) {
    Fields fields;
    if (value.is_object()) {
      for (const std::string_view name : names) {
        if (parsed.duplicated.count({path, std::string(name)}) != 0) return std::nullopt;
        const auto found = value.find(std::string(name));
        fields.members_.push_back(found == value.end() ? nullptr : &*found);
      }
    } else if (value.is_array()) {
      if (value.size() < required || value.size() > names.size()) return std::nullopt;
      for (std::size_t i = 0; i < names.size(); ++i) {
        fields.members_.push_back(i < value.size() ? &value[i] : nullptr);
      }
    } else {
      return std::nullopt;
    }
    fields.path_ = path;
    fields.names_.assign(names.begin(), names.end());
    return fields;
  }

  const json* at(std::size_t index) const { return members_[index]; }

  // Path of a nested member, for the duplicate check of a nested record.
  std::string path_of(std::size_t index, bool array_form) const {
    return path_ + "/" + (array_form ? std::to_string(index) : std::string(names_[index]));
  }

  std::optional<std::string> string(std::size_t index) const {
    const json* member = at(index);
    if (member == nullptr || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
  }

  std::optional<std::uint32_t> u32(std::size_t index) const {
    const json* member = at(index);
    if (member == nullptr || !member->is_number_unsigned()) return std::nullopt;
    const auto number = member->get<std::uint64_t>();
    if (number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(number);
  }

  // An optional member: absent and null both read as absent.
  bool absent(std::size_t index) const { return at(index) == nullptr || at(index)->is_null(); }

 private:
  std::vector<const json*> members_;
  std::vector<std::string_view> names_;
  std::string path_;
};

std::optional<BuildCapabilities> read_build_capabilities(const ParsedJson& parsed,
                                                         const json& value,
                                                         const std::string& path) {
  const auto fields = Fields::open(parsed, value, path, {"desktop_cors"}, 0);
  if (!fields) return std::nullopt;
  BuildCapabilities capabilities;
  if (!fields->absent(0)) {
    if (!fields->at(0)->is_boolean()) return std::nullopt;
    capabilities.desktop_cors = fields->at(0)->get<bool>();
  }
  return capabilities;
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
    if (name == text) return phase;
  }
  return std::nullopt;
}

std::optional<ReadyRecord> read_ready_record(std::string_view bytes) {
  const auto parsed = parse_strict(bytes);
  if (!parsed) return std::nullopt;
  const auto fields =
      Fields::open(*parsed, parsed->value, "", {"url", "service_id", "project_id", "workspace"}, 4);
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
  const auto parsed = parse_strict(bytes);
  if (!parsed) return std::nullopt;
  const auto fields = Fields::open(
      *parsed, parsed->value, "",
      {"schema_version", "service_id", "project_id", "workspace", "ready_file"}, 5);
  if (!fields) return std::nullopt;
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
  const auto parsed = parse_strict(body);
  if (!parsed) return std::nullopt;
  const auto fields = Fields::open(
      *parsed, parsed->value, "",
      {"service_id", "project_id", "workspace", "version", "phase", "projects", "shutdown"}, 7);
  if (!fields) return std::nullopt;
  Status status;
  std::string* texts[] = {&status.service_id, &status.project_id, &status.workspace,
                          &status.version, &status.phase};
  for (std::size_t i = 0; i < 5; ++i) {
    auto text = fields->string(i);
    if (!text) return std::nullopt;
    *texts[i] = std::move(*text);
  }
  const json* projects = fields->at(5);
  if (projects == nullptr || !projects->is_array()) return std::nullopt;
  status.projects = *projects;
  if (!fields->absent(6)) status.shutdown = *fields->at(6);
  return status;
}

std::optional<BuildIdentity> read_build_identity(std::string_view body) {
  const auto parsed = parse_strict(body);
  if (!parsed) return std::nullopt;
  const auto fields =
      Fields::open(*parsed, parsed->value, "",
                   {"service_id", "schema_version", "backend_version", "capabilities"}, 3);
  if (!fields) return std::nullopt;
  auto service_id = fields->string(0);
  const auto schema_version = fields->u32(1);
  auto backend_version = fields->string(2);
  if (!service_id || !schema_version || !backend_version) return std::nullopt;
  BuildIdentity identity{std::move(*service_id), *schema_version, std::move(*backend_version),
                         std::nullopt};
  if (!fields->absent(3)) {
    identity.capabilities = read_build_capabilities(
        *parsed, *fields->at(3), fields->path_of(3, parsed->value.is_array()));
    if (!identity.capabilities) return std::nullopt;
  }
  return identity;
}

std::optional<UploadReply> read_upload_reply(std::string_view body) {
  const auto parsed = parse_strict(body);
  if (!parsed) return std::nullopt;
  const auto fields = Fields::open(*parsed, parsed->value, "", {"path"}, 1);
  if (!fields) return std::nullopt;
  auto path = fields->string(0);
  if (!path) return std::nullopt;
  return UploadReply{std::move(*path)};
}

}  // namespace kestrune
