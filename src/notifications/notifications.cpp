/*
 * Validates notification requests and keeps the main window's attention indicators in step with
 * the page's counts. validate_notification checks each field against ASCII and size rules. It then
 * answers a repeated id from the recent list, or appends a new id as refused and trims the oldest
 * entries past the limit. sync_attention_indicators compares the counts with the AttentionCache
 * and calls the window only for a signal whose value changed. It updates the cache only when that
 * call succeeded.
 */
#include "notifications/notifications.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace kestrune {

namespace {

constexpr std::size_t kMaxIdentifierBytes = 128;
constexpr std::size_t kUuidBytes = 36;
constexpr std::size_t kMaxBodyBytes = 2048;
// Categories are matched exactly, case included.
constexpr std::array<std::string_view, 3> kCategories = {"failures", "completion", "attention"};

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 1 to 128 bytes, beginning with an ASCII letter or digit, made of ASCII
// letters, digits, "-" and "_".
bool is_identifier(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdentifierBytes || !is_ascii_alnum(text.front())) {
    return false;
  }
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
}

// 36 bytes of hex digits and dashes, anywhere: the page's ids from
// crypto.randomUUID(), checked loosely.
bool is_uuid_form(std::string_view text) {
  // Only the length and the character set are checked: hex digits and dashes may appear in any
  // order.
  return text.size() == kUuidBytes &&
         std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_hex(c) || c == '-'; });
}

bool is_valid_request(const NotificationRequest& request) {
  // An id may take either form; the other ids must be identifiers.
  if (!is_uuid_form(request.id) && !is_identifier(request.id)) return false;
  // The body length is counted in bytes, not characters.
  if (request.body.empty() || request.body.size() > kMaxBodyBytes) return false;
  if (!is_identifier(request.project_id) || !is_identifier(request.conversation_id)) return false;
  if (request.task_id && !is_identifier(*request.task_id)) return false;
  return std::find(kCategories.begin(), kCategories.end(), request.category) != kCategories.end();
}

}  // namespace

bool validate_notification(platform::Window& /*window*/, const NotificationRequest& request,
                           std::shared_ptr<std::atomic<std::uint64_t>> page_generation,
                           RecentNotifications& recent) {
  // Nothing is shown here, so the page generation that would tie a later
  // activation to its page is not needed.
  page_generation.reset();
  if (!is_valid_request(request)) return false;
  // A linear scan of at most 128 entries; a repeated id returns its stored flag without moving, so
  // an entry's age follows its first arrival.
  for (const auto& [id, accepted] : recent) {
    if (id == request.id) return accepted;
  }
  recent.emplace_back(request.id, false);
  while (recent.size() > kRecentNotificationLimit) recent.pop_front();
  return false;
}

LauncherProgressState launcher_progress_for(AttentionLevel level) {
  switch (level) {
    case AttentionLevel::Idle:
      return {platform::LauncherProgress::None, std::nullopt};
    case AttentionLevel::AgentsActive:
      return {platform::LauncherProgress::Indeterminate, std::nullopt};
    case AttentionLevel::UrgentAttention:
      return {platform::LauncherProgress::Paused, 100};
    case AttentionLevel::Failures:
      return {platform::LauncherProgress::Error, 100};
  }
  return {platform::LauncherProgress::None, std::nullopt};
}

void sync_attention_indicators(AttentionCache& cache, platform::Window& window,
                               std::uint32_t attention, bool urgent, std::uint32_t active_agents,
                               std::uint32_t failures) {
  // Ask for the user's attention only when more urgent items arrived and the
  // user is not looking at the window already.
  const std::uint32_t urgent_count = urgent ? attention : 0;
  // Example: the cache holds 2 urgent items and there are now 3, so attention is requested if the
  // window is unfocused. A drop to 1 only lowers the cache, so a later rise to 2 asks again.
  if (urgent_count > cache.urgent_count) {
    const auto focused = window.is_focused();
    if (focused.ok() && !focused.value()) (void)window.request_user_attention();
  }
  cache.urgent_count = urgent_count;

  const bool badge_urgent = attention > 0 && urgent;
  // An empty badge_urgent on the first call forces a send even when the count is zero.
  if (!cache.badge_urgent || attention != cache.badge_count ||
      badge_urgent != *cache.badge_urgent) {
    const std::optional<std::int64_t> count =
        attention > 0 ? std::optional<std::int64_t>(attention) : std::nullopt;
    if (window.set_badge_count(count).ok()) {
      cache.badge_count = attention;
      cache.badge_urgent = badge_urgent;
    }
  }

  // Failures outrank urgency, and urgency outranks activity: 1 failure with 5 active agents shows
  // the error state.
  AttentionLevel level = AttentionLevel::Idle;
  if (failures > 0) {
    level = AttentionLevel::Failures;
  } else if (badge_urgent) {
    level = AttentionLevel::UrgentAttention;
  } else if (active_agents > 0) {
    level = AttentionLevel::AgentsActive;
  }
  if (cache.progress_level == level) return;
  const LauncherProgressState progress = launcher_progress_for(level);
  if (window.set_progress(progress.status, progress.value).ok()) cache.progress_level = level;
}

}  // namespace kestrune
