// The tray icon as a status-notifier item on the session bus, with its menu
// (tray_dbus_menu.cpp), so that the desktop's tray host draws both. The item
// lives on a bus connection of its own: when the tray is dropped the
// connection closes, and with it the item's name, which is how a watcher
// learns that the item is gone.
#include "platform/tray_status_notifier.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/app.hpp"
#include "platform/app_core.hpp"
#include "platform/session_bus.hpp"
#include "platform/tray.hpp"

namespace platform::detail {

namespace {

constexpr char kBusName[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";
constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kWatcherInterface[] = "org.kde.StatusNotifierWatcher";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kItemPath[] = "/StatusNotifierItem";
// How long one call to the bus or the watcher may take.
constexpr int kCallLimitMs = 500;

constexpr char kItemXml[] = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

// Connects to the session bus the environment names, giving up after the
// session bus helper's limit. Never starts a bus.
Result<GObjectPtr<GDBusConnection>> connect_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return fail("no session bus: DBUS_SESSION_BUS_ADDRESS is not set");
  return connect_bus_bounded(address);
}

// A blocking call with the tray's time limit; the reply or the message.
Result<GVariant*> call_bounded(GDBusConnection* bus, const char* destination, const char* path,
                               const char* interface, const char* method, GVariant* parameters,
                               const char* reply_type) {
  GError* raw_error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, destination, path, interface, method, parameters, G_VARIANT_TYPE(reply_type),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallLimitMs, nullptr, &raw_error);
  std::unique_ptr<GError, GErrorDeleter> error(raw_error);
  if (!reply) return fail(message_of(error.get()));
  return reply;
}

// A host reads the icon as ARGB32 in network byte order; the program's
// images are RGBA. Straight alpha both.
std::vector<std::uint8_t> argb_of(const RgbaImage& image) {
  std::vector<std::uint8_t> out(image.rgba.size());
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    out[i] = image.rgba[i + 3];
    out[i + 1] = image.rgba[i];
    out[i + 2] = image.rgba[i + 1];
    out[i + 3] = image.rgba[i + 2];
  }
  return out;
}

Result<void> check_image(const RgbaImage& image) {
  constexpr std::uint32_t kLargest = 1024;  // far beyond any tray; keeps the sizes in an int
  if (image.width == 0 || image.height == 0 || image.width > kLargest || image.height > kLargest) {
    return fail("the tray image must be between 1 and 1024 pixels wide and high");
  }
  if (image.rgba.size() != std::size_t{image.width} * image.height * 4) {
    return fail("the tray image must hold width x height x 4 bytes");
  }
  return success();
}

}  // namespace

std::string message_of(const GError* error) { return error ? error->message : "unknown error"; }

void TrayCore::close() {
  std::function<void(const std::string&)> menu_handler;
  std::function<void(const TrayIconEvent&)> icon_handler;
  GObjectPtr<GDBusConnection> connection;
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    closed = true;
    menu_handler = std::move(on_menu);
    icon_handler = std::move(on_icon);
    connection = std::move(bus);
  }
  registered = false;
  if (connection) {
    GDBusConnection* c = connection.get();
    if (owner_subscription) g_dbus_connection_signal_unsubscribe(c, owner_subscription);
    if (watcher_subscription) g_dbus_connection_signal_unsubscribe(c, watcher_subscription);
    if (item_registration) g_dbus_connection_unregister_object(c, item_registration);
    if (menu_registration) g_dbus_connection_unregister_object(c, menu_registration);
    if (!bus_name.empty()) {
      g_dbus_connection_call(c, kBusName, kBusPath, kBusName, "ReleaseName",
                             g_variant_new("(s)", bus_name.c_str()), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, nullptr, nullptr);
    }
    // Closing also frees the name should the release not get through.
    g_dbus_connection_close(c, nullptr, nullptr, nullptr);
  }
  if (item_info) g_dbus_node_info_unref(item_info);
  if (menu_info) g_dbus_node_info_unref(menu_info);
  item_info = nullptr;
  menu_info = nullptr;
}

Result<void> TrayCore::emit(const char* path, const char* interface, const char* name,
                            GVariant* parameters) {
  auto connection = current_bus();
  if (!connection) {
    if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
    return fail("the tray icon is gone");
  }
  GError* raw_error = nullptr;
  const gboolean sent = g_dbus_connection_emit_signal(connection.get(), nullptr, path, interface,
                                                      name, parameters, &raw_error);
  std::unique_ptr<GError, GErrorDeleter> error(raw_error);
  if (!sent) return fail("could not tell the tray host: " + message_of(error.get()));
  return success();
}

namespace {

// --- the item's properties and the icon's events -------------------------------

GVariant* item_property(const TrayCore& core, std::string_view name) {
  std::lock_guard lock(core.mutex);
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(core.id.c_str());
  if (name == "Title") return g_variant_new_string(core.tooltip.c_str());
  if (name == "Status") return g_variant_new_string(core.visible ? "Active" : "Passive");
  if (name == "IconName") return g_variant_new_string("");
  if (name == "IconPixmap") {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    g_variant_builder_add(
        &builder, "(ii@ay)", core.image_width, core.image_height,
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, core.argb.data(), core.argb.size(), 1));
    return g_variant_builder_end(&builder);
  }
  if (name == "ToolTip") {
    GVariantBuilder no_pixmaps;
    g_variant_builder_init(&no_pixmaps, G_VARIANT_TYPE("a(iiay)"));
    return g_variant_new("(sa(iiay)ss)", "", &no_pixmaps, core.tooltip.c_str(), "");
  }
  if (name == "Menu") return g_variant_new_object_path(kTrayMenuPath);
  if (name == "ItemIsMenu") return g_variant_new_boolean(core.item_is_menu);
  return nullptr;
}

void deliver_icon_event(TrayCore& core, TrayIconEvent event) {
  std::weak_ptr<TrayCore> weak = core.weak_from_this();
  post_to_gui([weak, event] {
    auto self = weak.lock();
    if (!self) return;
    std::function<void(const TrayIconEvent&)> handler;
    {
      std::lock_guard lock(self->mutex);
      handler = self->on_icon;
    }
    if (handler) guarded("the tray icon handler", [&] { handler(event); });
  });
}

// --- the watcher (GUI thread) --------------------------------------------------

// An asynchronous call to one watcher: who asked, and of whom.
struct WatcherCall {
  std::weak_ptr<TrayCore> core;
  std::string watcher;
};

void on_host_answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<WatcherCall> call(static_cast<WatcherCall*>(data));
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  bool present = false;
  if (reply) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    present = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
  }
  auto self = call->core.lock();
  if (!self || self->watcher_owner != call->watcher) return;
  self->host_registered = present;
}

// Asks the current watcher whether a host is there.
void ask_for_host_later(TrayCore& core) {
  auto connection = core.current_bus();
  if (!connection || core.watcher_owner.empty()) return;
  g_dbus_connection_call(connection.get(), core.watcher_owner.c_str(), kWatcherPath,
                         kPropertiesInterface, "Get",
                         g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallLimitMs,
                         nullptr, on_host_answer,
                         new WatcherCall{core.weak_from_this(), core.watcher_owner});
}

void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<WatcherCall> call(static_cast<WatcherCall*>(data));
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (reply) g_variant_unref(reply);
  auto self = call->core.lock();
  if (!self || self->watcher_owner != call->watcher) return;
  self->registered = reply != nullptr;
  if (reply) ask_for_host_later(*self);
}

// Registers the item with the watcher that now owns the watcher's name,
// then asks whether a host is there. Not shown until both answers are in.
void register_later(TrayCore& core) {
  core.registered = false;
  core.host_registered = false;
  auto connection = core.current_bus();
  if (!connection || core.watcher_owner.empty()) return;
  g_dbus_connection_call(connection.get(), core.watcher_owner.c_str(), kWatcherPath,
                         kWatcherInterface, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", core.bus_name.c_str()), nullptr,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallLimitMs, nullptr, on_registered,
                         new WatcherCall{core.weak_from_this(), core.watcher_owner});
}

void on_name_owner_changed(GDBusConnection*, const char* sender, const char*, const char*,
                           const char*, GVariant* parameters, gpointer data) {
  // Only the bus itself speaks for names; a peer could send this signal to
  // the item directly.
  if (!sender || std::string_view(sender) != kBusName) return;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return;
  auto core = core_of(data);
  if (!core) return;
  const char* name = nullptr;
  const char* new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, nullptr, &new_owner);
  if (std::string_view(name) != kWatcherName || core->watcher_owner == new_owner) return;
  // A watcher that comes later knows nothing of the item: register again.
  core->watcher_owner = new_owner;
  register_later(*core);
}

void on_watcher_signal(GDBusConnection*, const char* sender, const char*, const char*,
                       const char* member, GVariant*, gpointer data) {
  auto core = core_of(data);
  if (!core || !sender || core->watcher_owner.empty() || core->watcher_owner != sender) return;
  const std::string_view name = member;
  if (name == "StatusNotifierHostRegistered") {
    core->host_registered = true;
  } else if (name == "StatusNotifierHostUnregistered") {
    // Another host may still be there: ask.
    ask_for_host_later(*core);
  }
}

// --- the item's methods ---------------------------------------------------------

void return_invalid(GDBusMethodInvocation* invocation, const std::string& message) {
  g_dbus_method_invocation_return_error_literal(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                message.c_str());
}

// GDBus checks arguments against the interface description before a call
// reaches these handlers; they check the types again all the same, since a
// message from the bus must never be read as what it is not.
void on_item_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto core = core_of(data);
  const std::string_view name = method;
  if (!core) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownObject",
                                               "the tray icon is gone");
    return;
  }
  if (name == "Scroll") {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ii)"))) {
    return_invalid(invocation, "expected (ii)");
    return;
  }
  TrayIconEvent event;
  event.kind = TrayIconEvent::Kind::Click;
  if (name == "Activate") {
    event.button = TrayIconEvent::Button::Left;
  } else if (name == "SecondaryActivate") {
    event.button = TrayIconEvent::Button::Middle;
  } else if (name == "ContextMenu") {
    // The host shows the exported menu itself; the program only hears of it.
    event.button = TrayIconEvent::Button::Right;
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "no such method");
    return;
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
  deliver_icon_event(*core, event);
}

GVariant* on_item_property(GDBusConnection*, const char*, const char*, const char*,
                           const char* property, GError** error, gpointer data) {
  auto core = core_of(data);
  GVariant* value = core ? item_property(*core, property) : nullptr;
  if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s", property);
  return value;
}

const GDBusInterfaceVTable kItemVTable = {on_item_call, on_item_property, nullptr, {}};

// --- the handles ---------------------------------------------------------------

Result<void> gone() { return fail("the tray icon is gone"); }

class StatusNotifierIcon final : public TrayIcon {
 public:
  explicit StatusNotifierIcon(std::shared_ptr<TrayCore> core) : core_(std::move(core)) {}
  // The icon handle holds the tray on the bus: item handles alone do not,
  // so a menu handler that keeps item handles cannot keep the icon alive.
  ~StatusNotifierIcon() override { core_->close(); }

  Result<void> set_image(const RgbaImage& image) override {
    if (auto checked = check_image(image); !checked) return checked;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->closed) return gone();
      core_->argb = argb_of(image);
      core_->image_width = static_cast<gint32>(image.width);
      core_->image_height = static_cast<gint32>(image.height);
    }
    return core_->emit(kItemPath, kItemInterface, "NewIcon", nullptr);
  }

  Result<void> set_tooltip(const std::string& text) override {
    {
      std::lock_guard lock(core_->mutex);
      if (core_->closed) return gone();
      core_->tooltip = text;
    }
    auto told = core_->emit(kItemPath, kItemInterface, "NewToolTip", nullptr);
    if (!told) return told;
    return core_->emit(kItemPath, kItemInterface, "NewTitle", nullptr);
  }

  Result<void> set_visible(bool visible) override {
    if (core_->is_closed()) return gone();
    core_->visible = visible;
    return core_->emit(kItemPath, kItemInterface, "NewStatus",
                       g_variant_new("(s)", visible ? "Active" : "Passive"));
  }

  bool shown() const override { return !core_->is_closed() && core_->shown(); }

 private:
  std::shared_ptr<TrayCore> core_;
};

Result<void> set_line_text(TrayCore& core, gint32 number, const std::string& text) {
  guint32 new_revision = 0;
  {
    std::lock_guard lock(core.mutex);
    if (core.closed) return gone();
    core.line_locked(number)->entry.text = text;
    new_revision = ++core.revision;
  }
  return core.announce_line(number, "label", new_revision);
}

class StatusNotifierMenuItem final : public TrayMenuItem {
 public:
  StatusNotifierMenuItem(std::shared_ptr<TrayCore> core, gint32 number)
      : core_(std::move(core)), number_(number) {}
  Result<void> set_text(const std::string& text) override {
    return set_line_text(*core_, number_, text);
  }

 private:
  std::shared_ptr<TrayCore> core_;
  gint32 number_;
};

class StatusNotifierCheckItem final : public TrayCheckItem {
 public:
  StatusNotifierCheckItem(std::shared_ptr<TrayCore> core, gint32 number)
      : core_(std::move(core)), number_(number) {}
  Result<void> set_text(const std::string& text) override {
    return set_line_text(*core_, number_, text);
  }
  Result<void> set_checked(bool checked) override {
    guint32 new_revision = 0;
    {
      std::lock_guard lock(core_->mutex);
      if (core_->closed) return gone();
      core_->line_locked(number_)->entry.checked = checked;
      new_revision = ++core_->revision;
    }
    return core_->announce_line(number_, "toggle-state", new_revision);
  }
  Result<bool> is_checked() const override {
    std::lock_guard lock(core_->mutex);
    if (core_->closed) return fail("the tray icon is gone");
    return core_->line_locked(number_)->entry.checked;
  }

 private:
  std::shared_ptr<TrayCore> core_;
  gint32 number_;
};

Result<void> check_menu(const std::vector<TrayMenuEntry>& menu) {
  std::set<std::string> ids;
  for (const auto& entry : menu) {
    if (entry.kind == TrayMenuEntry::Kind::Separator) continue;
    if (entry.id.empty()) return fail("every tray menu item needs an id");
    if (!ids.insert(entry.id).second) return fail("two tray menu items share the id " + entry.id);
  }
  return success();
}

// Puts the item and its menu on the bus and registers it with the watcher.
Result<void> publish(const std::shared_ptr<TrayCore>& core) {
  GDBusConnection* bus = core->bus.get();
  // Watch the watcher before asking for it, so no change in between is missed.
  core->owner_subscription = g_dbus_connection_signal_subscribe(
      bus, kBusName, kBusName, "NameOwnerChanged", kBusPath, kWatcherName,
      G_DBUS_SIGNAL_FLAGS_NONE, on_name_owner_changed, new std::weak_ptr<TrayCore>(core),
      drop_weak_core);
  // Any sender: the handler takes only what the watcher's current owner sent.
  core->watcher_subscription = g_dbus_connection_signal_subscribe(
      bus, nullptr, kWatcherInterface, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      on_watcher_signal, new std::weak_ptr<TrayCore>(core), drop_weak_core);

  auto owner = call_bounded(bus, kBusName, kBusPath, kBusName, "GetNameOwner",
                            g_variant_new("(s)", kWatcherName), "(s)");
  if (!owner) return fail("no tray host on this desktop: no status-notifier watcher on the session bus");
  const char* owner_name = nullptr;
  g_variant_get(*owner, "(&s)", &owner_name);
  core->watcher_owner = owner_name;
  g_variant_unref(*owner);

  auto host = call_bounded(bus, core->watcher_owner.c_str(), kWatcherPath, kPropertiesInterface,
                           "Get",
                           g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"),
                           "(v)");
  if (!host) return fail("no tray host on this desktop: the status-notifier watcher did not answer: " + host.error());
  GVariant* value = nullptr;
  g_variant_get(*host, "(v)", &value);
  const bool host_there =
      g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(*host);
  if (!host_there) return fail("no tray host on this desktop: no status-notifier host is registered");

  GError* raw_error = nullptr;
  core->item_info = g_dbus_node_info_new_for_xml(kItemXml, &raw_error);
  if (core->item_info) core->menu_info = g_dbus_node_info_new_for_xml(kTrayMenuXml, &raw_error);
  std::unique_ptr<GError, GErrorDeleter> xml_error(raw_error);
  if (!core->menu_info) return fail("the tray's interface description is broken: " + message_of(xml_error.get()));
  raw_error = nullptr;
  core->item_registration = g_dbus_connection_register_object(
      bus, kItemPath, core->item_info->interfaces[0], &kItemVTable,
      new std::weak_ptr<TrayCore>(core), drop_weak_core, &raw_error);
  if (core->item_registration) {
    core->menu_registration = g_dbus_connection_register_object(
        bus, kTrayMenuPath, core->menu_info->interfaces[0], &kTrayMenuVTable,
        new std::weak_ptr<TrayCore>(core), drop_weak_core, &raw_error);
  }
  std::unique_ptr<GError, GErrorDeleter> export_error(raw_error);
  if (!core->menu_registration) return fail("could not export the tray icon: " + message_of(export_error.get()));

  // The name hosts know items by: the protocol's pattern, with the
  // connection's unique name to tell this process's trays apart.
  std::string unique = g_dbus_connection_get_unique_name(bus);
  std::replace_if(unique.begin(), unique.end(), [](char c) { return c == ':' || c == '.'; }, '_');
  const std::string wanted = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + unique;
  auto named = call_bounded(bus, kBusName, kBusPath, kBusName, "RequestName",
                            g_variant_new("(su)", wanted.c_str(), guint32{4} /* do not queue */), "(u)");
  if (!named) return fail("could not name the tray icon on the session bus: " + named.error());
  guint32 answer = 0;
  g_variant_get(*named, "(u)", &answer);
  g_variant_unref(*named);
  if (answer != 1 /* primary owner */) return fail("could not name the tray icon on the session bus");
  core->bus_name = wanted;

  auto registered = call_bounded(bus, core->watcher_owner.c_str(), kWatcherPath, kWatcherInterface,
                                 "RegisterStatusNotifierItem",
                                 g_variant_new("(s)", core->bus_name.c_str()), "()");
  if (!registered) return fail("the status-notifier watcher refused the tray icon: " + registered.error());
  g_variant_unref(*registered);
  core->registered = true;
  core->host_registered = true;
  return success();
}

}  // namespace

}  // namespace platform::detail

namespace platform {

using detail::TrayCore;

Result<Tray> create_tray(const App& app, TraySpec spec) {
  if (!app) return fail("the application was not built");
  // Calls from the host arrive on the main context that is the thread's
  // default when the objects are exported: it must be the GUI loop's, so
  // that the handlers run on the GUI thread.
  if (!detail::on_gui_thread()) return fail("the tray icon must be created on the GUI thread");
  GMainContext* current = g_main_context_get_thread_default();
  if (current && current != g_main_context_default()) {
    return fail("the tray icon must be created outside any private main context");
  }
  if (auto checked = detail::check_image(spec.image); !checked) return fail(checked.error());
  if (auto checked = detail::check_menu(spec.menu); !checked) return fail(checked.error());

  auto connected = detail::connect_session_bus();
  if (!connected) return fail("no tray host on this desktop: " + connected.error());

  auto core = std::make_shared<TrayCore>();
  core->id = spec.id;
  core->item_is_menu = spec.menu_on_left_click;
  core->bus = std::move(connected).value();
  core->on_menu = std::move(spec.on_menu);
  core->on_icon = std::move(spec.on_icon);
  core->argb = detail::argb_of(spec.image);
  core->image_width = static_cast<gint32>(spec.image.width);
  core->image_height = static_cast<gint32>(spec.image.height);
  core->tooltip = spec.tooltip;
  gint32 number = 0;
  for (auto& entry : spec.menu) core->lines.push_back(detail::TrayMenuLine{++number, std::move(entry)});

  if (auto published = detail::publish(core); !published) {
    core->close();
    return fail(published.error());
  }

  Tray tray;
  tray.icon = std::make_shared<detail::StatusNotifierIcon>(core);
  for (const auto& line : core->lines) {
    switch (line.entry.kind) {
      case TrayMenuEntry::Kind::Item:
        tray.items[line.entry.id] = std::make_shared<detail::StatusNotifierMenuItem>(core, line.number);
        break;
      case TrayMenuEntry::Kind::Check:
        tray.check_items[line.entry.id] = std::make_shared<detail::StatusNotifierCheckItem>(core, line.number);
        break;
      case TrayMenuEntry::Kind::Separator:
        break;
    }
  }
  return tray;
}

}  // namespace platform
