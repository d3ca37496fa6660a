/*
 * Opens session-bus connections with a time limit and reads the bus's answers about name owners.
 * connect_bus_bounded makes the blocking handshake on the calling thread while a watchdog thread
 * cancels it once kSessionBusConnectLimit passes; connect_own_session_bus and session_bus reach it
 * only with the address DBUS_SESSION_BUS_ADDRESS names. session_bus caches the connection in
 * AppCore and, after a failure, repeats the stored error until kSessionBusRetryAfter has passed.
 */
#include "platform/session_bus.hpp"

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/app_core.hpp"

namespace platform::detail {

Result<GObjectPtr<GDBusConnection>> connect_bus_bounded(const std::string& address) {
  auto cancellable = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
  // The predicate makes a notify that comes before the wait harmless, and the handshake is
  // cancelled only when the wait times out with finished still false.
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!finished_cv.wait_for(lock, kSessionBusConnectLimit, [&] { return finished; })) {
      g_cancellable_cancel(cancellable.get());
    }
  });
  GError* raw_error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable.get(), &raw_error);
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  finished_cv.notify_all();
  // Joined before returning, because the watchdog refers to locals of this frame by reference.
  watchdog.join();
  std::unique_ptr<GError, GErrorDeleter> error(raw_error);
  if (!connection) {
    // A cancelled handshake is reported as a timeout, whatever error GLib filled in.
    if (g_cancellable_is_cancelled(cancellable.get())) {
      return fail("the session bus did not answer in time");
    }
    return fail(std::string("could not connect to the session bus: ") +
                (error ? error->message : "unknown error"));
  }
  // A bus that goes away must not end the program (GLib's default for a
  // bus connection).
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  return GObjectPtr<GDBusConnection>::adopt(connection);
}

Result<GObjectPtr<GDBusConnection>> connect_own_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return fail("no session bus: DBUS_SESSION_BUS_ADDRESS is not set");
  return connect_bus_bounded(address);
}

std::optional<NameOwnerChange> name_owner_change(const char* sender, GVariant* parameters) {
  if (!sender || std::string_view(sender) != "org.freedesktop.DBus") return std::nullopt;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return std::nullopt;
  const char* name = nullptr;
  const char* new_owner = nullptr;
  // The old owner, the middle string, is skipped with a null pointer; name and new_owner point
  // into parameters rather than being copied.
  g_variant_get(parameters, "(&s&s&s)", &name, nullptr, &new_owner);
  return NameOwnerChange{name, new_owner};
}

std::string name_owner_of_answer(GObject* source, GAsyncResult* result) {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (!reply) return {};
  const char* name = nullptr;
  g_variant_get(reply, "(&s)", &name);
  std::string owner = name;
  g_variant_unref(reply);
  return owner;
}

Result<GDBusConnection*> session_bus(AppCore& core) {
  // A connection the bus has closed is dropped below and replaced, not returned.
  if (core.session_bus && !g_dbus_connection_is_closed(core.session_bus.get())) {
    return core.session_bus.get();
  }
  core.session_bus.reset();
  const auto now = std::chrono::steady_clock::now();
  // Example: after a failure at time t, every call before t plus 30 seconds returns the stored
  // message without touching the bus.
  if (core.session_bus_failed_at && now - *core.session_bus_failed_at < kSessionBusRetryAfter) {
    return fail(core.session_bus_error);
  }
  // Only a bus the session names: asking GLib for "the session bus" without
  // one would try to launch a bus for the program.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return fail("no session bus: DBUS_SESSION_BUS_ADDRESS is not set");
  auto connected = connect_bus_bounded(address);
  if (!connected) {
    core.session_bus_failed_at = now;
    core.session_bus_error = connected.error();
    return fail(connected.error());
  }
  core.session_bus_failed_at.reset();
  // When the bus goes away, the next call connects again.
  core.session_bus = std::move(connected).value();
  return core.session_bus.get();
}

}  // namespace platform::detail
