// The arguments of the dbusmenu method calls a tray host makes, read out of
// their GVariant parameters. GLib only: the menu's handlers use them, and the
// fuzz build reaches them without a bus. Private to the platform layer.
//
// Any process on the session bus may call the menu, and its handlers run on
// the GUI thread: a call carrying more ids, events or property names than a
// menu could need is refused before anything is copied out of it, and ids
// that repeat are read once.
#pragma once

#include <glib.h>

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace platform::detail {

// How much one call may carry. `ids` and `events` are a few times the
// number of lines a host could name (the root and each line), `names` a few
// times the dozen properties dbusmenu defines.
struct MenuCallLimits {
  std::size_t ids = 0;
  std::size_t events = 0;
  std::size_t names = 64;
};
// The limits for a menu of `lines` lines.
inline MenuCallLimits menu_call_limits(std::size_t lines) {
  const std::size_t nodes = lines + 1;  // and the root
  return MenuCallLimits{4 * nodes, 4 * nodes, 64};
}

// A call as read: the arguments, or why it was refused.
template <class T>
struct MenuCallRead {
  std::optional<T> call;  // none when refused
  bool too_long = false;  // refused for carrying more than the limits allow;
                          // otherwise a refusal means the wrong type

  explicit operator bool() const { return call.has_value(); }
  const T& operator*() const { return *call; }
  T& operator*() { return *call; }
  const T* operator->() const { return &*call; }
  T* operator->() { return &*call; }
};

// GetLayout (iias): the line to start from, how deep to go (-1: all the way)
// and the property names wanted (none: all).
struct MenuLayoutCall {
  gint32 parent = 0;
  gint32 depth = 0;
  std::set<std::string> names;
};

// GetGroupProperties (aias): the lines, each once, in the order first named
// (none: every line), and the property names wanted.
struct MenuGroupPropertiesCall {
  std::vector<gint32> ids;
  std::set<std::string> names;
};

// One menu event: the line and the event's id ("clicked", "hovered", ...).
using MenuEventCall = std::pair<gint32, std::string>;

// Each refuses parameters that are not of the method's type, and lists
// longer than `limits` allow.
MenuCallRead<MenuLayoutCall> menu_layout_call(GVariant* parameters, const MenuCallLimits& limits);
MenuCallRead<MenuGroupPropertiesCall> menu_group_properties_call(GVariant* parameters,
                                                                 const MenuCallLimits& limits);
// GetProperty (is): the line and the property's name.
std::optional<std::pair<gint32, std::string>> menu_property_call(GVariant* parameters);
// Event (isvu): the line and the event; the data and time stamp are not used.
std::optional<MenuEventCall> menu_event_call(GVariant* parameters);
// EventGroup (a(isvu)): the events in their order, an event repeated for the
// same line read once.
MenuCallRead<std::vector<MenuEventCall>> menu_event_group_call(GVariant* parameters,
                                                               const MenuCallLimits& limits);
// AboutToShow (i): the line.
std::optional<gint32> menu_about_to_show_call(GVariant* parameters);
// AboutToShowGroup (ai): the lines, each once, in the order first named.
MenuCallRead<std::vector<gint32>> menu_about_to_show_group_call(GVariant* parameters,
                                                                const MenuCallLimits& limits);

}  // namespace platform::detail
