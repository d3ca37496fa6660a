// A screen-saver service of the tests' own on a private bus, standing in for
// the desktop's: "org.gnome.ScreenSaver" at /org/gnome/ScreenSaver (GNOME
// Shell's) or "org.freedesktop.ScreenSaver" at /org/freedesktop/ScreenSaver,
// with GetActive and the ActiveChanged signal, on a thread of its own
// (bus_peer_thread.hpp). It can answer GetActive, never answer it, or answer
// with the wrong type, and lock and unlock in a burst. It notes who asked
// GetActive last. Destroying it gives the name up.
//
//   test::ScreenSaverStandIn saver(bus.address(), test::ScreenSaverKind::gnome);
//   saver.set_active(true);  // the screen locks: ActiveChanged(true)
#pragma once

#include <gio/gio.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bus_peer_thread.hpp"

namespace platform::test {

enum class ScreenSaverKind { gnome, freedesktop };
enum class ScreenSaverAnswers { yes, never, wrong_type };

class ScreenSaverStandIn {
 public:
  ScreenSaverStandIn(const std::string& address, ScreenSaverKind kind, bool active = false,
                     ScreenSaverAnswers answers = ScreenSaverAnswers::yes)
      : name_(kind == ScreenSaverKind::gnome ? "org.gnome.ScreenSaver" : "org.freedesktop.ScreenSaver"),
        path_(kind == ScreenSaverKind::gnome ? "/org/gnome/ScreenSaver" : "/org/freedesktop/ScreenSaver"),
        active_(active),
        answers_(answers),
        peer_(address, [this](GDBusConnection* connection) { return start(connection); },
              [this](GDBusConnection* connection) { stop(connection); }) {}
  ScreenSaverStandIn(const ScreenSaverStandIn&) = delete;
  ScreenSaverStandIn& operator=(const ScreenSaverStandIn&) = delete;

  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }

  // Locks or unlocks, with ActiveChanged.
  void set_active(bool active) {
    peer_.invoke([this, active] {
      {
        std::lock_guard lock(mutex_);
        active_ = active;
      }
      g_dbus_connection_emit_signal(peer_.connection(), nullptr, path_.c_str(), name_.c_str(),
                                    "ActiveChanged", g_variant_new("(b)", active), nullptr);
    });
  }
  // Locks and unlocks in turn, `times` ActiveChanged in one burst from the
  // value it has now: an even number leaves it as it was.
  void flip(int times) {
    peer_.invoke([this, times] {
      bool active = false;
      {
        std::lock_guard lock(mutex_);
        active = active_;
      }
      for (int i = 0; i < times; ++i) {
        active = !active;
        g_dbus_connection_emit_signal(peer_.connection(), nullptr, path_.c_str(), name_.c_str(),
                                      "ActiveChanged", g_variant_new("(b)", active), nullptr);
      }
      {
        std::lock_guard lock(mutex_);
        active_ = active;
      }
      g_dbus_connection_flush_sync(peer_.connection(), nullptr, nullptr);
    });
  }
  // How many times GetActive was asked, and the unique name of the
  // connection that asked last (empty: none yet).
  int get_active_calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::string last_caller() const {
    std::lock_guard lock(mutex_);
    return last_caller_;
  }

 private:
  std::string xml() const {
    return "<node><interface name=\"" + name_ +
           "\">"
           "<method name=\"GetActive\"><arg type=\"" +
           std::string(answers_ == ScreenSaverAnswers::wrong_type ? "s" : "b") +
           "\" direction=\"out\"/></method>"
           "<method name=\"SetActive\"><arg type=\"b\" direction=\"in\"/>"
           "<arg type=\"b\" direction=\"out\"/></method>"
           "<signal name=\"ActiveChanged\"><arg type=\"b\"/></signal>"
           "</interface></node>";
  }

  std::string start(GDBusConnection* connection) {
    GError* error = nullptr;
    info_ = g_dbus_node_info_new_for_xml(xml().c_str(), &error);
    if (!info_) return BusPeerThread::take(error);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(connection, path_.c_str(), info_->interfaces[0],
                                                      &vtable, this, nullptr, &error);
    if (!registration_) return BusPeerThread::take(error);
    return BusPeerThread::own_name(connection, name_.c_str());
  }

  void stop(GDBusConnection* connection) {
    // Calls it never answered get an error now, as when a service ends.
    for (GDBusMethodInvocation* held : held_) {
      g_dbus_method_invocation_return_dbus_error(held, "org.freedesktop.DBus.Error.NoReply",
                                                 "the screen saver ended");
    }
    held_.clear();
    if (registration_) g_dbus_connection_unregister_object(connection, registration_);
    if (info_) g_dbus_node_info_unref(info_);
    info_ = nullptr;
  }

  static void on_call(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                      GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<ScreenSaverStandIn*>(data);
    if (std::string_view(method) != "GetActive") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
      return;
    }
    bool active = false;
    {
      std::lock_guard lock(self->mutex_);
      ++self->calls_;
      self->last_caller_ = sender ? sender : "";
      active = self->active_;
    }
    switch (self->answers_) {
      case ScreenSaverAnswers::yes:
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", active));
        break;
      case ScreenSaverAnswers::never:
        self->held_.push_back(invocation);  // answered when the service ends
        break;
      case ScreenSaverAnswers::wrong_type:
        // A service whose GetActive says something else than whether it is active.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", "yes"));
        break;
    }
  }

  const std::string name_;
  const std::string path_;
  mutable std::mutex mutex_;
  bool active_;
  int calls_ = 0;
  std::string last_caller_;
  const ScreenSaverAnswers answers_;
  GDBusNodeInfo* info_ = nullptr;
  guint registration_ = 0;
  std::vector<GDBusMethodInvocation*> held_;  // the peer's thread only
  // Last: started once the fields above exist, ended before they go.
  BusPeerThread peer_;
};

}  // namespace platform::test
