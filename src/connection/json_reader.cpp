#include "connection/json_reader.hpp"

#include <exception>
#include <vector>

namespace kestrune {

namespace {

using nlohmann::json;

// Builds the value from the parser's events, one step per event: each
// container is reached through the stack of open containers, so nothing is
// copied or walked again per level, and a container past the depth limit
// stops the parser at once.
class StrictBuilder final : public nlohmann::json_sax<json> {
 public:
  StrictBuilder(StrictJson& out, std::size_t depth_limit)
      : out_(out), depth_limit_(depth_limit) {}

  bool null() override { return add(json(nullptr)); }
  bool boolean(bool value) override { return add(json(value)); }
  bool number_integer(number_integer_t value) override { return add(json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return add(json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return add(json(value)); }
  bool string(string_t& value) override { return add(json(std::move(value))); }
  // JSON text never holds binary values.
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(json::value_t::object); }
  bool start_array(std::size_t) override { return open(json::value_t::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    auto& members = open_.back()->get_ref<json::object_t&>();
    const auto [member, inserted] = members.try_emplace(name);
    // The later of two equal names wins, as with the library's own reader.
    if (!inserted) out_.duplicated.emplace(&members, name);
    member_slot_ = &member->second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const json::exception&) override {
    return false;
  }

 private:
  // Places a value where the parser stands: the top level, the end of the open
  // array, or the member whose name came last.
  json* put(json&& value) {
    if (open_.empty()) {
      out_.value = std::move(value);
      return &out_.value;
    }
    json& container = *open_.back();
    if (container.is_array()) {
      auto& elements = container.get_ref<json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *member_slot_ = std::move(value);
    return member_slot_;
  }

  bool add(json&& value) {
    put(std::move(value));
    return true;
  }

  // An open container is the last element of its parent array (or a map
  // member, which never moves), and nothing is added to that parent while it
  // stays open, so the pointers on the stack stay valid.
  bool open(json::value_t type) {
    if (open_.size() >= depth_limit_) return false;
    open_.push_back(put(json(type)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  StrictJson& out_;
  std::size_t depth_limit_;
  std::vector<json*> open_;
  json* member_slot_ = nullptr;
};

}  // namespace

bool StrictJson::has_duplicate(const nlohmann::json& object, const std::string& name) const {
  if (!object.is_object()) return false;
  return duplicated.count({object.get_ptr<const json::object_t*>(), name}) != 0;
}

std::optional<StrictJson> read_strict_json(std::string_view text, std::size_t depth_limit) {
  // The JSON library skips a leading byte-order mark; a record is one JSON
  // value with nothing but white space around it, so a mark refuses it.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  StrictJson parsed;
  StrictBuilder builder(parsed, depth_limit);
  try {
    if (!json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                         /*strict=*/true)) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return parsed;
}

}  // namespace kestrune
