// A private message bus for tests: a dbus-daemon of the test's own, stopped
// with the object, so that nothing reaches the desktop session's bus.
//
// The daemon reads a configuration of its own, not the system's session.conf:
// that one names the system's service directories, so on a desktop a name the
// test leaves unowned (the settings portal, the status-notifier watcher) would
// be started from there and answer. This bus holds only what the test puts on
// it; its socket lies in a directory of the object's own, removed with it.
#pragma once

#include <gio/gio.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>

namespace platform::test {

// A session bus with the standard allow-all policy and nothing activatable:
// no <servicedir>, no <standard_session_servicedirs/>, no <include>. With a
// `max_message_size`, the bus drops every connection that sends a larger
// message, as a bus drops a peer that breaks its limits.
inline std::string private_bus_config(const std::string& socket_dir,
                                      std::optional<std::size_t> max_message_size = std::nullopt) {
  char* escaped = g_markup_escape_text(socket_dir.c_str(), -1);
  std::string config =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n"
      "  <type>session</type>\n"
      "  <listen>unix:dir=" +
      std::string(escaped) +
      "</listen>\n"
      "  <auth>EXTERNAL</auth>\n"
      "  <policy context=\"default\">\n"
      "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
      "    <allow eavesdrop=\"true\"/>\n"
      "    <allow own=\"*\"/>\n"
      "  </policy>\n" +
      (max_message_size ? "  <limit name=\"max_message_size\">" +
                              std::to_string(*max_message_size) + "</limit>\n"
                        : std::string()) +
      "</busconfig>\n";
  g_free(escaped);
  return config;
}

class PrivateBus {
 public:
  PrivateBus() : PrivateBus(std::nullopt) {}
  // A bus that drops every connection sending a message larger than
  // `max_message_size` bytes.
  explicit PrivateBus(std::size_t max_message_size)
      : PrivateBus(std::optional<std::size_t>(max_message_size)) {}
  ~PrivateBus() {
    stop();
    remove_dir();
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

  // Ends the bus: every connection to it closes. Idempotent.
  void stop() {
    if (!daemon_) return;
    g_subprocess_force_exit(daemon_);
    g_subprocess_wait(daemon_, nullptr, nullptr);
    g_object_unref(daemon_);
    daemon_ = nullptr;
  }

  // A connection of the test's own to the bus; the caller unrefs it.
  GDBusConnection* connect() const {
    return g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }

 private:
  explicit PrivateBus(std::optional<std::size_t> max_message_size) {
    // Under /tmp rather than TMPDIR: a socket's path must stay short (108
    // bytes), and tests point TMPDIR into deep temporary roots.
    char pattern[] = "/tmp/kestrune-bus-XXXXXX";
    if (!g_mkdtemp(pattern)) throw std::runtime_error("could not make the bus's directory");
    dir_ = pattern;
    const std::string config_path = dir_ + "/bus.conf";
    const std::string config = private_bus_config(dir_, max_message_size);
    GError* error = nullptr;
    if (!g_file_set_contents(config_path.c_str(), config.c_str(), -1, &error)) {
      const std::string message = error->message;
      g_error_free(error);
      remove_dir();
      throw std::runtime_error("could not write the bus's configuration: " + message);
    }
    const std::string config_arg = "--config-file=" + config_path;
    daemon_ = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error, "dbus-daemon",
                               config_arg.c_str(), "--nofork", "--nopidfile", "--print-address=1",
                               nullptr);
    if (!daemon_) {
      const std::string message = error ? error->message : "could not start dbus-daemon";
      if (error) g_error_free(error);
      remove_dir();
      throw std::runtime_error(message);
    }
    GDataInputStream* lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_));
    char* line = g_data_input_stream_read_line(lines, nullptr, nullptr, &error);
    g_object_unref(lines);
    if (!line) {
      if (error) g_error_free(error);
      stop();
      remove_dir();
      throw std::runtime_error("dbus-daemon printed no address");
    }
    address_ = line;
    g_free(line);
  }

  // The daemon removes its socket when it ends; whatever is left goes too.
  void remove_dir() {
    GDir* dir = g_dir_open(dir_.c_str(), 0, nullptr);
    if (dir) {
      while (const char* name = g_dir_read_name(dir)) g_unlink((dir_ + "/" + name).c_str());
      g_dir_close(dir);
    }
    g_rmdir(dir_.c_str());
  }

  std::string dir_;
  GSubprocess* daemon_ = nullptr;
  std::string address_;
};

// Unsets DBUS_SESSION_BUS_ADDRESS for a scope and puts back what it was, for
// the checks of our own code's "the session names no bus" path. Keep the
// scope to calls into our own code: unset, GLib looks for a bus of its own
// when GTK or WebKit asks for one (the desktop's, through XDG_RUNTIME_DIR, or
// one started through dbus-launch). Made before the scope with an empty
// address, an application sees no bus either, and GLib gives up at once.
class SessionBusUnset {
 public:
  SessionBusUnset() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = address;
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ~SessionBusUnset() {
    if (saved_) setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
  }
  SessionBusUnset(const SessionBusUnset&) = delete;
  SessionBusUnset& operator=(const SessionBusUnset&) = delete;

 private:
  std::optional<std::string> saved_;
};

// Waits until the bus has seen everything the connection sent before (its
// match rules in particular): one round trip to the bus itself.
inline void bus_round_trip(GDBusConnection* connection) {
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (reply) g_variant_unref(reply);
}

// The most bytes the bus has held queued for the connection named
// `unique_name` at once, from the bus's own statistics: every message routed
// to a connection passes through that queue, so one of N bytes that was
// routed to it shows as a peak of N or more, whether or not the connection's
// handlers took any notice. -1 when the bus could not tell.
inline long long peak_bytes_routed_to(GDBusConnection* asker, const std::string& unique_name) {
  GVariant* reply = g_dbus_connection_call_sync(
      asker, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Debug.Stats",
      "GetConnectionStats", g_variant_new("(s)", unique_name.c_str()), G_VARIANT_TYPE("(a{sv})"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!reply) return -1;
  GVariant* stats = g_variant_get_child_value(reply, 0);
  guint32 peak = 0;
  const bool found = g_variant_lookup(stats, "PeakOutgoingBytes", "u", &peak);
  g_variant_unref(stats);
  g_variant_unref(reply);
  return found ? static_cast<long long>(peak) : -1;
}

// A peer of the test's own broadcasts these signals, each with one argument,
// a text of `bytes` bytes (any peer may send any signal), beside a listener
// of the test's own that takes every signal from any sender. What the bus
// routed: the most it held queued at once for the listener (which shows
// that the signals went out) and for the connection named `watched`; -1
// where the bus could not tell.
struct ForgedSignal {
  const char* path;
  const char* interface;
  const char* member;
};
struct RoutedBytes {
  long long to_listener = -1;
  long long to_watched = -1;
};
inline RoutedBytes broadcast_forged_signals(const PrivateBus& bus, const std::string& watched,
                                            std::initializer_list<ForgedSignal> signals,
                                            std::size_t bytes) {
  RoutedBytes routed;
  GDBusConnection* listener = bus.connect();
  GDBusConnection* forger = bus.connect();
  if (listener && forger) {
    const guint listening = g_dbus_connection_signal_subscribe(
        listener, nullptr, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*, gpointer) {},
        nullptr, nullptr);
    bus_round_trip(listener);
    const std::string text(bytes, 'x');
    for (const ForgedSignal& signal : signals) {
      g_dbus_connection_emit_signal(forger, nullptr, signal.path, signal.interface, signal.member,
                                    g_variant_new("(s)", text.c_str()), nullptr);
    }
    g_dbus_connection_flush_sync(forger, nullptr, nullptr);
    // The bus has routed what the forger sent before it answers this.
    bus_round_trip(forger);
    routed.to_listener = peak_bytes_routed_to(forger, g_dbus_connection_get_unique_name(listener));
    routed.to_watched = peak_bytes_routed_to(forger, watched);
    g_dbus_connection_signal_unsubscribe(listener, listening);
  }
  for (GDBusConnection* connection : {listener, forger}) {
    if (!connection) continue;
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
  return routed;
}

}  // namespace platform::test
