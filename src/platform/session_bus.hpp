// The application's connection to the desktop session's message bus (private
// to the platform layer; GUI thread only).
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gobject_ptr.hpp"
#include "platform/result.hpp"

namespace platform::detail {

struct AppCore;

// How long making the connection may hold up the GUI thread.
inline constexpr std::chrono::milliseconds kSessionBusConnectLimit{500};
// After a failed attempt, calls fail at once for this long instead of trying again.
inline constexpr std::chrono::seconds kSessionBusRetryAfter{30};

// The session bus, connected on first use and kept in the application's core
// (reconnected when the bus closed it). Fails without waiting when the
// session names no bus: no bus is ever started for the program (no
// autolaunch). A connection that does not come up within the limit is given
// up, and so are the attempts of the next half minute.
Result<GDBusConnection*> session_bus(AppCore& core);

// A connection of its own to the message bus at `address`, given up after
// kSessionBusConnectLimit (a bus that takes the socket but never answers the
// handshake). A bus that goes away does not end the program.
Result<GObjectPtr<GDBusConnection>> connect_bus_bounded(const std::string& address);

// A connection of its own to the session bus the environment names, within
// the same limit. Fails at once when the session names no bus; never starts
// one.
Result<GObjectPtr<GDBusConnection>> connect_own_session_bus();

// What a NameOwnerChanged signal announces: a name and its new owner (empty:
// none). None when the signal did not come from the bus itself (any peer may
// send a signal of that name), or is of another type. The texts live as long
// as `parameters`.
struct NameOwnerChange {
  std::string_view name;
  std::string_view new_owner;
};
std::optional<NameOwnerChange> name_owner_change(const char* sender, GVariant* parameters);

// The owner in the bus's answer to GetNameOwner; empty when the call failed
// (nobody owns the name).
std::string name_owner_of_answer(GObject* source, GAsyncResult* result);

}  // namespace platform::detail
