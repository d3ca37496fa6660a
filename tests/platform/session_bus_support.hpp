// A private message bus for tests: a dbus-daemon of the test's own, stopped
// with the object, so that nothing reaches the desktop session's bus.
#pragma once

#include <gio/gio.h>
#include <glib.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::test {

class PrivateBus {
 public:
  // A session bus as desktops run it.
  PrivateBus() { start({"dbus-daemon", "--session"}); }
  // A session bus that drops every connection sending a message larger than
  // `max_message_size` bytes, as a bus drops a peer that breaks its limits.
  explicit PrivateBus(std::size_t max_message_size) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrune-bus-XXXXXX.conf").string();
    const int fd = mkstemps(pattern.data(), 5);
    if (fd < 0) throw std::runtime_error("could not write the bus configuration");
    config_ = pattern;
    const std::string config =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
        "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
        "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
        "<limit name=\"max_message_size\">" + std::to_string(max_message_size) + "</limit>"
        "</busconfig>\n";
    const bool written = write(fd, config.data(), config.size()) == static_cast<ssize_t>(config.size());
    close(fd);
    if (!written) {
      unlink(config_.c_str());
      throw std::runtime_error("could not write the bus configuration");
    }
    const std::string option = "--config-file=" + config_;
    start({"dbus-daemon", option.c_str()});
  }
  ~PrivateBus() {
    stop();
    if (!config_.empty()) unlink(config_.c_str());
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
  void start(std::initializer_list<const char*> command) {
    std::vector<const char*> argv(command);
    for (const char* option : {"--nofork", "--nopidfile", "--print-address=1"}) argv.push_back(option);
    argv.push_back(nullptr);
    GError* error = nullptr;
    daemon_ = g_subprocess_newv(argv.data(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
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

  GSubprocess* daemon_ = nullptr;
  std::string address_;
  std::string config_;  // a configuration file of the test's own, removed with the bus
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
