// The screen lock as the session's screen-saver services tell it, followed on
// a bus connection of its own. Every callback runs on the GUI loop: the
// subscriptions and calls are made there, on the default main context.
#include "platform/screen_lock.hpp"

#include <gio/gio.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/app.hpp"
#include "platform/app_core.hpp"
#include "platform/gobject_ptr.hpp"
#include "platform/session_bus.hpp"

namespace platform::detail {

namespace {

constexpr char kBusName[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";

struct ScreenSaverService {
  const char* name;
  const char* path;
  const char* interface;
};

constexpr std::array<ScreenSaverService, 2> kServices{{
    {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver"},
    {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver"},
}};

// What one service said (GUI thread only).
struct ServiceState {
  std::string owner;  // the unique name that owns the service's name; empty: none
  bool active = false;
  // An ActiveChanged of this owner came in: it is newer than any answer to
  // GetActive still on its way.
  bool signalled = false;
  // Raised whenever the owner changes, so that a late answer meant for an
  // earlier owner is dropped.
  unsigned serial = 0;
  guint owner_subscription = 0;
  guint active_subscription = 0;
};

class LockCore : public std::enable_shared_from_this<LockCore> {
 public:
  ~LockCore() { close(); }

  GObjectPtr<GDBusConnection> bus;  // null once closed
  std::array<ServiceState, kServices.size()> services;
  std::function<void(bool)> on_changed;
  bool reported = false;  // what on_changed was last told
  std::atomic<bool> locked{false};

  void close() {
    if (!bus) return;
    for (auto& service : services) {
      if (service.owner_subscription) g_dbus_connection_signal_unsubscribe(bus.get(), service.owner_subscription);
      if (service.active_subscription) g_dbus_connection_signal_unsubscribe(bus.get(), service.active_subscription);
      service = ServiceState{};
    }
    g_dbus_connection_close(bus.get(), nullptr, nullptr, nullptr);
    bus.reset();
    on_changed = nullptr;
    locked = false;
  }

  // Works out the lock from what every service said and tells the handler
  // when it changed.
  void update() {
    bool now = false;
    for (const auto& service : services) now = now || (!service.owner.empty() && service.active);
    locked = now;
    if (now == reported) return;
    reported = now;
    if (on_changed) {
      auto handler = on_changed;  // the handler may drop this core
      guarded("the screen lock handler", [&] { handler(now); });
    }
  }

  void ask_active(std::size_t index);

  // The service's name has a new owner (empty: none); a new owner is asked
  // what it shows.
  void follow(std::size_t index, std::string_view owner) {
    ServiceState& service = services[index];
    if (service.owner == owner) return;
    service.owner = owner;
    service.active = false;
    service.signalled = false;
    ++service.serial;
    update();
    if (!service.owner.empty()) ask_active(index);
  }
};

// The user data of a subscription: which core, which service.
struct ServiceRef {
  std::weak_ptr<LockCore> core;
  std::size_t index = 0;
};
void drop_service_ref(gpointer data) { delete static_cast<ServiceRef*>(data); }

// A call on its way: to which owner, at which serial.
struct ServiceCall {
  std::weak_ptr<LockCore> core;
  std::size_t index = 0;
  std::string owner;
  unsigned serial = 0;
};

void on_active_answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ServiceCall> call(static_cast<ServiceCall*>(data));
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  bool active = false;
  if (reply) {
    // The reply's type is checked by the call: (b).
    gboolean value = FALSE;
    g_variant_get(reply, "(b)", &value);
    active = value != FALSE;
    g_variant_unref(reply);
  }
  auto core = call->core.lock();
  if (!core || !core->bus) return;
  ServiceState& service = core->services[call->index];
  if (service.owner != call->owner || service.serial != call->serial || service.signalled) return;
  service.active = active;
  core->update();
}

void LockCore::ask_active(std::size_t index) {
  const ServiceState& service = services[index];
  const ScreenSaverService& which = kServices[index];
  // Asked of the unique name, never of the well-known one, and without
  // auto-start: only a service that is running answers.
  g_dbus_connection_call(bus.get(), service.owner.c_str(), which.path, which.interface, "GetActive",
                         nullptr, G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                         static_cast<int>(kScreenSaverAnswerLimit.count()), nullptr, on_active_answer,
                         new ServiceCall{weak_from_this(), index, service.owner, service.serial});
}

void on_name_owner_changed(GDBusConnection*, const char* sender, const char*, const char*,
                           const char*, GVariant* parameters, gpointer data) {
  const auto change = name_owner_change(sender, parameters);
  const auto* ref = static_cast<const ServiceRef*>(data);
  if (!change || change->name != kServices[ref->index].name) return;
  auto core = ref->core.lock();
  if (core && core->bus) core->follow(ref->index, change->new_owner);
}

void on_active_changed(GDBusConnection*, const char* sender, const char*, const char*,
                       const char*, GVariant* parameters, gpointer data) {
  const auto* ref = static_cast<const ServiceRef*>(data);
  auto core = ref->core.lock();
  if (!core || !core->bus) return;
  ServiceState& service = core->services[ref->index];
  // Only the service's current owner speaks for it: any peer can send a
  // signal of that name.
  if (!sender || service.owner.empty() || service.owner != sender) return;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean value = FALSE;
  g_variant_get(parameters, "(b)", &value);
  service.active = value != FALSE;
  service.signalled = true;
  core->update();
}

// The bus's answer to who owns a service's name, asked once at the start;
// later changes come as NameOwnerChanged. An error: nobody does.
void on_owner_answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ServiceRef> ref(static_cast<ServiceRef*>(data));
  const std::string owner = name_owner_of_answer(source, result);
  auto core = ref->core.lock();
  if (core && core->bus) core->follow(ref->index, owner);
}

class ScreenLockWatch final : public ScreenLock {
 public:
  explicit ScreenLockWatch(std::shared_ptr<LockCore> core) : core_(std::move(core)) {}
  // Closed on the GUI thread, where its callbacks run.
  ~ScreenLockWatch() override {
    std::shared_ptr<LockCore> core = std::move(core_);
    if (on_gui_thread()) {
      core->close();
    } else {
      post_to_gui([core] { core->close(); });
    }
  }
  bool locked() const override { return core_->locked; }

 private:
  std::shared_ptr<LockCore> core_;
};

}  // namespace

}  // namespace platform::detail

namespace platform {

Result<std::shared_ptr<ScreenLock>> watch_screen_lock(const App& app,
                                                      std::function<void(bool locked)> on_changed) {
  if (!app) return fail("the application was not built");
  if (!detail::on_gui_thread()) return fail("the screen lock must be followed from the GUI thread");
  GMainContext* current = g_main_context_get_thread_default();
  if (current && current != g_main_context_default()) {
    return fail("the screen lock must be followed outside any private main context");
  }
  auto connected = detail::connect_own_session_bus();
  if (!connected) return fail("cannot follow the screen lock: " + connected.error());

  auto core = std::make_shared<detail::LockCore>();
  core->bus = std::move(connected).value();
  core->on_changed = std::move(on_changed);
  GDBusConnection* bus = core->bus.get();
  for (std::size_t index = 0; index < detail::kServices.size(); ++index) {
    const auto& which = detail::kServices[index];
    auto& service = core->services[index];
    // Listen before asking who owns the name, so no change in between is
    // missed. ActiveChanged only from the name's owner: the bus then routes
    // no other peer's signal of that name to this connection at all, so a
    // peer cannot make the program take in (and GDBus parse) whatever it
    // sends. The handler still checks the owner: a signal sent to this
    // connection by name passes any match rule.
    service.owner_subscription = g_dbus_connection_signal_subscribe(
        bus, detail::kBusName, detail::kBusName, "NameOwnerChanged", detail::kBusPath, which.name,
        G_DBUS_SIGNAL_FLAGS_NONE, detail::on_name_owner_changed,
        new detail::ServiceRef{core, index}, detail::drop_service_ref);
    service.active_subscription = g_dbus_connection_signal_subscribe(
        bus, which.name, which.interface, "ActiveChanged", which.path, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, detail::on_active_changed, new detail::ServiceRef{core, index},
        detail::drop_service_ref);
    g_dbus_connection_call(bus, detail::kBusName, detail::kBusPath, detail::kBusName, "GetNameOwner",
                           g_variant_new("(s)", which.name), G_VARIANT_TYPE("(s)"),
                           G_DBUS_CALL_FLAGS_NONE,
                           static_cast<int>(kScreenSaverAnswerLimit.count()), nullptr,
                           detail::on_owner_answer, new detail::ServiceRef{core, index});
  }
  return std::shared_ptr<ScreenLock>(std::make_shared<detail::ScreenLockWatch>(std::move(core)));
}

}  // namespace platform
