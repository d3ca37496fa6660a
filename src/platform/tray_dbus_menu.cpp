// The tray icon's menu over the dbusmenu protocol: the layout and item
// properties a host reads, the events it sends, and the signals that tell it
// of a change.
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/app_core.hpp"
#include "platform/tray_menu_calls.hpp"
#include "platform/tray_status_notifier.hpp"

namespace platform::detail {

// Introspection description of the menu object: the methods on_menu_call answers, the three
// read-only properties on_menu_property returns, and the two signals announce_line emits.
const char kTrayMenuXml[] = R"XML(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
  </interface>
</node>)XML";

namespace {

// dbusmenu reads "_" as the mark of a mnemonic; the program's texts are
// plain, so every underscore is doubled to show as itself.
std::string menu_label(const std::string& text) {
  // Example: "Save_as" becomes "Save__as"; the reserve covers the plain case and the string grows
  // past it for each underscore.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// Answers the call with the standard INVALID_ARGS error, carrying the given text.
void return_invalid(GDBusMethodInvocation* invocation, const std::string& message) {
  g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                message.c_str());
}

}  // namespace

// Linear search by line number; nullptr when no line has it. Every caller shown holds the mutex
// around it.
const TrayMenuLine* TrayCore::line_locked(gint32 number) const {
  for (const auto& line : lines) {
    if (line.number == number) return &line;
  }
  return nullptr;
}
TrayMenuLine* TrayCore::line_locked(gint32 number) {
  // Reuses the const overload and casts the const away; this is valid because the object reached
  // here is itself non-const.
  return const_cast<TrayMenuLine*>(std::as_const(*this).line_locked(number));
}

// The properties of line `number` (0 the root), only those named when
// `names` is not empty.
GVariant* TrayCore::line_properties_locked(gint32 number,
                                           const std::set<std::string>& names) const {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  // A value that is not wanted is still a fresh floating reference, so it is sunk and released
  // rather than leaked.
  auto add = [&](const char* name, GVariant* value) {
    if (names.empty() || names.count(name)) {
      g_variant_builder_add(&builder, "{sv}", name, value);
    } else {
      g_variant_unref(g_variant_ref_sink(value));
    }
  };
  // The root has no label, only children-display, which marks its children as a submenu.
  if (number == 0) {
    add("children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&builder);
  }
  const TrayMenuLine* line = line_locked(number);
  // An unknown number yields an empty dictionary instead of an error.
  if (!line) return g_variant_builder_end(&builder);
  const TrayMenuEntry& entry = line->entry;
  // A separator carries only its type and visibility, with no label or enabled state.
  if (entry.kind == TrayMenuEntry::Kind::Separator) {
    add("type", g_variant_new_string("separator"));
    add("visible", g_variant_new_boolean(TRUE));
    return g_variant_builder_end(&builder);
  }
  add("label", g_variant_new_string(menu_label(entry.text).c_str()));
  add("enabled", g_variant_new_boolean(entry.enabled));
  add("visible", g_variant_new_boolean(TRUE));
  if (entry.kind == TrayMenuEntry::Kind::Check) {
    add("toggle-type", g_variant_new_string("checkmark"));
    // toggle-state is 1 when checked and 0 when not.
    add("toggle-state", g_variant_new_int32(entry.checked ? 1 : 0));
  }
  return g_variant_builder_end(&builder);
}

// Only the root has children, because the lines form one flat list. A depth of -1 is passed down
// unchanged, and any other depth drops by one. Example: root with depth 1 gives each line with
// depth 0, and each of those returns no children.
GVariant* TrayCore::layout_locked(gint32 number, gint32 depth,
                                  const std::set<std::string>& names) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (number == 0 && depth != 0) {
    for (const auto& line : lines) {
      g_variant_builder_add(&children, "v",
                            layout_locked(line.number, depth < 0 ? -1 : depth - 1, names));
    }
  }
  // The @a{sv} and av arguments take the floating dictionary and end the builder, so no separate
  // unref is needed.
  return g_variant_new("(i@a{sv}av)", number, line_properties_locked(number, names), &children);
}

// Tells the host that one property of a line changed: its value, then a new
// layout revision for hosts that only ever read the whole menu again.
Result<void> TrayCore::announce_line(gint32 number, const char* property, guint32 new_revision) {
  // The dictionary is built under the lock, and both signals are then emitted without holding it.
  GVariant* properties = nullptr;
  {
    std::lock_guard lock(mutex);
    properties = line_properties_locked(number, {property});
  }
  GVariantBuilder updated;
  g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
  g_variant_builder_add(&updated, "(i@a{sv})", number, properties);
  GVariantBuilder removed;
  // No property is removed by this change, so the removed list goes out empty.
  g_variant_builder_init(&removed, G_VARIANT_TYPE("a(ias)"));
  auto told = emit(kTrayMenuPath, kTrayMenuInterface, "ItemsPropertiesUpdated",
                   g_variant_new("(a(ia{sv})a(ias))", &updated, &removed));
  // When the first signal fails, LayoutUpdated is not sent and that error is returned.
  if (!told) return told;
  // Parent 0 tells the host that the whole menu, from the root down, has a new revision.
  return emit(kTrayMenuPath, kTrayMenuInterface, "LayoutUpdated",
              g_variant_new("(ui)", new_revision, gint32{0}));
}

// A menu event from the host (GUI thread). A click on an enabled item is
// delivered; a check item toggles first, as desktop toolkits do, so the
// handler reads the new state.
void TrayCore::menu_event(gint32 number, std::string_view event) {
  // Only clicks matter; "hovered" and any other event ids are dropped.
  if (event != "clicked") return;
  std::string item_id;
  bool toggled = false;
  guint32 new_revision = 0;
  {
    std::lock_guard lock(mutex);
    // Once the core is marked closed, clicks are dropped and no handler is posted.
    if (closed) return;
    TrayMenuLine* line = line_locked(number);
    // Unknown lines, separators and disabled items are ignored without notice.
    if (!line || line->entry.kind == TrayMenuEntry::Kind::Separator || !line->entry.enabled) {
      return;
    }
    if (line->entry.kind == TrayMenuEntry::Kind::Check) {
      line->entry.checked = !line->entry.checked;
      toggled = true;
      // The revision is raised under the same lock as the toggle, so the number announced matches
      // this state. Example: revision 4 becomes 5 and LayoutUpdated carries 5.
      new_revision = ++revision;
    }
    item_id = line->entry.id;
  }
  // The announcement's result is discarded; the click is delivered even when the signals fail.
  if (toggled) (void)announce_line(number, "toggle-state", new_revision);
  // The posted task holds only a weak pointer, so if the core is gone by the time it runs, it does
  // nothing.
  std::weak_ptr<TrayCore> weak = weak_from_this();
  post_to_gui([weak, item_id] {
    auto self = weak.lock();
    if (!self) return;
    // The handler is copied under the lock and called after the lock is released; std::mutex is
    // not recursive, so a handler reaching back into this core would otherwise block forever.
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard lock(self->mutex);
      handler = self->on_menu;
    }
    if (handler) guarded("the tray menu handler", [&] { handler(item_id); });
  });
}

namespace {

void return_too_long(GDBusMethodInvocation* invocation, const MenuCallLimits& limits) {
  // Example: with limits of 16 ids, 16 events and 64 names, the text reads "a menu call may carry
  // at most 16 ids, 16 events and 64 property names".
  const std::string message = "a menu call may carry at most " + std::to_string(limits.ids) +
                              " ids, " + std::to_string(limits.events) + " events and " +
                              std::to_string(limits.names) + " property names";
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.LimitsExceeded",
                                             message.c_str());
}

// GDBus checks arguments against the interface description before a call
// reaches the handler; the readers of tray_menu_calls.hpp check the types
// again all the same, since a message from the bus must never be read as what
// it is not. Any process on the bus may call, and this runs on the GUI thread:
// the readers refuse lists longer than a menu could need before reading
// them, and unknown lines are dropped before any work is done for them.
void on_menu_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto core = core_of(data);
  const std::string_view name = method;
  // When core_of yields no core, every call is answered UnknownObject.
  if (!core) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownObject",
                                               "the tray menu is gone");
    return;
  }
  const MenuCallLimits& limits = core->menu_limits;
  // A call over the limits gets LimitsExceeded; any other refusal is INVALID_ARGS naming the
  // expected signature.
  auto refuse = [&](bool too_long, const char* type) {
    if (too_long) {
      return_too_long(invocation, limits);
    } else {
      return_invalid(invocation, std::string("expected ") + type);
    }
  };
  // The root, 0, is always known; other numbers must match a line. The mutex is taken only for
  // this check.
  auto known = [&](gint32 number) {
    std::lock_guard lock(core->mutex);
    return number == 0 || core->line_locked(number) != nullptr;
  };
  if (name == "GetLayout") {
    const auto call = menu_layout_call(parameters, limits);
    if (!call) return refuse(call.too_long, "(iias)");
    if (!known(call->parent)) {
      return_invalid(invocation, "no menu item " + std::to_string(call->parent));
      return;
    }
    // The lock is held while the reply is built, so the revision and the layout come from one
    // state.
    std::lock_guard lock(core->mutex);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@(ia{sv}av))", core->revision,
                                  core->layout_locked(call->parent, call->depth, call->names)));
    return;
  }
  if (name == "GetGroupProperties") {
    auto call = menu_group_properties_call(parameters, limits);
    if (!call) return refuse(call.too_long, "(aias)");
    std::vector<gint32>& numbers = call->ids;
    const std::set<std::string>& wanted = call->names;
    std::lock_guard lock(core->mutex);
    // An empty list names every line, but not the root.
    if (numbers.empty()) {
      // No ids asks for every line.
      for (const auto& line : core->lines) numbers.push_back(line.number);
    } else {
      // Unknown ids are dropped silently rather than reported; the root stays.
      std::erase_if(numbers,
                    [&](gint32 number) { return number != 0 && !core->line_locked(number); });
    }
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ia{sv})"));
    for (gint32 number : numbers) {
      g_variant_builder_add(&builder, "(i@a{sv})", number,
                            core->line_properties_locked(number, wanted));
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &builder));
    return;
  }
  if (name == "GetProperty") {
    const auto call = menu_property_call(parameters);
    if (!call) return refuse(false, "(is)");
    const auto& [number, property] = *call;
    GVariant* value = nullptr;
    {
      std::lock_guard lock(core->mutex);
      // The dictionary is limited to the one property asked for. A missing line or property leaves
      // value null.
      if (number == 0 || core->line_locked(number)) {
        GVariant* properties = core->line_properties_locked(number, {property});
        // The dictionary is sunk here because g_variant_lookup_value returns its own reference,
        // and the dictionary must still be freed.
        g_variant_ref_sink(properties);
        value = g_variant_lookup_value(properties, property.c_str(), nullptr);
        g_variant_unref(properties);
      }
    }
    if (!value) {
      return_invalid(invocation, "no property " + property + " on menu item " +
                                     std::to_string(number));
      return;
    }
    // g_variant_new_variant takes its own reference, since value is not floating, so value is
    // released after the reply.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@v)", g_variant_new_variant(value)));
    g_variant_unref(value);
    return;
  }
  if (name == "Event") {
    const auto call = menu_event_call(parameters);
    if (!call) return refuse(false, "(isvu)");
    const auto& [number, event_id] = *call;
    if (!known(number)) {
      return_invalid(invocation, "no menu item " + std::to_string(number));
      return;
    }
    // The empty reply goes out before the click is handled, ahead of any toggle signals and the
    // posted handler.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    core->menu_event(number, event_id);
    return;
  }
  if (name == "EventGroup") {
    const auto call = menu_event_group_call(parameters, limits);
    if (!call) return refuse(call.too_long, "(a(isvu))");
    std::vector<gint32> unknown;
    std::vector<MenuEventCall> events;
    for (const auto& [number, event] : *call) {
      if (known(number)) {
        events.emplace_back(number, event);
      } else if (std::find(unknown.begin(), unknown.end(), number) == unknown.end()) {
        unknown.push_back(number);
      }
    }
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    for (gint32 number : unknown) g_variant_builder_add(&errors, "i", number);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    // Events are delivered only after the reply, in the order the host sent them.
    for (const auto& [id, event_id] : events) core->menu_event(id, event_id);
    return;
  }
  if (name == "AboutToShow") {
    if (!menu_about_to_show_call(parameters)) return refuse(false, "(i)");
    // Always answers false, telling the host the menu needs no update before it opens.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    return;
  }
  if (name == "AboutToShowGroup") {
    const auto ids = menu_about_to_show_group_call(parameters, limits);
    if (!ids) return refuse(ids.too_long, "(ai)");
    GVariantBuilder updates;
    g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    // The updates list stays empty, and errors lists each unknown id once, since the reader
    // dropped repeats.
    for (gint32 number : *ids) {
      if (!known(number)) g_variant_builder_add(&errors, "i", number);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", &updates, &errors));
    return;
  }
  // Any other method name gets UnknownMethod.
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                             "no such method");
}

// The three properties are constants; any other name fails with INVALID_ARGS.
GVariant* on_menu_property(GDBusConnection*, const char*, const char*, const char*,
                           const char* property, GError** error, gpointer) {
  const std::string_view name = property;
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") return g_variant_new_string("ltr");
  if (name == "Status") return g_variant_new_string("normal");
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s", property);
  return nullptr;
}

}  // namespace

// No set-property handler is given, since all three properties are read-only; the trailing braces
// fill the vtable's padding.
const GDBusInterfaceVTable kTrayMenuVTable = {on_menu_call, on_menu_property, nullptr, {}};

}  // namespace platform::detail
