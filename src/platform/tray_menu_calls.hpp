// The arguments of the dbusmenu method calls a tray host makes, read out of
// their GVariant parameters. GLib only: the menu's handlers use them, and the
// fuzz build reaches them without a bus. Private to the platform layer.
#pragma once

#include <glib.h>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace platform::detail {

// GetLayout (iias): the line to start from, how deep to go (-1: all the way)
// and the property names wanted (none: all).
struct MenuLayoutCall {
  gint32 parent = 0;
  gint32 depth = 0;
  std::set<std::string> names;
};

// GetGroupProperties (aias): the lines (none: every line) and the property names wanted.
struct MenuGroupPropertiesCall {
  std::vector<gint32> ids;
  std::set<std::string> names;
};

// One menu event: the line and the event's id ("clicked", "hovered", ...).
using MenuEventCall = std::pair<gint32, std::string>;

// Each returns none when the parameters are not of the method's type.
std::optional<MenuLayoutCall> menu_layout_call(GVariant* parameters);
std::optional<MenuGroupPropertiesCall> menu_group_properties_call(GVariant* parameters);
// GetProperty (is): the line and the property's name.
std::optional<std::pair<gint32, std::string>> menu_property_call(GVariant* parameters);
// Event (isvu): the line and the event; the data and time stamp are not used.
std::optional<MenuEventCall> menu_event_call(GVariant* parameters);
// EventGroup (a(isvu)): the events in their order.
std::optional<std::vector<MenuEventCall>> menu_event_group_call(GVariant* parameters);
// AboutToShow (i): the line.
std::optional<gint32> menu_about_to_show_call(GVariant* parameters);
// AboutToShowGroup (ai): the lines.
std::optional<std::vector<gint32>> menu_about_to_show_group_call(GVariant* parameters);

}  // namespace platform::detail
