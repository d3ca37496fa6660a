// The tray menu's method calls as a tray host sends them (dbusmenu): GetLayout,
// GetGroupProperties, GetProperty, Event, EventGroup, AboutToShow and
// AboutToShowGroup. The bytes are taken as a serialised GVariant of the
// method's parameter type, in normal form, as GDBus hands over a message's
// body, and read as the menu's handler reads them. A call of its own type is
// always read, with every id, name and event it holds; each reader refuses
// the other methods' parameters.
//
// Input: one byte choosing the method, then the serialised parameters.
#include <glib.h>

#include <array>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "platform/tray_menu_calls.hpp"

namespace {

using namespace platform::detail;

constexpr std::array<const char*, 7> kTypes = {"(iias)", "(aias)", "(is)", "(isvu)",
                                               "(a(isvu))", "(i)", "(ai)"};

// Which readers accept `value`; checks what the matching one read.
std::size_t read_all(GVariant* value) {
  std::size_t accepted = 0;
  if (const auto call = menu_layout_call(value)) {
    ++accepted;
    GVariant* names = g_variant_get_child_value(value, 2);
    fuzz::require(call->names.size() <= g_variant_n_children(names), "GetLayout: names made up");
    fuzz::require(g_variant_n_children(names) == 0 || !call->names.empty(), "GetLayout: names lost");
    g_variant_unref(names);
  }
  if (const auto call = menu_group_properties_call(value)) {
    ++accepted;
    GVariant* ids = g_variant_get_child_value(value, 0);
    fuzz::require(call->ids.size() == g_variant_n_children(ids), "GetGroupProperties: ids lost");
    for (std::size_t i = 0; i < call->ids.size(); ++i) {
      GVariant* id = g_variant_get_child_value(ids, i);
      fuzz::require(call->ids[i] == g_variant_get_int32(id), "GetGroupProperties: an id changed");
      g_variant_unref(id);
    }
    g_variant_unref(ids);
  }
  if (const auto call = menu_property_call(value)) {
    ++accepted;
    const char* name = nullptr;
    g_variant_get(value, "(i&s)", nullptr, &name);
    fuzz::require(call->second == name, "GetProperty: the name changed");
  }
  if (menu_event_call(value)) ++accepted;
  if (const auto call = menu_event_group_call(value)) {
    ++accepted;
    GVariant* events = g_variant_get_child_value(value, 0);
    fuzz::require(call->size() == g_variant_n_children(events), "EventGroup: events lost");
    g_variant_unref(events);
  }
  if (menu_about_to_show_call(value)) ++accepted;
  if (const auto call = menu_about_to_show_group_call(value)) {
    ++accepted;
    GVariant* ids = g_variant_get_child_value(value, 0);
    fuzz::require(call->size() == g_variant_n_children(ids), "AboutToShowGroup: ids lost");
    g_variant_unref(ids);
  }
  return accepted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char* type = kTypes[data[0] % kTypes.size()];
  // A copy of its own, so that GLib may keep it as long as the value lives.
  gpointer bytes = g_memdup2(data + 1, size - 1);
  GVariant* value = g_variant_ref_sink(
      g_variant_new_from_data(G_VARIANT_TYPE(type), bytes, size - 1, FALSE, g_free, bytes));
  // GDBus hands over only values in normal form. Other inputs are skipped
  // rather than brought to normal form: g_variant_get_normal_form of GLib
  // 2.74.6 (Debian 12) keeps about 150 bytes per call, which would fill the
  // memory limit of a long run.
  if (g_variant_is_normal_form(value)) {
    fuzz::require(read_all(value) == 1, "a call not read by exactly its own reader");
  }
  g_variant_unref(value);
  return 0;
}
