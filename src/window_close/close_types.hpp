// The records of the close protocol, shared by the close coordinator, the
// page's commands and the events that tell the page about a close.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "connection/connection_mode.hpp"
#include "platform/channel.hpp"

namespace kestrune {

// How the page sees the attached service: ours to stop, or someone else's.
enum class ServiceOwnership { Owned, Attached };

// Where a close request stands.
enum class CloseAck { Asked, Acknowledged, TimedOut, Answered };

// What the page is (or would be) told: "desktop:close-requested".
struct CloseRequestedPayload {
  std::string request_id;  // 32 lowercase hex digits
  std::uint32_t active_agents = 0;
  ServiceOwnership ownership = ServiceOwnership::Owned;
  bool tray_available = true;
};

// The identity of a service as one page shows it; every step of a close
// request acts only while the request still carries the identity it was made with.
struct CloseIdentity {
  std::uint64_t session_number = 0;
  std::uint64_t page_generation = 0;
  friend bool operator==(const CloseIdentity&, const CloseIdentity&) = default;
};

struct PendingClose {
  // Wakes the acknowledgement timer; absent when no timer waits.
  std::optional<platform::Sender<bool>> waiter;
  CloseRequestedPayload payload;
  std::uint64_t session_number = 0;
  std::uint64_t page_generation = 0;
  CloseAck ack = CloseAck::Asked;
  std::chrono::steady_clock::time_point asked_at;
};

struct ServiceSession {
  std::string service_id;
  std::uint64_t session_number = 0;
  std::uint64_t page_generation = 0;
  ServiceOwnership ownership = ServiceOwnership::Owned;
};

// Guarded by WindowClose's close mutex.
struct CloseState {
  std::optional<PendingClose> pending;
  std::optional<ServiceSession> session;
  std::optional<std::string> service_origin;
  std::uint64_t session_counter = 0;
  std::uint64_t page_generation = 0;
  bool smoke = false;
  std::optional<ConnectionMode> session_mode;
};

enum class CloseAction { Tray, Quit, Cancel };

struct CloseDecision {
  bool remember = false;  // only ever true for tray and quit
  CloseAction action = CloseAction::Quit;
  bool from_shell = false;  // taken by the shell itself, not answered by the page
};

}  // namespace kestrune
