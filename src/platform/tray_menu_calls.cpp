#include "platform/tray_menu_calls.hpp"

namespace platform::detail {

namespace {

// GDBus checks arguments against the interface description before a call
// reaches the menu's handler; the types are checked again all the same, since
// a message from the bus must never be read as what it is not.
bool of_type(GVariant* parameters, const char* type) {
  return parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE(type));
}

std::set<std::string> string_set(GVariant* strings) {
  std::set<std::string> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, strings);
  const char* name = nullptr;
  while (g_variant_iter_next(&iter, "&s", &name)) out.insert(name);
  return out;
}

std::vector<gint32> int_list(GVariant* ints) {
  gsize count = 0;
  const auto* raw = static_cast<const gint32*>(g_variant_get_fixed_array(ints, &count, sizeof(gint32)));
  return count == 0 ? std::vector<gint32>{} : std::vector<gint32>(raw, raw + count);
}

}  // namespace

std::optional<MenuLayoutCall> menu_layout_call(GVariant* parameters) {
  if (!of_type(parameters, "(iias)")) return std::nullopt;
  MenuLayoutCall call;
  GVariant* names = nullptr;
  g_variant_get(parameters, "(ii@as)", &call.parent, &call.depth, &names);
  call.names = string_set(names);
  g_variant_unref(names);
  return call;
}

std::optional<MenuGroupPropertiesCall> menu_group_properties_call(GVariant* parameters) {
  if (!of_type(parameters, "(aias)")) return std::nullopt;
  MenuGroupPropertiesCall call;
  GVariant* ids = nullptr;
  GVariant* names = nullptr;
  g_variant_get(parameters, "(@ai@as)", &ids, &names);
  call.names = string_set(names);
  g_variant_unref(names);
  call.ids = int_list(ids);
  g_variant_unref(ids);
  return call;
}

std::optional<std::pair<gint32, std::string>> menu_property_call(GVariant* parameters) {
  if (!of_type(parameters, "(is)")) return std::nullopt;
  gint32 number = 0;
  const char* property = nullptr;
  g_variant_get(parameters, "(i&s)", &number, &property);
  return std::pair<gint32, std::string>(number, property);
}

std::optional<MenuEventCall> menu_event_call(GVariant* parameters) {
  if (!of_type(parameters, "(isvu)")) return std::nullopt;
  gint32 number = 0;
  const char* event = nullptr;
  g_variant_get(parameters, "(i&svu)", &number, &event, nullptr, nullptr);
  return MenuEventCall(number, event);
}

std::optional<std::vector<MenuEventCall>> menu_event_group_call(GVariant* parameters) {
  if (!of_type(parameters, "(a(isvu))")) return std::nullopt;
  std::vector<MenuEventCall> events;
  GVariantIter* iter = nullptr;
  g_variant_get(parameters, "(a(isvu))", &iter);
  gint32 number = 0;
  const char* event = nullptr;
  GVariant* event_data = nullptr;
  guint32 timestamp = 0;
  while (g_variant_iter_next(iter, "(i&svu)", &number, &event, &event_data, &timestamp)) {
    events.emplace_back(number, event);
    g_variant_unref(event_data);
  }
  g_variant_iter_free(iter);
  return events;
}

std::optional<gint32> menu_about_to_show_call(GVariant* parameters) {
  if (!of_type(parameters, "(i)")) return std::nullopt;
  gint32 number = 0;
  g_variant_get(parameters, "(i)", &number);
  return number;
}

std::optional<std::vector<gint32>> menu_about_to_show_group_call(GVariant* parameters) {
  if (!of_type(parameters, "(ai)")) return std::nullopt;
  GVariant* ids = nullptr;
  g_variant_get(parameters, "(@ai)", &ids);
  auto numbers = int_list(ids);
  g_variant_unref(ids);
  return numbers;
}

}  // namespace platform::detail
