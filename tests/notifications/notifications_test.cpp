/*
 * Checks the validation of notification requests and the launcher attention indicators against
 * FakeWindow. Validity is read through remembered(): only a request that passes validation has its
 * id stored in RecentNotifications. A table of single-field changes to one valid request probes
 * the limits of each field. Another test treats the recent list as a sliding window of 128 ids.
 * The sync helper feeds Metrics into sync_attention_indicators and keeps one AttentionCache across
 * calls. This shows that the badge, progress and attention requests are sent only on a change, and
 * shows how refused calls are retried.
 */
#include "notifications/notifications.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_window.hpp"

namespace kestrune {
namespace {

using platform::LauncherProgress;
using testing::FakeWindow;
using Progress = FakeWindow::Progress;

// Every field of this request is valid, so each case in the table changes one field and expects
// only that field to decide the result.
NotificationRequest valid_request() {
  return NotificationRequest{.id = "3f2a9c1e-7b4d-4e8a-9c0f-1a2b3c4d5e6f",
                             .body = "任务已完成",
                             .project_id = "desktop-smoke",
                             .conversation_id = "conv_1",
                             .category = "completion",
                             .task_id = std::nullopt};
}

// Builds bodies out of multi-byte characters. Each "任" is 3 bytes, so 682 copies make 2046 bytes,
// which is within the 2048-byte limit. 700 copies make 2100 bytes, which is over it. The body
// limit is therefore counted in bytes, not in characters.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The answer is "not accepted" whether the request is valid or not; only a
// valid request is remembered, which is how the tests tell them apart.
bool remembered(const NotificationRequest& request) {
  // A fresh window and list for every call, so the only id that can end up in the list is this
  // request's own.
  FakeWindow window;
  RecentNotifications recent;
  const bool accepted =
      validate_notification(window, request, std::make_shared<std::atomic<std::uint64_t>>(0), recent);
  EXPECT_FALSE(accepted);
  // The list starts empty and one request is validated, so it can hold at most one entry.
  EXPECT_LE(recent.size(), 1u);
  if (recent.empty()) return false;
  EXPECT_EQ(recent.front().first, request.id);
  // The flag of a newly remembered entry is false. This is checked here for every valid case.
  EXPECT_FALSE(recent.front().second);
  return true;
}

// The 36-byte id cases show that an id passes if it is either in the 36-byte UUID form or is an
// identifier up to 128 bytes made of ASCII letters, digits, '-' and '_' that does not start with
// '-' or '_'. "-g" followed by 34 zeros fails both tests. It is not UUID form because of the g,
// and it is not an identifier because of the leading dash.
TEST(ValidateNotificationTest, ChecksEveryFieldOfTheRequest) {
  using Change = std::function<void(NotificationRequest&)>;
  const struct {
    const char* what;
    Change change;
    bool valid;
  } cases[] = {
      {"the valid request", [](auto&) {}, true},
      {"36 dashes are a UUID form", [](auto& r) { r.id = std::string(36, '-'); }, true},
      {"upper-case UUID", [](auto& r) { r.id = "3F2A9C1E-7B4D-4E8A-9C0F-1A2B3C4D5E6F"; }, true},
      {"36 bytes with a g pass as an identifier", [](auto& r) { r.id = "g" + std::string(35, '0'); },
       true},
      {"36 bytes with a g and a leading dash",
       [](auto& r) { r.id = "-g" + std::string(34, '0'); }, false},
      {"36 bytes with a leading underscore", [](auto& r) { r.id = "_" + std::string(35, 'a'); },
       false},
      {"35-byte dash run is no UUID form", [](auto& r) { r.id = std::string(35, '-'); }, false},
      {"37-byte UUID-like id is no identifier", [](auto& r) { r.id = "-" + std::string(36, 'a'); },
       false},
      {"128-byte id", [](auto& r) { r.id = std::string(128, 'a'); }, true},
      {"129-byte id", [](auto& r) { r.id = std::string(129, 'a'); }, false},
      {"id beginning with _", [](auto& r) { r.id = "_note"; }, false},
      {"id beginning with -", [](auto& r) { r.id = "-note"; }, false},
      {"id with - and _ inside", [](auto& r) { r.id = "n-o_te9"; }, true},
      {"empty id", [](auto& r) { r.id = ""; }, false},
      {"id with a dot", [](auto& r) { r.id = "note.1"; }, false},
      {"id with a space", [](auto& r) { r.id = "note 1"; }, false},
      {"id with a non-ASCII letter", [](auto& r) { r.id = "notéa"; }, false},
      {"body of 1 byte", [](auto& r) { r.body = "x"; }, true},
      {"body of 2048 bytes", [](auto& r) { r.body = std::string(2048, 'x'); }, true},
      {"body of 2049 bytes", [](auto& r) { r.body = std::string(2049, 'x'); }, false},
      {"empty body", [](auto& r) { r.body = ""; }, false},
      {"body of 700 three-byte characters", [](auto& r) { r.body = repeat("任", 700); }, false},
      {"body of 682 three-byte characters", [](auto& r) { r.body = repeat("任", 682); }, true},
      {"empty project", [](auto& r) { r.project_id = ""; }, false},
      {"project beginning with -", [](auto& r) { r.project_id = "-p"; }, false},
      {"project in UUID form only", [](auto& r) { r.project_id = std::string(36, '-'); }, false},
      {"129-byte project", [](auto& r) { r.project_id = std::string(129, 'p'); }, false},
      {"128-byte conversation", [](auto& r) { r.conversation_id = std::string(128, 'c'); }, true},
      {"conversation with a slash", [](auto& r) { r.conversation_id = "c/1"; }, false},
      {"task id present", [](auto& r) { r.task_id = "task-1"; }, true},
      {"task id present but empty", [](auto& r) { r.task_id = ""; }, false},
      {"task id beginning with _", [](auto& r) { r.task_id = "_t"; }, false},
      {"category failures", [](auto& r) { r.category = "failures"; }, true},
      {"category attention", [](auto& r) { r.category = "attention"; }, true},
      {"category Failures", [](auto& r) { r.category = "Failures"; }, false},
      {"category with a blank", [](auto& r) { r.category = " completion"; }, false},
      {"empty category", [](auto& r) { r.category = ""; }, false},
  };
  // Each case starts again from valid_request(), so changes never add up from one case to the
  // next.
  for (const auto& c : cases) {
    NotificationRequest request = valid_request();
    c.change(request);
    EXPECT_EQ(remembered(request), c.valid) << c.what;
  }
}

TEST(ValidateNotificationTest, RemembersTheLast128IdsAndAnswersRepeatsFromThem) {
  FakeWindow window;
  RecentNotifications recent;
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(7);
  auto send = [&](std::string id) {
    NotificationRequest request = valid_request();
    request.id = std::move(id);
    return validate_notification(window, request, generation, recent);
  };
  auto id = [](int n) { return "note-" + std::to_string(n); };

  // 128 distinct ids fill the list exactly, and validation answers false for each of them.
  for (int n = 1; n <= 128; ++n) EXPECT_FALSE(send(id(n)));
  ASSERT_EQ(recent.size(), 128u);
  // A repeated id is answered from the list. The size stays at 128 and note-128 is still last, so
  // a repeat is not moved to the back.
  EXPECT_FALSE(send(id(50)));  // a repeat is answered, not appended
  ASSERT_EQ(recent.size(), 128u);
  EXPECT_EQ(recent.back().first, id(128));

  // The 129th distinct id evicts the oldest one, note-1, so note-2 becomes the front.
  EXPECT_FALSE(send(id(129)));  // the 129th distinct id pushes out the first
  ASSERT_EQ(recent.size(), 128u);
  EXPECT_EQ(recent.front().first, id(2));
  EXPECT_EQ(recent.back().first, id(129));

  // note-1 was evicted, so it is new again. It goes to the back and pushes out note-2.
  EXPECT_FALSE(send(id(1)));  // forgotten, so appended anew
  ASSERT_EQ(recent.size(), 128u);
  EXPECT_EQ(recent.front().first, id(3));
  EXPECT_EQ(recent.back().first, id(1));

  // An invalid request leaves the list as it was. The window counters show that validation never
  // touches the attention or badge operations.
  NotificationRequest invalid = valid_request();
  invalid.id = "note-130";
  invalid.category = "Failures";
  EXPECT_FALSE(validate_notification(window, invalid, generation, recent));
  EXPECT_EQ(recent.back().first, id(1));
  for (const auto& entry : recent) EXPECT_FALSE(entry.second);
  EXPECT_EQ(window.attention_requests, 0);
  EXPECT_TRUE(window.badges.empty());
}

struct Metrics {
  std::uint32_t attention;
  bool urgent;
  std::uint32_t agents;
  std::uint32_t failures;
};

// Unpacks Metrics in the order sync_attention_indicators takes them: attention count, urgent flag,
// agents, failures.
void sync(AttentionCache& cache, FakeWindow& window, Metrics m) {
  sync_attention_indicators(cache, window, m.attention, m.urgent, m.agents, m.failures);
}

// The cache starts empty, so even an all-zero state is sent once: a nullopt badge and no progress.
// Calling again with the same state sends nothing.
TEST(AttentionIndicatorsTest, FirstCallAlwaysSetsBadgeAndProgress) {
  FakeWindow window;
  AttentionCache cache;
  sync(cache, window, {0, false, 0, 0});
  EXPECT_EQ(window.badges, (std::vector<std::optional<std::int64_t>>{std::nullopt}));
  EXPECT_EQ(window.progress, (std::vector<Progress>{{LauncherProgress::None, std::nullopt}}));
  EXPECT_EQ(window.attention_requests, 0);

  window.clear();
  sync(cache, window, {0, false, 0, 0});
  EXPECT_TRUE(window.badges.empty());
  EXPECT_TRUE(window.progress.empty());
}

// Trace of the steps. Step 0 sends badge 3 and Indeterminate. Step 2 is the same count turning
// urgent, which resends badge 3, sets Paused 100 and asks for attention once, because the window
// is unfocused by default. Step 5 has a failure and sends Error. Step 6 is still at the Failures
// level, so it sends nothing. Step 7 has a zero count, which gives a nullopt badge and None even
// though urgent is set.
TEST(AttentionIndicatorsTest, EachSignalIsSentOnlyWhenItsValueChanges) {
  FakeWindow window;
  AttentionCache cache;
  using Badges = std::vector<std::optional<std::int64_t>>;
  const struct {
    Metrics metrics;
    int attention_requests;
    Badges badges;
    std::vector<Progress> progress;
  } steps[] = {
      {{3, false, 1, 0}, 0, {3}, {{LauncherProgress::Indeterminate, std::nullopt}}},
      {{3, false, 2, 0}, 0, {}, {}},  // more agents, same level
      // The same count turning urgent is sent again.
      {{3, true, 2, 0}, 1, {3}, {{LauncherProgress::Paused, 100}}},
      {{3, true, 2, 0}, 0, {}, {}},
      {{4, true, 2, 0}, 1, {4}, {}},
      {{4, true, 2, 1}, 0, {}, {{LauncherProgress::Error, 100}}},
      {{4, true, 0, 3}, 0, {}, {}},
      {{0, true, 0, 0}, 0, {std::nullopt}, {{LauncherProgress::None, std::nullopt}}},
      {{0, false, 0, 0}, 0, {}, {}},  // a zero count is never urgent
      {{2, false, 0, 0}, 0, {2}, {}},
  };
  int n = 0;
  for (const auto& step : steps) {
    window.clear();
    sync(cache, window, step.metrics);
    EXPECT_EQ(window.attention_requests, step.attention_requests) << "step " << n;
    EXPECT_EQ(window.badges, step.badges) << "step " << n;
    EXPECT_EQ(window.progress, step.progress) << "step " << n;
    ++n;
  }
}

// Attention is requested only when the urgent count rises above the cached count. The steps run
// 0→2 (ask), 2→2, 2→1, 1→2 (ask), 2→0 and 0→1 (ask). The cache follows falling counts too, which
// is why a later rise asks again.
TEST(AttentionIndicatorsTest, AttentionIsRequestedWhenUrgentItemsRiseInAnUnfocusedWindow) {
  FakeWindow window;
  AttentionCache cache;
  window.focused = false;
  const struct {
    std::uint32_t urgent_count;
    int requests_after;
  } unfocused[] = {{2, 1}, {2, 1}, {1, 1}, {2, 2}, {0, 2}, {1, 3}};
  for (const auto& step : unfocused) {
    sync(cache, window, {step.urgent_count, true, 0, 0});
    EXPECT_EQ(window.attention_requests, step.requests_after) << step.urgent_count;
    EXPECT_EQ(cache.urgent_count, step.urgent_count);
  }

  // Many items that are not urgent never ask.
  window.clear();
  cache = AttentionCache{};
  // Items that are not urgent leave urgent_count at 0, whatever the attention count is.
  sync(cache, window, {9, false, 0, 0});
  EXPECT_EQ(window.attention_requests, 0);
  EXPECT_EQ(cache.urgent_count, 0u);
}

TEST(AttentionIndicatorsTest, FocusedOrUnreadableWindowGetsNoRequestButTheCountIsKept) {
  // Both a focused window and a window whose focus cannot be read still store the count, so losing
  // the focus later with the same count does not ask. Only the rise from 2 to 3 asks.
  for (std::optional<bool> focus : {std::optional<bool>(true), std::optional<bool>()}) {
    FakeWindow window;
    AttentionCache cache;
    window.focused = focus;
    sync(cache, window, {2, true, 0, 0});
    EXPECT_EQ(window.attention_requests, 0);
    EXPECT_EQ(cache.urgent_count, 2u);

    // Losing the focus later asks only once the count rises again.
    window.focused = false;
    sync(cache, window, {2, true, 0, 0});
    EXPECT_EQ(window.attention_requests, 0);
    sync(cache, window, {3, true, 0, 0});
    EXPECT_EQ(window.attention_requests, 1);
  }

  // A refused request is not repeated for the same count.
  FakeWindow window;
  AttentionCache cache;
  window.refuse_attention = true;
  // The refused request already stored the count of 2, so the identical second call does not try
  // again.
  sync(cache, window, {2, true, 0, 0});
  sync(cache, window, {2, true, 0, 0});
  EXPECT_EQ(window.attention_requests, 1);
}

TEST(AttentionIndicatorsTest, RefusedBadgeAndProgressAreTriedAgainNextTime) {
  FakeWindow window;
  AttentionCache cache;
  window.refuse_badge = true;
  window.refuse_progress = true;
  // A refused badge or progress call leaves the cache field empty. The identical second call
  // therefore sends both again, which gives two of each.
  sync(cache, window, {2, false, 1, 0});
  sync(cache, window, {2, false, 1, 0});
  EXPECT_EQ(window.badges.size(), 2u);
  EXPECT_EQ(window.progress.size(), 2u);
  EXPECT_FALSE(cache.badge_urgent.has_value());
  EXPECT_FALSE(cache.progress_level.has_value());

  // The badge works again, the progress state does not yet.
  window.refuse_badge = false;
  window.clear();
  // Once the badge is accepted it is cached, so the second call sends no badge. The progress,
  // still refused, is sent on both calls.
  sync(cache, window, {2, false, 1, 0});
  sync(cache, window, {2, false, 1, 0});
  EXPECT_EQ(window.badges, (std::vector<std::optional<std::int64_t>>{2}));
  EXPECT_EQ(window.progress.size(), 2u);
  EXPECT_EQ(cache.badge_count, 2u);
  EXPECT_EQ(cache.badge_urgent, false);

  window.refuse_progress = false;
  window.clear();
  sync(cache, window, {2, false, 1, 0});
  sync(cache, window, {2, false, 1, 0});
  EXPECT_TRUE(window.badges.empty());
  EXPECT_EQ(window.progress, (std::vector<Progress>{{LauncherProgress::Indeterminate, std::nullopt}}));
  EXPECT_EQ(cache.progress_level, AttentionLevel::AgentsActive);

  // A refused change keeps the old value, so the new one is retried.
  window.refuse_badge = true;
  window.clear();
  // The refused change to 5 keeps badge_count at 2. The next call still sees a difference and
  // sends 5 again, which is why the badge list holds 5 twice.
  sync(cache, window, {5, false, 1, 0});
  EXPECT_EQ(cache.badge_count, 2u);
  window.refuse_badge = false;
  sync(cache, window, {5, false, 1, 0});
  EXPECT_EQ(window.badges, (std::vector<std::optional<std::int64_t>>{5, 5}));
  EXPECT_EQ(cache.badge_count, 5u);
}

// The second table shows how the level is chosen. Any failure gives Failures. Otherwise an urgent
// flag with a count above zero gives UrgentAttention. Otherwise active agents give AgentsActive,
// and anything else gives Idle.
TEST(AttentionIndicatorsTest, ProgressStatePerLevel) {
  const struct {
    AttentionLevel level;
    Progress progress;
  } table[] = {
      {AttentionLevel::Idle, {LauncherProgress::None, std::nullopt}},
      {AttentionLevel::AgentsActive, {LauncherProgress::Indeterminate, std::nullopt}},
      {AttentionLevel::UrgentAttention, {LauncherProgress::Paused, 100}},
      {AttentionLevel::Failures, {LauncherProgress::Error, 100}},
  };
  for (const auto& row : table) {
    const LauncherProgressState state = launcher_progress_for(row.level);
    EXPECT_EQ((Progress{state.status, state.value}), row.progress);
  }

  const struct {
    Metrics metrics;
    AttentionLevel level;
  } cases[] = {
      {{0, false, 0, 1}, AttentionLevel::Failures},
      {{5, true, 3, 2}, AttentionLevel::Failures},
      {{1, true, 0, 0}, AttentionLevel::UrgentAttention},
      {{1, true, 4, 0}, AttentionLevel::UrgentAttention},
      {{0, true, 4, 0}, AttentionLevel::AgentsActive},  // urgent without items is not urgent
      {{6, false, 1, 0}, AttentionLevel::AgentsActive},
      {{6, false, 0, 0}, AttentionLevel::Idle},
      {{0, true, 0, 0}, AttentionLevel::Idle},
  };
  for (const auto& c : cases) {
    FakeWindow window;
    AttentionCache cache;
    sync(cache, window, c.metrics);
    const LauncherProgressState expected = launcher_progress_for(c.level);
    // With a fresh cache every time, each case sends exactly one progress call.
    ASSERT_EQ(window.progress.size(), 1u);
    EXPECT_EQ(window.progress.front(), (Progress{expected.status, expected.value}));
    EXPECT_EQ(cache.progress_level, c.level);
  }
}

}  // namespace
}  // namespace kestrune
