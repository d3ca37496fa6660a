// The state of one tray icon on the session bus, shared by the
// status-notifier item (tray_status_notifier.cpp) and its dbusmenu menu
// (tray_dbus_menu.cpp). Private to the platform layer.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"
#include "platform/gobject_ptr.hpp"
#include "platform/result.hpp"
#include "platform/tray.hpp"
#include "platform/tray_menu_calls.hpp"

namespace platform::detail {

inline constexpr char kTrayMenuPath[] = "/MenuBar";
inline constexpr char kTrayMenuInterface[] = "com.canonical.dbusmenu";

// The menu's interface description and its handlers (tray_dbus_menu.cpp).
extern const char kTrayMenuXml[];
extern const GDBusInterfaceVTable kTrayMenuVTable;

std::string message_of(const GError* error);

struct TrayMenuLine {
  gint32 number = 0;  // the line's id on the bus: 1, 2, ... in menu order
  TrayMenuEntry entry;
};

class TrayCore : public std::enable_shared_from_this<TrayCore> {
 public:
  ~TrayCore() { close(); }

  // Fixed once created.
  std::string id;
  bool item_is_menu = false;
  std::string bus_name;  // the well-known name taken for the item
  GDBusNodeInfo* item_info = nullptr;
  GDBusNodeInfo* menu_info = nullptr;
  guint item_registration = 0;
  guint menu_registration = 0;
  guint owner_subscription = 0;
  guint watcher_subscription = 0;
  gulong closed_handler = 0;  // the connection's "closed" signal
  MenuCallLimits menu_limits;

  // Whether the desktop shows the item: set on the GUI thread (visible by
  // any), read anywhere.
  std::atomic<bool> visible{true};
  // The bus still holds the item's connection.
  std::atomic<bool> connected{true};
  std::atomic<bool> registered{false};
  std::atomic<bool> host_registered{false};
  // GUI thread only: the unique name of the watcher the item registered
  // with (or is registering with); empty when no watcher owns its name.
  std::string watcher_owner;
  // GUI thread only: the item connection's unique name; watchers may list
  // and drop the item by it rather than by `bus_name`.
  std::string unique_name;
  // GUI thread only: raised by every registration, so that an answer meant
  // for an earlier one is dropped.
  unsigned registration_serial = 0;
  // GUI thread only: when the item registered again after the watcher had
  // dropped it (within the last minute).
  std::deque<std::chrono::steady_clock::time_point> registrations_again;
  // GUI thread only: the pause before registering again, taken back when
  // another watcher comes or the item registers anew meanwhile.
  GuiTimer register_again;
  // GUI thread only: what the shown handler was last told.
  bool reported_shown = false;

  mutable std::mutex mutex;
  // Guarded by the mutex.
  GObjectPtr<GDBusConnection> bus;  // null once closed
  bool closed = false;
  std::function<void(const std::string&)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
  std::function<void(bool)> on_shown_changed;
  std::vector<std::uint8_t> argb;
  gint32 image_width = 0;
  gint32 image_height = 0;
  std::string tooltip;
  std::vector<TrayMenuLine> lines;
  guint32 revision = 1;

  bool shown() const { return visible && connected && registered && host_registered; }
  bool is_closed() const {
    std::lock_guard lock(mutex);
    return closed;
  }
  // The connection while the tray is open; null once closed.
  GObjectPtr<GDBusConnection> current_bus() const {
    std::lock_guard lock(mutex);
    return bus;
  }

  // Unexports the objects, gives up the name and closes the connection;
  // drops the handlers (which may hold handles of this tray). Idempotent,
  // any thread.
  void close();

  // Tells the shown handler, from the GUI loop, when shown() no longer is
  // what it was last told. Call after any change of the flags above; any
  // thread.
  void report_shown();

  // Emits a signal from one of the tray's objects; `parameters` (floating)
  // is consumed. Fails once closed.
  Result<void> emit(const char* path, const char* interface, const char* name, GVariant* parameters);

  // The menu (tray_dbus_menu.cpp). The *_locked ones want the mutex held.
  const TrayMenuLine* line_locked(gint32 number) const;
  TrayMenuLine* line_locked(gint32 number);
  // The properties of line `number` (0 the root) as a floating a{sv}, only
  // those named when `names` is not empty.
  GVariant* line_properties_locked(gint32 number, const std::set<std::string>& names) const;
  // The layout (ia{sv}av) from line `number` down `depth` levels (-1: all).
  GVariant* layout_locked(gint32 number, gint32 depth, const std::set<std::string>& names) const;
  // Tells the host that one property of a line changed.
  Result<void> announce_line(gint32 number, const char* property, guint32 new_revision);
  // A menu event from the host (GUI thread).
  void menu_event(gint32 number, std::string_view event);
};

// The core behind a registration's or subscription's user data (a heap
// weak pointer, freed by drop_weak_core); null once the tray is gone.
inline std::shared_ptr<TrayCore> core_of(gpointer data) {
  return static_cast<std::weak_ptr<TrayCore>*>(data)->lock();
}
inline void drop_weak_core(gpointer data) { delete static_cast<std::weak_ptr<TrayCore>*>(data); }

}  // namespace platform::detail
