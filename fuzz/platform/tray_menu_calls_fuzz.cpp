// The tray menu's method calls as a tray host sends them (dbusmenu): GetLayout,
// GetGroupProperties, GetProperty, Event, EventGroup, AboutToShow and
// AboutToShowGroup. The bytes are taken as a serialised GVariant of the
// method's parameter type, in normal form, as GDBus hands over a message's
// body, and read as the menu's handler reads them. A call of its own type is
// read, with every id, name and event it holds (repeats once), when its lists
// fit the menu's limits, and refused as too long otherwise; each reader
// refuses the other methods' parameters.
//
// Input: one byte choosing the method, then the serialised parameters.
#include <glib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/tray_menu_calls.hpp"

namespace {

using namespace platform::detail;

constexpr std::array<const char*, 7> kTypes = {"(iias)", "(aias)", "(is)", "(isvu)",
                                               "(a(isvu))", "(i)", "(ai)"};

// The limits of the program's eight-line menu.
const MenuCallLimits kLimits = menu_call_limits(8);

std::size_t children(GVariant* value, std::size_t index) {
  GVariant* child = g_variant_get_child_value(value, index);
  const std::size_t count = g_variant_n_children(child);
  g_variant_unref(child);
  return count;
}

// A list that does not fit is refused as too long, without being read; one
// that fits is read.
template <class Read>
bool check_limit(const Read& read, bool fits, const char* what) {
  fuzz::require(read.too_long == !fits, what);
  fuzz::require(!read.too_long || !read, what);
  return fits;
}

// Which readers accept `value`; checks what the matching one read.
std::size_t read_all(GVariant* value) {
  std::size_t accepted = 0;
  if (const auto call = menu_layout_call(value, kLimits); call || call.too_long) {
    ++accepted;
    const std::size_t names = children(value, 2);
    if (check_limit(call, names <= kLimits.names, "GetLayout: the name limit")) {
      fuzz::require(call->names.size() <= names, "GetLayout: names made up");
      fuzz::require(names == 0 || !call->names.empty(), "GetLayout: names lost");
    }
  }
  if (const auto call = menu_group_properties_call(value, kLimits); call || call.too_long) {
    ++accepted;
    const bool fits = children(value, 0) <= kLimits.ids && children(value, 1) <= kLimits.names;
    if (check_limit(call, fits, "GetGroupProperties: the limits")) {
      // Every id named, each once, in the order first named.
      GVariant* ids = g_variant_get_child_value(value, 0);
      std::vector<gint32> expected;
      for (std::size_t i = 0; i < g_variant_n_children(ids); ++i) {
        GVariant* id = g_variant_get_child_value(ids, i);
        const gint32 number = g_variant_get_int32(id);
        g_variant_unref(id);
        if (std::find(expected.begin(), expected.end(), number) == expected.end()) {
          expected.push_back(number);
        }
      }
      g_variant_unref(ids);
      fuzz::require(call->ids == expected, "GetGroupProperties: ids lost, changed or repeated");
    }
  }
  if (const auto call = menu_property_call(value)) {
    ++accepted;
    const char* name = nullptr;
    g_variant_get(value, "(i&s)", nullptr, &name);
    fuzz::require(call->second == name, "GetProperty: the name changed");
  }
  if (menu_event_call(value)) ++accepted;
  if (const auto call = menu_event_group_call(value, kLimits); call || call.too_long) {
    ++accepted;
    const std::size_t events = children(value, 0);
    if (check_limit(call, events <= kLimits.events, "EventGroup: the event limit")) {
      fuzz::require(call->size() <= events && (events == 0 || !call->empty()),
                    "EventGroup: events lost");
    }
  }
  if (menu_about_to_show_call(value)) ++accepted;
  if (const auto call = menu_about_to_show_group_call(value, kLimits); call || call.too_long) {
    ++accepted;
    const std::size_t ids = children(value, 0);
    if (check_limit(call, ids <= kLimits.ids, "AboutToShowGroup: the id limit")) {
      fuzz::require(call->size() <= ids && (ids == 0 || !call->empty()), "AboutToShowGroup: ids lost");
    }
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
