// A status-notifier watcher and host of the tests' own, on a private bus
// (session_bus_support.hpp), standing in for the desktop's tray.
//
// The watcher owns "org.kde.StatusNotifierWatcher" on a thread and main
// context of its own, so that a tray that calls it synchronously from the GUI
// thread is answered. It can start with or without a host, or later than the
// host object, lose and regain its host, and go away and come back.
//
// Desktops' watchers list their items in different forms: by the text the
// item registered with (this watcher's default), by the well-known or the
// unique name, either one with the item's path, and some by a bare path that
// names no one. set_listed_as() picks the form. set_list_answers() makes a
// read of that list fail with a D-Bus error, or never answer until the
// watcher stops, as a watcher that hangs does; its other properties still
// answer.
//
// The host side reads the registered item the way a desktop does: properties,
// the menu layout as a tree, menu clicks and icon activation, and the item's
// signals. The item answers on the GUI thread, so every one of these calls
// spins the default main context (the application's loop) until the answer
// comes or its time is up. Use them on the thread that built the App.
//
//   test::PrivateBus bus;
//   setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);  // before the App connects
//   test::StatusNotifierHost host(bus.address());
//   ... create the tray ...
//   ASSERT_TRUE(host.wait_for_item());
//   auto menu = host.menu_layout();  // root node, children in menu order
//   host.click(menu->find("Quit")->id);
#pragma once

#include <gio/gio.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bus_peer_thread.hpp"
#include "main_loop_support.hpp"

namespace platform::test {

inline constexpr char kStatusNotifierWatcherName[] = "org.kde.StatusNotifierWatcher";
inline constexpr char kStatusNotifierWatcherPath[] = "/StatusNotifierWatcher";
inline constexpr char kStatusNotifierItemInterface[] = "org.kde.StatusNotifierItem";
inline constexpr char kDbusMenuInterface[] = "com.canonical.dbusmenu";

struct TrayPixmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;  // as sent: ARGB32, network byte order
};

struct TrayToolTip {
  std::string icon_name;
  std::vector<TrayPixmap> pixmaps;
  std::string title;
  std::string description;
};

// One node of a dbusmenu layout, with the properties a desktop draws.
struct TrayMenuNode {
  int id = 0;
  std::string type = "standard";  // or "separator"
  std::string label;              // as sent ("_" doubled)
  bool enabled = true;
  bool visible = true;
  std::string toggle_type;  // "checkmark", or empty
  int toggle_state = -1;    // 0 or 1 for check items
  std::vector<TrayMenuNode> children;

  // The first node with this label, depth first; null when none.
  const TrayMenuNode* find(std::string_view wanted) const {
    if (label == wanted) return this;
    for (const auto& child : children) {
      if (const TrayMenuNode* found = child.find(wanted)) return found;
    }
    return nullptr;
  }
};

// A signal the host saw from an item or its menu.
struct TraySignal {
  std::string sender;
  std::string interface;
  std::string member;
  std::string args;  // the arguments as GVariant text, e.g. "('Passive',)"
};

// An item as the watcher recorded it.
struct RegisteredItem {
  std::string service;   // the argument of RegisterStatusNotifierItem
  std::string bus_name;  // where to reach it
  std::string path;
  std::string caller;    // the unique name that registered it
};

// How the watcher starts with the host: with a host registered, without one,
// or not at all (the desktop's tray starts later: start_watcher()).
enum class WatcherAtStart { with_host, without_host, none };

// How RegisteredStatusNotifierItems names each item.
enum class ListedAs {
  registered,                // the text the item registered with
  well_known_name,           // bus_name, e.g. "org.kde.StatusNotifierItem-12-1"
  well_known_name_and_path,  // "org.kde.StatusNotifierItem-12-1/StatusNotifierItem"
  unique_name,               // caller, e.g. ":1.7"
  unique_name_and_path,      // ":1.7/StatusNotifierItem"
  bare_path,                 // "/StatusNotifierItem": no name at all
};

// How the watcher answers a read of RegisteredStatusNotifierItems (by Get
// or GetAll): with the list, with a D-Bus error, or not until it stops.
enum class ListAnswers { yes, error, never };

class StatusNotifierHost {
 public:
  // Starts the watcher, with a host registered or not.
  explicit StatusNotifierHost(std::string address, bool with_host = true)
      : StatusNotifierHost(std::move(address),
                           with_host ? WatcherAtStart::with_host : WatcherAtStart::without_host) {}
  StatusNotifierHost(std::string address, WatcherAtStart watcher) : address_(std::move(address)) {
    client_ = connect();
    if (!client_) throw std::runtime_error("the test host could not connect to the bus");
    for (const char* interface : {kStatusNotifierItemInterface, kDbusMenuInterface}) {
      subscriptions_.push_back(g_dbus_connection_signal_subscribe(
          client_, nullptr, interface, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
          on_item_signal, this, nullptr));
    }
    round_trip(client_);
    if (watcher != WatcherAtStart::none) start_watcher(watcher == WatcherAtStart::with_host);
  }
  ~StatusNotifierHost() {
    stop_watcher();
    for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(client_, id);
    g_dbus_connection_close_sync(client_, nullptr, nullptr);
    g_object_unref(client_);
  }
  StatusNotifierHost(const StatusNotifierHost&) = delete;
  StatusNotifierHost& operator=(const StatusNotifierHost&) = delete;

  // --- the watcher -----------------------------------------------------------

  // Takes the watcher's name (again), forgetting earlier items.
  void start_watcher(bool with_host = true) {
    if (watcher_) return;
    watcher_ = std::make_unique<Watcher>(address_, with_host);
  }
  // Gives the watcher's name up (its connection closes).
  void stop_watcher() { watcher_.reset(); }
  bool watcher_running() const { return watcher_ != nullptr; }

  // Registers or unregisters the host, with the watcher's signal.
  void set_host(bool registered) {
    if (watcher_) watcher_->set_host(registered);
  }

  std::vector<RegisteredItem> items() const {
    return watcher_ ? watcher_->items() : std::vector<RegisteredItem>{};
  }
  // How many registrations the current watcher has taken (a returning
  // watcher starts from zero), and when.
  int registrations() const { return watcher_ ? watcher_->registrations() : 0; }
  std::vector<std::chrono::steady_clock::time_point> registration_times() const {
    return watcher_ ? watcher_->registration_times() : std::vector<std::chrono::steady_clock::time_point>{};
  }

  // The watcher drops an item while it stays itself, as a desktop's watcher
  // does with an item it fails to read: off the list, and, with `announced`,
  // StatusNotifierItemUnregistered with that text.
  void drop_item(const std::string& service, const std::optional<std::string>& announced) {
    if (watcher_) watcher_->drop_item(service, announced);
  }
  // How many times the current watcher's list of items was read.
  int list_reads() const { return watcher_ ? watcher_->list_reads() : 0; }
  // A watcher that forgets takes registrations and answers them, but never
  // lists the items.
  void set_forgets_items(bool forgets) {
    if (watcher_) watcher_->set_forgets_items(forgets);
  }
  // The form in which the current watcher lists its items, from its next
  // read of the list on (a returning watcher starts with `registered`).
  void set_listed_as(ListedAs form) {
    if (watcher_) watcher_->set_listed_as(form);
  }
  // How the current watcher answers reads of its list, from the next one on
  // (a returning watcher answers them).
  void set_list_answers(ListAnswers answers) {
    if (watcher_) watcher_->set_list_answers(answers);
  }

  // Waits until the watcher holds an item; it becomes the item the reading
  // calls below talk to. The waits below end when what they wait for
  // happens; their limits only stop a test that would hang, and are generous
  // for a loaded machine.
  bool wait_for_item(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return spin_until([&] { return !items().empty(); }, limit) && select_last_item();
  }
  // Waits until the watcher holds no item (it saw the item's name go).
  bool wait_for_no_item(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return spin_until([&] { return items().empty(); }, limit);
  }
  const RegisteredItem& item() const { return item_; }

  // --- reading the item ------------------------------------------------------

  // A property of the item, unwrapped; null when it could not be read. The
  // caller unrefs it.
  GVariant* item_property(const char* name, std::string* error = nullptr) {
    GVariant* reply = call(item_.bus_name.c_str(), item_.path.c_str(), "org.freedesktop.DBus.Properties",
                           "Get", g_variant_new("(ss)", kStatusNotifierItemInterface, name), "(v)", error);
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }
  // Every property of the item as GetAll gives them (an a{sv}); null when
  // they could not be read. The caller unrefs it.
  GVariant* all_item_properties(std::string* error = nullptr) {
    GVariant* reply = call(item_.bus_name.c_str(), item_.path.c_str(), "org.freedesktop.DBus.Properties",
                           "GetAll", g_variant_new("(s)", kStatusNotifierItemInterface), "(a{sv})", error);
    if (!reply) return nullptr;
    GVariant* all = g_variant_get_child_value(reply, 0);
    g_variant_unref(reply);
    return all;
  }
  // A string or object-path property; empty when missing.
  std::string string_property(const char* name) {
    GVariant* value = item_property(name);
    std::string out;
    if (value && (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
                  g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))) {
      out = g_variant_get_string(value, nullptr);
    }
    if (value) g_variant_unref(value);
    return out;
  }
  std::optional<bool> bool_property(const char* name) {
    GVariant* value = item_property(name);
    std::optional<bool> out;
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) out = g_variant_get_boolean(value);
    if (value) g_variant_unref(value);
    return out;
  }
  std::vector<TrayPixmap> icon_pixmap() {
    GVariant* value = item_property("IconPixmap");
    std::vector<TrayPixmap> out;
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE("a(iiay)"))) out = pixmaps_of(value);
    if (value) g_variant_unref(value);
    return out;
  }
  std::optional<TrayToolTip> tool_tip() {
    GVariant* value = item_property("ToolTip");
    std::optional<TrayToolTip> out;
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE("(sa(iiay)ss)"))) {
      TrayToolTip tip;
      const char* icon = nullptr;
      const char* title = nullptr;
      const char* description = nullptr;
      GVariant* pixmaps = nullptr;
      g_variant_get(value, "(&s@a(iiay)&s&s)", &icon, &pixmaps, &title, &description);
      tip.icon_name = icon;
      tip.pixmaps = pixmaps_of(pixmaps);
      tip.title = title;
      tip.description = description;
      g_variant_unref(pixmaps);
      out = std::move(tip);
    }
    if (value) g_variant_unref(value);
    return out;
  }

  // The whole menu (root id 0) as the Menu property names it; none when it
  // could not be read.
  std::optional<TrayMenuNode> menu_layout(std::string* error = nullptr) {
    const std::string path = string_property("Menu");
    if (path.empty()) return std::nullopt;
    const char* no_names[] = {nullptr};
    GVariant* reply = call(item_.bus_name.c_str(), path.c_str(), kDbusMenuInterface, "GetLayout",
                           g_variant_new("(ii^as)", 0, -1, no_names), "(u(ia{sv}av))", error);
    if (!reply) return std::nullopt;
    GVariant* layout = g_variant_get_child_value(reply, 1);
    TrayMenuNode root = node_of(layout);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return root;
  }

  // Any method of the item's menu, with the reply or null (and the error).
  GVariant* call_menu(const char* method, GVariant* parameters, const char* reply_type,
                      std::string* error = nullptr) {
    const std::string path = string_property("Menu");
    return call(item_.bus_name.c_str(), path.c_str(), kDbusMenuInterface, method, parameters,
                reply_type, error);
  }
  // Sends the "clicked" event for a menu item, as a desktop does.
  bool click(int id, std::string* error = nullptr) {
    GVariant* reply = call_menu("Event",
                                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u),
                                "()", error);
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
  }
  // Activate, SecondaryActivate or ContextMenu at a position.
  bool activate(const char* method = "Activate", int x = 10, int y = 10) {
    GVariant* reply = call(item_.bus_name.c_str(), item_.path.c_str(), kStatusNotifierItemInterface,
                           method, g_variant_new("(ii)", x, y), "()");
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
  }

  // Any call from the host's connection, spinning the default main context
  // for the answer. The item answers on the GUI thread, which a loaded
  // machine can keep busy for seconds (a web view starting, a page loading),
  // so the bound is generous: it only stops a test that would otherwise hang.
  // A call the item cannot take (a gone name, a wrong signature) is answered
  // with an error at once by the bus or the item, whatever the bound.
  static constexpr std::chrono::seconds kCallLimit{20};

  GVariant* call(const char* bus_name, const char* path, const char* interface, const char* method,
                 GVariant* parameters, const char* reply_type, std::string* error = nullptr) {
    struct Answer {
      bool done = false;
      GVariant* reply = nullptr;
      std::string error;
    };
    auto answer = std::make_shared<Answer>();
    auto* held = new std::shared_ptr<Answer>(answer);
    g_dbus_connection_call(
        client_, bus_name, path, interface, method, parameters,
        reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
        static_cast<int>(std::chrono::milliseconds(kCallLimit).count()),
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Answer>> owner(static_cast<std::shared_ptr<Answer>*>(data));
          GError* raw = nullptr;
          (*owner)->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
          if (raw) {
            (*owner)->error = raw->message;
            g_error_free(raw);
          }
          (*owner)->done = true;
        },
        held);
    // The bus ends the call at its limit; a little more here lets its
    // timeout error arrive rather than "no answer".
    spin_until([&] { return answer->done; }, kCallLimit + std::chrono::seconds(5));
    if (error) *error = answer->done ? answer->error : "no answer";
    return answer->reply;
  }

  // The host's own connection, for calls the helpers above do not make.
  GDBusConnection* connection() const { return client_; }

  // --- the item's signals ----------------------------------------------------

  const std::vector<TraySignal>& signals_seen() const { return signals_; }
  std::size_t signal_count(std::string_view member) const {
    std::size_t count = 0;
    for (const auto& seen : signals_) count += seen.member == member ? 1 : 0;
    return count;
  }
  // Waits until more than `before` signals of that name were seen.
  bool wait_for_signal(std::string_view member, std::size_t before,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return spin_until([&] { return signal_count(member) > before; }, limit);
  }
  // The arguments of the last signal of that name; empty when none.
  std::string last_signal_args(std::string_view member) const {
    for (auto it = signals_.rbegin(); it != signals_.rend(); ++it) {
      if (it->member == member) return it->args;
    }
    return {};
  }

 private:
  // The watcher on its own thread and main context.
  class Watcher {
   public:
    Watcher(const std::string& address, bool with_host)
        : host_(with_host),
          peer_(address, [this](GDBusConnection* connection) { return start(connection); },
                [this](GDBusConnection* connection) { stop(connection); }) {}

    void set_host(bool registered) {
      peer_.invoke([this, registered] {
        {
          std::lock_guard lock(mutex_);
          if (host_ == registered) return;
          host_ = registered;
        }
        g_dbus_connection_emit_signal(
            peer_.connection(), nullptr, kStatusNotifierWatcherPath, kStatusNotifierWatcherName,
            registered ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr,
            nullptr);
      });
    }
    // Takes the item registered as `service` off the list; with `announced`,
    // says so with StatusNotifierItemUnregistered and that text.
    void drop_item(const std::string& service, const std::optional<std::string>& announced) {
      peer_.invoke([this, service, announced] {
        {
          std::lock_guard lock(mutex_);
          std::erase_if(items_, [&](const RegisteredItem& i) { return i.service == service; });
        }
        if (announced) {
          g_dbus_connection_emit_signal(peer_.connection(), nullptr, kStatusNotifierWatcherPath,
                                        kStatusNotifierWatcherName, "StatusNotifierItemUnregistered",
                                        g_variant_new("(s)", announced->c_str()), nullptr);
        }
      });
    }
    void set_forgets_items(bool forgets) {
      std::lock_guard lock(mutex_);
      forgets_ = forgets;
    }
    void set_listed_as(ListedAs form) {
      std::lock_guard lock(mutex_);
      listed_as_ = form;
    }
    void set_list_answers(ListAnswers answers) {
      std::lock_guard lock(mutex_);
      list_answers_ = answers;
    }
    std::vector<RegisteredItem> items() const {
      std::lock_guard lock(mutex_);
      return items_;
    }
    int registrations() const {
      std::lock_guard lock(mutex_);
      return static_cast<int>(registered_at_.size());
    }
    std::vector<std::chrono::steady_clock::time_point> registration_times() const {
      std::lock_guard lock(mutex_);
      return registered_at_;
    }
    int list_reads() const {
      std::lock_guard lock(mutex_);
      return list_reads_;
    }

   private:
    static constexpr const char* kXml = R"XML(<node>
      <interface name="org.kde.StatusNotifierWatcher">
        <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
        <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
        <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
        <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
        <property name="ProtocolVersion" type="i" access="read"/>
        <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
        <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
        <signal name="StatusNotifierHostRegistered"/>
        <signal name="StatusNotifierHostUnregistered"/>
      </interface>
    </node>)XML";

    // On the peer's thread: the object, the watch on names leaving, the name.
    std::string start(GDBusConnection* connection) {
      GError* error = nullptr;
      info_ = g_dbus_node_info_new_for_xml(kXml, &error);
      if (!info_) return BusPeerThread::take(error);
      // No get_property: GDBus hands property reads to on_call, which can
      // hold a read of the list unanswered.
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      registration_ = g_dbus_connection_register_object(connection, kStatusNotifierWatcherPath,
                                                        info_->interfaces[0], &vtable, this,
                                                        nullptr, &error);
      if (!registration_) return BusPeerThread::take(error);
      subscription_ = g_dbus_connection_signal_subscribe(
          connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
          "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, this,
          nullptr);
      const std::string owned = BusPeerThread::own_name(connection, kStatusNotifierWatcherName);
      return owned.empty() ? owned : "the test watcher did not start: " + owned;
    }
    void stop(GDBusConnection* connection) {
      // Reads it never answered get an error now, as when a watcher ends.
      for (GDBusMethodInvocation* held : held_) {
        g_dbus_method_invocation_return_dbus_error(held, "org.freedesktop.DBus.Error.NoReply",
                                                   "the watcher ended");
      }
      held_.clear();
      if (registration_) g_dbus_connection_unregister_object(connection, registration_);
      if (subscription_) g_dbus_connection_signal_unsubscribe(connection, subscription_);
      if (info_) g_dbus_node_info_unref(info_);
      info_ = nullptr;
    }

    static void on_call(GDBusConnection* connection, const char* sender, const char*,
                        const char* interface, const char* method, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer data) {
      auto* self = static_cast<Watcher*>(data);
      if (std::string_view(interface) == "org.freedesktop.DBus.Properties") {
        self->on_properties_call(method, parameters, invocation);
        return;
      }
      const char* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      if (std::string_view(method) == "RegisterStatusNotifierItem") {
        RegisteredItem item;
        item.service = service;
        item.caller = sender;
        // A path names an object of the caller; anything else a bus name
        // whose item sits at the protocol's usual path.
        if (service[0] == '/') {
          item.bus_name = sender;
          item.path = service;
        } else {
          item.bus_name = service;
          item.path = "/StatusNotifierItem";
        }
        {
          std::lock_guard lock(self->mutex_);
          std::erase_if(self->items_, [&](const RegisteredItem& i) { return i.service == item.service; });
          // A watcher that forgets takes the registration and lists nothing.
          if (!self->forgets_) self->items_.push_back(item);
          self->senders_.emplace_back(item.service, sender);
          self->registered_at_.push_back(std::chrono::steady_clock::now());
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
        g_dbus_connection_emit_signal(connection, nullptr, kStatusNotifierWatcherPath,
                                      kStatusNotifierWatcherName, "StatusNotifierItemRegistered",
                                      g_variant_new("(s)", service), nullptr);
        return;
      }
      // RegisterStatusNotifierHost: another host; this one stays as it is.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // Get and GetAll of the watcher's interface (GDBus checked the interface
    // and the property names; every property is read-only, so no Set comes).
    void on_properties_call(std::string_view method, GVariant* parameters,
                            GDBusMethodInvocation* invocation) {
      const bool all = method == "GetAll";
      const char* property = nullptr;
      if (method == "Get") {
        g_variant_get(parameters, "(&s&s)", nullptr, &property);
      } else if (!all) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.PropertyReadOnly",
                                                   "the watcher's properties are read-only");
        return;
      }
      const bool reads_list = all || std::string_view(property) == "RegisteredStatusNotifierItems";
      std::unique_lock lock(mutex_);
      if (reads_list) {
        ++list_reads_;
        switch (list_answers_) {
          case ListAnswers::yes:
            break;
          case ListAnswers::error:
            lock.unlock();
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                       "the watcher could not read its items");
            return;
          case ListAnswers::never:
            held_.push_back(invocation);  // answered when the watcher stops
            return;
        }
      }
      GVariant* reply = nullptr;
      if (all) {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
        for (const char* name :
             {"RegisteredStatusNotifierItems", "IsStatusNotifierHostRegistered", "ProtocolVersion"}) {
          g_variant_builder_add(&builder, "{sv}", name, property_value(name));
        }
        reply = g_variant_new("(a{sv})", &builder);
      } else {
        reply = g_variant_new("(v)", property_value(property));
      }
      lock.unlock();
      g_dbus_method_invocation_return_value(invocation, reply);
    }

    // A property's value (floating); the mutex is held.
    GVariant* property_value(std::string_view name) const {
      if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(host_);
      if (name == "ProtocolVersion") return g_variant_new_int32(0);
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
      for (const auto& item : items_) g_variant_builder_add(&builder, "s", listed_name(item).c_str());
      return g_variant_builder_end(&builder);
    }

    // An item as the list names it. An item registered by its path has no
    // well-known name: its caller's unique name stands in.
    std::string listed_name(const RegisteredItem& item) const {
      switch (listed_as_) {
        case ListedAs::registered:
          return item.service;
        case ListedAs::well_known_name:
          return item.bus_name;
        case ListedAs::well_known_name_and_path:
          return item.bus_name + item.path;
        case ListedAs::unique_name:
          return item.caller;
        case ListedAs::unique_name_and_path:
          return item.caller + item.path;
        case ListedAs::bare_path:
          return item.path;
      }
      return item.service;
    }

    // An item whose name (or whose caller) leaves the bus is gone.
    static void on_owner_changed(GDBusConnection* connection, const char*, const char*,
                                 const char*, const char*, GVariant* parameters, gpointer data) {
      auto* self = static_cast<Watcher*>(data);
      const char* name = nullptr;
      const char* new_owner = nullptr;
      g_variant_get(parameters, "(&s&s&s)", &name, nullptr, &new_owner);
      if (*new_owner) return;
      std::vector<std::string> gone;
      {
        std::lock_guard lock(self->mutex_);
        for (const auto& [service, sender] : self->senders_) {
          if (service == name || sender == name) gone.push_back(service);
        }
        std::erase_if(self->senders_, [&](const auto& entry) {
          return entry.first == name || entry.second == name;
        });
        std::erase_if(self->items_, [&](const RegisteredItem& item) {
          return std::find(gone.begin(), gone.end(), item.service) != gone.end();
        });
      }
      for (const auto& service : gone) {
        g_dbus_connection_emit_signal(connection, nullptr, kStatusNotifierWatcherPath,
                                      kStatusNotifierWatcherName, "StatusNotifierItemUnregistered",
                                      g_variant_new("(s)", service.c_str()), nullptr);
      }
    }

    GDBusNodeInfo* info_ = nullptr;
    guint registration_ = 0;
    guint subscription_ = 0;
    mutable std::mutex mutex_;
    bool host_ = false;
    bool forgets_ = false;
    ListedAs listed_as_ = ListedAs::registered;
    ListAnswers list_answers_ = ListAnswers::yes;
    std::vector<GDBusMethodInvocation*> held_;  // unanswered list reads; the peer's thread only
    std::vector<RegisteredItem> items_;
    std::vector<std::pair<std::string, std::string>> senders_;  // service, caller
    std::vector<std::chrono::steady_clock::time_point> registered_at_;
    int list_reads_ = 0;  // reads of RegisteredStatusNotifierItems
    // Last: started once the fields above exist, ended before they go.
    BusPeerThread peer_;
  };

  GDBusConnection* connect() const {
    return g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }

  static void round_trip(GDBusConnection* connection) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }

  bool select_last_item() {
    auto all = items();
    if (all.empty()) return false;
    item_ = all.back();
    return true;
  }

  static std::vector<TrayPixmap> pixmaps_of(GVariant* value) {
    std::vector<TrayPixmap> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    gint32 width = 0;
    gint32 height = 0;
    GVariant* bytes = nullptr;
    while (g_variant_iter_next(&iter, "(ii@ay)", &width, &height, &bytes)) {
      gsize size = 0;
      const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
      out.push_back(TrayPixmap{width, height, std::vector<std::uint8_t>(data, data + size)});
      g_variant_unref(bytes);
    }
    return out;
  }

  static TrayMenuNode node_of(GVariant* layout) {
    TrayMenuNode node;
    gint32 id = 0;
    GVariant* properties = nullptr;
    GVariant* children = nullptr;
    g_variant_get(layout, "(i@a{sv}@av)", &id, &properties, &children);
    node.id = id;
    const char* text = nullptr;
    gboolean flag = FALSE;
    gint32 number = 0;
    if (g_variant_lookup(properties, "type", "&s", &text)) node.type = text;
    if (g_variant_lookup(properties, "label", "&s", &text)) node.label = text;
    if (g_variant_lookup(properties, "enabled", "b", &flag)) node.enabled = flag;
    if (g_variant_lookup(properties, "visible", "b", &flag)) node.visible = flag;
    if (g_variant_lookup(properties, "toggle-type", "&s", &text)) node.toggle_type = text;
    if (g_variant_lookup(properties, "toggle-state", "i", &number)) node.toggle_state = number;
    GVariantIter iter;
    g_variant_iter_init(&iter, children);
    GVariant* child = nullptr;
    while (g_variant_iter_next(&iter, "v", &child)) {
      if (g_variant_is_of_type(child, G_VARIANT_TYPE("(ia{sv}av)"))) {
        node.children.push_back(node_of(child));
      }
      g_variant_unref(child);
    }
    g_variant_unref(properties);
    g_variant_unref(children);
    return node;
  }

  static void on_item_signal(GDBusConnection*, const char* sender, const char*,
                             const char* interface, const char* member, GVariant* parameters,
                             gpointer data) {
    auto* self = static_cast<StatusNotifierHost*>(data);
    gchar* text = g_variant_print(parameters, FALSE);
    self->signals_.push_back(TraySignal{sender ? sender : "", interface, member, text});
    g_free(text);
  }

  std::string address_;
  GDBusConnection* client_ = nullptr;
  std::vector<guint> subscriptions_;
  std::unique_ptr<Watcher> watcher_;
  RegisteredItem item_;
  std::vector<TraySignal> signals_;
};

}  // namespace platform::test
