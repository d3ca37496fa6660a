// Notification requests and the attention indicators of the main window.
//
// This platform shows no desktop notifications: a request is checked and its
// id remembered, and the answer is always "not accepted", valid or not, so the
// page cannot tell the two apart.
//
// The attention indicators turn the page's counts into three signals of the
// main window: a request for the user's attention, a count badge and a
// progress state on the launcher entry. What was last shown is remembered so
// that each signal is sent only when its value changes; a signal the window
// layer refused is sent again on the next call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/window.hpp"

namespace kestrune {

struct NotificationRequest {
  std::string id;
  std::string body;
  std::string project_id;
  std::string conversation_id;
  std::string category;  // "failures", "completion" or "attention"
  std::optional<std::string> task_id;
};

// Recently seen notification ids with their accepted flag, oldest first.
using RecentNotifications = std::deque<std::pair<std::string, bool>>;
inline constexpr std::size_t kRecentNotificationLimit = 128;

// Checks the request and remembers its id (keeping at most
// kRecentNotificationLimit ids); a repeated id is answered from the
// remembered entry. Returns whether the notification was accepted: always
// false here. An invalid request is remembered nowhere. The window and the
// page generation are not used on this platform.
bool validate_notification(platform::Window& window, const NotificationRequest& request,
                           std::shared_ptr<std::atomic<std::uint64_t>> page_generation,
                           RecentNotifications& recent);

enum class AttentionLevel { Idle, AgentsActive, UrgentAttention, Failures };

// What the indicators last showed. The empty optionals mean "never sent", so
// the first call always sets the badge and the progress state.
struct AttentionCache {
  std::uint32_t badge_count = 0;  // meaningless while badge_urgent is empty
  std::optional<bool> badge_urgent;
  std::uint32_t urgent_count = 0;
  std::optional<AttentionLevel> progress_level;
};

struct LauncherProgressState {
  platform::LauncherProgress status;
  std::optional<std::uint64_t> value;
};
// The launcher progress state shown for a level.
LauncherProgressState launcher_progress_for(AttentionLevel level);

// Brings the window's attention request, badge and progress state in line
// with the counts. Failures of the window layer are dropped; the cache then
// keeps its old value so the change is tried again next time.
void sync_attention_indicators(AttentionCache& cache, platform::Window& window,
                               std::uint32_t attention, bool urgent, std::uint32_t active_agents,
                               std::uint32_t failures);

}  // namespace kestrune
