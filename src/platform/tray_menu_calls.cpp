#include "platform/tray_menu_calls.hpp"

#include <algorithm>

namespace platform::detail {

namespace {

// GDBus checks arguments against the interface description before a call
// reaches the menu's handler; the types are checked again all the same, since
// a message from the bus must never be read as what it is not.
bool of_type(GVariant* parameters, const char* type) {
  return parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE(type));
}

template <class T>
MenuCallRead<T> wrong_type() {
  return {};
}
template <class T>
MenuCallRead<T> too_long() {
  MenuCallRead<T> read;
  read.too_long = true;
  return read;
}

// Counting the children of a serialised array looks only at its framing, so
// a list is measured before a single element is read.
bool longer_than(GVariant* list, std::size_t limit) { return g_variant_n_children(list) > limit; }

std::set<std::string> string_set(GVariant* strings) {
  std::set<std::string> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, strings);
  const char* name = nullptr;
  while (g_variant_iter_next(&iter, "&s", &name)) out.insert(name);
  return out;
}

// The ids in the order first named, each once. The lists are short by now
// (the limit was checked), so a linear search is the cheapest.
std::vector<gint32> distinct_ints(GVariant* ints) {
  gsize count = 0;
  const auto* raw = static_cast<const gint32*>(g_variant_get_fixed_array(ints, &count, sizeof(gint32)));
  std::vector<gint32> out;
  out.reserve(count);
  for (gsize i = 0; i < count; ++i) {
    if (std::find(out.begin(), out.end(), raw[i]) == out.end()) out.push_back(raw[i]);
  }
  return out;
}

}  // namespace

MenuCallRead<MenuLayoutCall> menu_layout_call(GVariant* parameters, const MenuCallLimits& limits) {
  if (!of_type(parameters, "(iias)")) return wrong_type<MenuLayoutCall>();
  MenuLayoutCall call;
  GVariant* names = nullptr;
  g_variant_get(parameters, "(ii@as)", &call.parent, &call.depth, &names);
  const bool fits = !longer_than(names, limits.names);
  if (fits) call.names = string_set(names);
  g_variant_unref(names);
  if (!fits) return too_long<MenuLayoutCall>();
  return {std::move(call)};
}

MenuCallRead<MenuGroupPropertiesCall> menu_group_properties_call(GVariant* parameters,
                                                                 const MenuCallLimits& limits) {
  if (!of_type(parameters, "(aias)")) return wrong_type<MenuGroupPropertiesCall>();
  MenuGroupPropertiesCall call;
  GVariant* ids = nullptr;
  GVariant* names = nullptr;
  g_variant_get(parameters, "(@ai@as)", &ids, &names);
  const bool fits = !longer_than(ids, limits.ids) && !longer_than(names, limits.names);
  if (fits) {
    call.ids = distinct_ints(ids);
    call.names = string_set(names);
  }
  g_variant_unref(names);
  g_variant_unref(ids);
  if (!fits) return too_long<MenuGroupPropertiesCall>();
  return {std::move(call)};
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

MenuCallRead<std::vector<MenuEventCall>> menu_event_group_call(GVariant* parameters,
                                                               const MenuCallLimits& limits) {
  using Events = std::vector<MenuEventCall>;
  if (!of_type(parameters, "(a(isvu))")) return wrong_type<Events>();
  GVariant* list = g_variant_get_child_value(parameters, 0);
  if (longer_than(list, limits.events)) {
    g_variant_unref(list);
    return too_long<Events>();
  }
  Events events;
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  gint32 number = 0;
  const char* event = nullptr;
  GVariant* event_data = nullptr;
  guint32 timestamp = 0;
  while (g_variant_iter_next(&iter, "(i&svu)", &number, &event, &event_data, &timestamp)) {
    MenuEventCall read(number, event);
    // A host sends one event a line; a second click in the same call would
    // only undo the first one's toggle.
    if (std::find(events.begin(), events.end(), read) == events.end()) events.push_back(std::move(read));
    g_variant_unref(event_data);
  }
  g_variant_unref(list);
  return {std::move(events)};
}

std::optional<gint32> menu_about_to_show_call(GVariant* parameters) {
  if (!of_type(parameters, "(i)")) return std::nullopt;
  gint32 number = 0;
  g_variant_get(parameters, "(i)", &number);
  return number;
}

MenuCallRead<std::vector<gint32>> menu_about_to_show_group_call(GVariant* parameters,
                                                                const MenuCallLimits& limits) {
  if (!of_type(parameters, "(ai)")) return wrong_type<std::vector<gint32>>();
  GVariant* ids = nullptr;
  g_variant_get(parameters, "(@ai)", &ids);
  if (longer_than(ids, limits.ids)) {
    g_variant_unref(ids);
    return too_long<std::vector<gint32>>();
  }
  auto numbers = distinct_ints(ids);
  g_variant_unref(ids);
  return {std::move(numbers)};
}

}  // namespace platform::detail
