// A private message bus for tests: a dbus-daemon of the test's own, stopped
// with the object, so that nothing reaches the desktop session's bus.
#pragma once

#include <gio/gio.h>
#include <glib.h>

#include <stdexcept>
#include <string>

namespace platform::test {

class PrivateBus {
 public:
  PrivateBus() {
    GError* error = nullptr;
    daemon_ = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error, "dbus-daemon", "--session",
                               "--nofork", "--nopidfile", "--print-address=1", nullptr);
    if (!daemon_) throw std::runtime_error(error ? error->message : "could not start dbus-daemon");
    GDataInputStream* lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_));
    char* line = g_data_input_stream_read_line(lines, nullptr, nullptr, &error);
    g_object_unref(lines);
    if (!line) {
      g_subprocess_force_exit(daemon_);
      throw std::runtime_error("dbus-daemon printed no address");
    }
    address_ = line;
    g_free(line);
  }
  ~PrivateBus() {
    g_subprocess_force_exit(daemon_);
    g_subprocess_wait(daemon_, nullptr, nullptr);
    g_object_unref(daemon_);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

  // A connection of the test's own to the bus; the caller unrefs it.
  GDBusConnection* connect() const {
    return g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }

 private:
  GSubprocess* daemon_ = nullptr;
  std::string address_;
};

// Waits until the bus has seen everything the connection sent before (its
// match rules in particular): one round trip to the bus itself.
inline void bus_round_trip(GDBusConnection* connection) {
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (reply) g_variant_unref(reply);
}

}  // namespace platform::test
