// The tray icon as a status-notifier item on the session bus, with its menu
// (tray_dbus_menu.cpp), so that the desktop's tray host draws both. The item
// lives on a bus connection of its own: when the tray is dropped the
// connection closes, and with it the item's name, which is how a watcher
// learns that the item is gone.
//
// The item is put on the bus whether or not a desktop's tray is there yet:
// panels often start after the programs of a session. It registers with
// every status-notifier watcher that takes the watcher's name, and counts as
// shown while that watcher lists it and reports a tray host. A watcher that
// drops the item while it stays (GNOME Shell's extension does when it fails
// to read an item) is asked again, a few times a minute at most. A
// connection the bus drops is not made again: the item is gone with it, and
// no longer shown.
#include "platform/tray_status_notifier.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
// How long one blocking call to the bus may hold up the GUI thread.
constexpr int kCallLimitMs = 500;
// How long the watcher may take to answer. The calls do not block, and a
// desktop's tray may be busy while the session starts.
constexpr int kWatcherAnswerLimitMs = 10000;
// After the watcher dropped the item: how long to wait before registering
// again (a watcher on its way out drops its items just before it gives up
// its name, and must not be handed the item again), and how many such
// registrations a minute at most, for a watcher that keeps dropping it.
constexpr std::chrono::seconds kRegisterAgainAfter{1};
constexpr std::size_t kRegisterAgainLimit = 3;
constexpr std::chrono::seconds kRegisterAgainSpan{60};

constexpr char kItemXml[] = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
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
  std::function<void(bool)> shown_handler;
  GObjectPtr<GDBusConnection> connection;
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    closed = true;
    menu_handler = std::move(on_menu);
    icon_handler = std::move(on_icon);
    shown_handler = std::move(on_shown_changed);
    connection = std::move(bus);
  }
  registered = false;
  // Elsewhere the pause is left to run out (the timer is the GUI thread's):
  // its closure finds the tray closed.
  if (on_gui_thread()) register_again.reset();
  if (connection) {
    GDBusConnection* c = connection.get();
    if (closed_handler) g_signal_handler_disconnect(c, closed_handler);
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

void TrayCore::report_shown() {
  post_to_gui([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    const bool now = !self->is_closed() && self->shown();
    if (now == self->reported_shown) return;
    self->reported_shown = now;
    std::function<void(bool)> handler;
    {
      std::lock_guard lock(self->mutex);
      handler = self->on_shown_changed;
    }
    if (handler) guarded("the tray's shown handler", [&] { handler(now); });
  });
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

GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Every property of the item a host reads, also those the item has nothing
// for (empty): a host asks for all of them and logs each one missing.
GVariant* item_property(const TrayCore& core, std::string_view name) {
  std::lock_guard lock(core.mutex);
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(core.id.c_str());
  if (name == "Title") return g_variant_new_string(core.tooltip.c_str());
  if (name == "Status") return g_variant_new_string(core.visible ? "Active" : "Passive");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
      name == "AttentionIconName" || name == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
  if (name == "IconPixmap") {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    g_variant_builder_add(
        &builder, "(ii@ay)", core.image_width, core.image_height,
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, core.argb.data(), core.argb.size(), 1));
    return g_variant_builder_end(&builder);
  }
  if (name == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), core.tooltip.c_str(), "");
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

// An asynchronous call to one watcher: who asked, of whom, and for which
// registration.
struct WatcherCall {
  std::weak_ptr<TrayCore> core;
  std::string watcher;
  unsigned registration = 0;
};

// The core, when the answer is still meant for it: same watcher, same
// registration.
std::shared_ptr<TrayCore> current_core(const WatcherCall& call) {
  auto self = call.core.lock();
  if (!self || self->watcher_owner != call.watcher || self->registration_serial != call.registration) {
    return nullptr;
  }
  return self;
}

WatcherCall* new_watcher_call(TrayCore& core) {
  return new WatcherCall{core.weak_from_this(), core.watcher_owner, core.registration_serial};
}

// Reads a property of the current watcher; `answered` gets the call's
// WatcherCall as its data.
void ask_watcher_later(TrayCore& core, const char* property, GAsyncReadyCallback answered) {
  auto connection = core.current_bus();
  if (!connection || core.watcher_owner.empty()) return;
  g_dbus_connection_call(connection.get(), core.watcher_owner.c_str(), kWatcherPath,
                         kPropertiesInterface, "Get", g_variant_new("(ss)", kWatcherInterface, property),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kWatcherAnswerLimitMs,
                         nullptr, answered, new_watcher_call(core));
}

// The value in the watcher's answer to a property read, owned by the caller;
// null when the read failed.
GVariant* watcher_value(GObject* source, GAsyncResult* result) {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

void on_host_answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<WatcherCall> call(static_cast<WatcherCall*>(data));
  GVariant* value = watcher_value(source, result);
  const bool present =
      value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  auto self = current_core(*call);
  if (!self) return;
  self->host_registered = present;
  self->report_shown();
}

// Asks the current watcher whether a host is there.
void ask_for_host_later(TrayCore& core) {
  ask_watcher_later(core, "IsStatusNotifierHostRegistered", on_host_answer);
}

// Whether an entry of the watcher's list, or the name in its item signals,
// is this item. Watchers give the name the item registered with, or the
// connection's unique name, either one followed by the item's path or not.
bool names_item(const TrayCore& core, std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('/'));
  return !name.empty() && (name == core.bus_name || name == core.unique_name);
}

void register_later(TrayCore& core);

// The watcher no longer has the item, or never listed it, though it is still
// there itself: the icon is not shown, and the item registers again, after a
// pause and no more than a few times a minute.
void item_dropped(TrayCore& core) {
  core.registered = false;
  core.report_shown();
  if (core.register_again.pending()) return;
  const auto now = std::chrono::steady_clock::now();
  while (!core.registrations_again.empty() && now - core.registrations_again.front() >= kRegisterAgainSpan) {
    core.registrations_again.pop_front();
  }
  std::chrono::steady_clock::duration wait = kRegisterAgainAfter;
  if (core.registrations_again.size() >= kRegisterAgainLimit) {
    wait = std::max(wait, core.registrations_again.front() + kRegisterAgainSpan - now);
  }
  (void)core.register_again.start(
      std::chrono::ceil<std::chrono::milliseconds>(wait),
      [call = WatcherCall{core.weak_from_this(), core.watcher_owner, core.registration_serial}] {
        auto self = current_core(call);
        if (!self || self->registered || self->is_closed()) return;
        self->registrations_again.push_back(std::chrono::steady_clock::now());
        register_later(*self);
      });
}

// The watcher's list of items, read after a registration and whenever an
// item leaves it, to see that it holds this one: the item counts as
// registered only then. A list that cannot be read proves nothing, and
// counts as holding it.
void on_items_answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<WatcherCall> call(static_cast<WatcherCall*>(data));
  GVariant* value = watcher_value(source, result);
  auto self = current_core(*call);
  bool listed = true;
  if (self && value && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) {
    listed = false;
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    const char* entry = nullptr;
    while (!listed && g_variant_iter_next(&iter, "&s", &entry)) listed = names_item(*self, entry);
  }
  if (value) g_variant_unref(value);
  if (!self) return;
  if (!listed) {
    item_dropped(*self);
  } else if (!self->registered) {
    self->registered = true;
    self->report_shown();
  }
}

void check_listed_later(TrayCore& core) {
  ask_watcher_later(core, "RegisteredStatusNotifierItems", on_items_answer);
}

void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<WatcherCall> call(static_cast<WatcherCall*>(data));
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (reply) g_variant_unref(reply);
  auto self = current_core(*call);
  if (!self || !reply) return;
  ask_for_host_later(*self);
  check_listed_later(*self);
}

// Registers the item with the watcher that now owns the watcher's name,
// then asks whether a host is there and whether the watcher lists the item.
// Not shown until the three answers are in.
void register_later(TrayCore& core) {
  // A pause before registering again is over: this registration, or the
  // new watcher's, is the one that counts.
  core.register_again.reset();
  ++core.registration_serial;
  core.registered = false;
  core.host_registered = false;
  core.report_shown();
  auto connection = core.current_bus();
  if (!connection || core.watcher_owner.empty()) return;
  g_dbus_connection_call(connection.get(), core.watcher_owner.c_str(), kWatcherPath,
                         kWatcherInterface, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", core.bus_name.c_str()), nullptr,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, kWatcherAnswerLimitMs, nullptr,
                         on_registered, new_watcher_call(core));
}

// The watcher's name has a new owner (empty: none). A watcher that comes,
// also one that comes back, knows nothing of the item: register with it.
void follow_watcher(TrayCore& core, std::string_view owner) {
  if (core.watcher_owner == owner) return;
  core.watcher_owner = owner;
  register_later(core);
}

void on_name_owner_changed(GDBusConnection*, const char* sender, const char*, const char*,
                           const char*, GVariant* parameters, gpointer data) {
  const auto change = name_owner_change(sender, parameters);
  if (!change || change->name != kWatcherName) return;
  if (auto core = core_of(data)) follow_watcher(*core, change->new_owner);
}

// The bus's answer to who owns the watcher's name, asked once the item is on
// the bus; later changes come as NameOwnerChanged. No owner: no desktop
// tray yet.
void on_watcher_owner(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::weak_ptr<TrayCore>> weak(static_cast<std::weak_ptr<TrayCore>*>(data));
  const std::string owner = name_owner_of_answer(source, result);
  if (auto core = weak->lock()) follow_watcher(*core, owner);
}

void on_watcher_signal(GDBusConnection*, const char* sender, const char*, const char*,
                       const char* member, GVariant* parameters, gpointer data) {
  auto core = core_of(data);
  if (!core || !sender || core->watcher_owner.empty() || core->watcher_owner != sender) return;
  const std::string_view name = member;
  if (name == "StatusNotifierHostRegistered") {
    core->host_registered = true;
    core->report_shown();
  } else if (name == "StatusNotifierHostUnregistered") {
    // Another host may still be there: ask.
    ask_for_host_later(*core);
  } else if (name == "StatusNotifierItemUnregistered" && core->registered) {
    const char* item = nullptr;
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) g_variant_get(parameters, "(&s)", &item);
    if (item && names_item(*core, item)) {
      item_dropped(*core);
    } else {
      // Another item, or this one under a name of the watcher's own making:
      // the list tells.
      check_listed_later(*core);
    }
  }
}

// The bus dropped the item's connection (or the bus itself went): the item
// and its name are gone from it, so no desktop shows the icon any more.
void on_connection_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
  auto core = static_cast<std::weak_ptr<TrayCore>*>(data)->lock();
  if (!core) return;
  core->connected = false;
  core->report_shown();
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
    core_->report_shown();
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

void drop_weak_core_closure(gpointer data, GClosure*) { drop_weak_core(data); }

// Puts the item and its menu on the bus under a name of their own, then
// follows the watcher's name: the item registers with whoever owns it, now
// or later.
Result<void> publish(const std::shared_ptr<TrayCore>& core) {
  GDBusConnection* bus = core->bus.get();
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
  core->unique_name = g_dbus_connection_get_unique_name(bus);
  std::string unique = core->unique_name;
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

  core->closed_handler = g_signal_connect_data(
      bus, "closed", G_CALLBACK(on_connection_closed), new std::weak_ptr<TrayCore>(core),
      drop_weak_core_closure, GConnectFlags{});
  if (g_dbus_connection_is_closed(bus)) core->connected = false;  // closed before we listened
  // Watch the watcher's name before asking who owns it, so no change in
  // between is missed.
  core->owner_subscription = g_dbus_connection_signal_subscribe(
      bus, kBusName, kBusName, "NameOwnerChanged", kBusPath, kWatcherName,
      G_DBUS_SIGNAL_FLAGS_NONE, on_name_owner_changed, new std::weak_ptr<TrayCore>(core),
      drop_weak_core);
  // The watcher's signals only from the owner of its name, so that the bus
  // routes no other peer's to this connection (nor makes GDBus parse them).
  // The handler still checks the owner: a signal sent to this connection by
  // name passes any match rule.
  core->watcher_subscription = g_dbus_connection_signal_subscribe(
      bus, kWatcherName, kWatcherInterface, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      on_watcher_signal, new std::weak_ptr<TrayCore>(core), drop_weak_core);
  g_dbus_connection_call(bus, kBusName, kBusPath, kBusName, "GetNameOwner",
                         g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(s)"),
                         G_DBUS_CALL_FLAGS_NONE, kWatcherAnswerLimitMs, nullptr, on_watcher_owner,
                         new std::weak_ptr<TrayCore>(core));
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

  auto connected = detail::connect_own_session_bus();
  if (!connected) return fail("no tray on this desktop: " + connected.error());

  auto core = std::make_shared<TrayCore>();
  core->id = spec.id;
  core->item_is_menu = spec.menu_on_left_click;
  core->bus = std::move(connected).value();
  core->register_again = GuiTimer(app);
  core->on_menu = std::move(spec.on_menu);
  core->on_icon = std::move(spec.on_icon);
  core->argb = detail::argb_of(spec.image);
  core->image_width = static_cast<gint32>(spec.image.width);
  core->image_height = static_cast<gint32>(spec.image.height);
  core->tooltip = spec.tooltip;
  core->on_shown_changed = std::move(spec.on_shown_changed);
  core->menu_limits = detail::menu_call_limits(spec.menu.size());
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
