#include "close_preference/state_json.hpp"

#include <string>
#include <utility>
#include <vector>

#include "connection/files.hpp"

namespace kestrune {

namespace {

using Json = nlohmann::ordered_json;

// Builds the value from the parser's events. Members are appended to the
// object's storage directly, so that a repeated name stays visible instead of
// replacing the earlier one. Only open containers are pointed to, and nothing
// is added to a parent while its child is open, so the pointers stay valid.
class KeepingBuilder final : public nlohmann::json_sax<Json> {
 public:
  explicit KeepingBuilder(Json& out) : out_(out) {}

  bool null() override { return add(Json(nullptr)); }
  bool boolean(bool value) override { return add(Json(value)); }
  bool number_integer(number_integer_t value) override { return add(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return add(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return add(Json(value)); }
  bool string(string_t& value) override { return add(Json(std::move(value))); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(Json::value_t::object); }
  bool start_array(std::size_t) override { return open(Json::value_t::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  Json* put(Json&& value) {
    if (open_.empty()) {
      out_ = std::move(value);
      return &out_;
    }
    Json& container = *open_.back();
    if (container.is_array()) {
      auto& elements = container.get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    auto& members = static_cast<Json::object_t::Container&>(container.get_ref<Json::object_t&>());
    members.emplace_back(std::move(key_), std::move(value));
    return &members.back().second;
  }

  bool add(Json&& value) {
    put(std::move(value));
    return true;
  }

  bool open(Json::value_t type) {
    if (open_.size() >= kStateJsonDepthLimit) return false;
    open_.push_back(put(Json(type)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  Json& out_;
  std::vector<Json*> open_;
  std::string key_;
};

}  // namespace

std::optional<nlohmann::ordered_json> read_state_json(std::string_view text) {
  // The library would skip a byte-order mark; no JSON text starts with one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  Json value;
  KeepingBuilder builder(value);
  if (!Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true)) {
    return std::nullopt;
  }
  return value;
}

bool has_repeated_member(const nlohmann::ordered_json& object, std::string_view name) {
  if (!object.is_object()) return false;
  int seen = 0;
  for (const auto& member : object.get_ref<const Json::object_t&>()) {
    if (member.first == name && ++seen > 1) return true;
  }
  return false;
}

std::optional<std::string> read_small_state_file(const std::filesystem::path& path) {
  auto fd = open_regular_file(path);
  if (!fd) return std::nullopt;
  auto size = file_size(fd.value());
  if (!size || size.value() > kSmallStateFileLimit) return std::nullopt;
  auto bytes = read_at_most(fd.value(), kSmallStateFileLimit + 1);
  if (!bytes || bytes.value().size() > kSmallStateFileLimit) return std::nullopt;
  return std::move(bytes.value());
}

}  // namespace kestrune
