// The screen lock as screen-saver stand-ins of the tests' own tell it on a
// private session bus: GNOME Shell's service, the freedesktop one, both, one
// that comes late or goes, one that never answers or answers something else,
// and a peer that only pretends to be the screen saver.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/app.hpp"
#include "platform/screen_lock.hpp"
#include "screen_saver_stand_in.hpp"
#include "session_bus_support.hpp"
#include "window_test_support.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
using test::ScreenSaverAnswers;
using test::ScreenSaverKind;
using test::ScreenSaverStandIn;
using test::spin_until;

// A private bus named by the environment, and an application.
struct Session {
  test::PrivateBus bus;
  bool env_set = setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1) == 0;
  App app = test::bare_app("Example");
};

// A watch and what its handler was told, in order.
struct Watch {
  std::vector<bool> told;
  bool off_gui_thread = false;
  std::shared_ptr<ScreenLock> lock;

  explicit Watch(const App& app) {
    auto made = watch_screen_lock(app, [this](bool locked) {
      if (!App::on_gui_thread()) off_gui_thread = true;
      told.push_back(locked);
    });
    EXPECT_TRUE(made) << (made ? "" : made.error());
    if (made) lock = std::move(made).value();
  }
  // Waits until the handler was told exactly `expected`.
  bool told_exactly(const std::vector<bool>& expected) {
    return spin_until([&] { return told == expected; }, 10s);
  }
};

TEST(ScreenLock, FollowsWhicheverScreenSaverIsThereAndComesOrGoes) {
  Session session;
  Watch watch(session.app);
  ASSERT_TRUE(watch.lock);
  EXPECT_FALSE(watch.lock->locked()) << "no screen saver: not locked";

  // GNOME Shell's service comes later, the screen already locked: asked at once.
  auto gnome = std::make_unique<ScreenSaverStandIn>(session.bus.address(), ScreenSaverKind::gnome, true);
  EXPECT_TRUE(watch.told_exactly({true}));
  EXPECT_TRUE(watch.lock->locked());
  gnome->set_active(false);
  EXPECT_TRUE(watch.told_exactly({true, false}));
  EXPECT_FALSE(watch.lock->locked());

  // With both services, the screen is locked while either says so.
  ScreenSaverStandIn freedesktop(session.bus.address(), ScreenSaverKind::freedesktop);
  ASSERT_TRUE(spin_until([&] { return freedesktop.get_active_calls() == 1; }));
  freedesktop.set_active(true);
  EXPECT_TRUE(watch.told_exactly({true, false, true}));
  gnome->set_active(true);
  freedesktop.set_active(false);
  gnome->set_active(false);
  EXPECT_TRUE(watch.told_exactly({true, false, true, false}));

  // A service that ends while locked no longer locks anything.
  gnome->set_active(true);
  EXPECT_TRUE(watch.told_exactly({true, false, true, false, true}));
  gnome.reset();
  EXPECT_TRUE(watch.told_exactly({true, false, true, false, true, false}));
  EXPECT_FALSE(watch.lock->locked());
  EXPECT_FALSE(watch.off_gui_thread);
}

// Only the service's owner speaks for it: any peer on the bus can send a
// signal named ActiveChanged from the service's path. The bus hands this
// process the forged signal before the real ones sent after it.
TEST(ScreenLock, APeerThatIsNotTheScreenSaverIsNotHeard) {
  Session session;
  Watch watch(session.app);
  ScreenSaverStandIn gnome(session.bus.address(), ScreenSaverKind::gnome);
  ScreenSaverStandIn freedesktop(session.bus.address(), ScreenSaverKind::freedesktop);
  ASSERT_TRUE(spin_until([&] { return gnome.get_active_calls() == 1 && freedesktop.get_active_calls() == 1; }));

  GDBusConnection* forger = session.bus.connect();
  ASSERT_TRUE(forger);
  ASSERT_TRUE(g_dbus_connection_emit_signal(forger, nullptr, "/org/gnome/ScreenSaver",
                                            "org.gnome.ScreenSaver", "ActiveChanged",
                                            g_variant_new("(b)", TRUE), nullptr));
  g_dbus_connection_flush_sync(forger, nullptr, nullptr);
  test::bus_round_trip(forger);
  // Locked and unlocked by the real one: a forged lock that had been taken
  // would keep the screen locked after the unlock.
  freedesktop.set_active(true);
  freedesktop.set_active(false);
  EXPECT_TRUE(watch.told_exactly({true, false}));
  EXPECT_FALSE(watch.lock->locked());
  g_dbus_connection_close_sync(forger, nullptr, nullptr);
  g_object_unref(forger);
}

// Nor does the bus route such a peer's signals to the watch at all: a
// program that took in whatever any peer broadcast would hold and parse a
// forged signal of any size before its handler could ignore it. Checked at
// the bus, by the most it ever held queued for the watch's connection; a
// listener of the test's own that takes ActiveChanged from any sender shows
// that the forged signals did go out.
TEST(ScreenLock, ThePeersSignalsAreNotEvenRoutedToTheWatch) {
  Session session;
  Watch watch(session.app);
  ScreenSaverStandIn gnome(session.bus.address(), ScreenSaverKind::gnome);
  ASSERT_TRUE(spin_until([&] { return gnome.get_active_calls() == 1; }));
  const std::string watching = gnome.last_caller();
  ASSERT_FALSE(watching.empty());

  constexpr std::size_t kForged = 512 * 1024;
  const auto routed = test::broadcast_forged_signals(
      session.bus, watching,
      {{"/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged"},
       {"/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged"}},
      kForged);
  EXPECT_GE(routed.to_listener, static_cast<long long>(kForged)) << "the forged signals went out";
  EXPECT_GE(routed.to_watched, 0) << "the bus keeps statistics";
  EXPECT_LT(routed.to_watched, static_cast<long long>(kForged) / 4) << "a forged signal reached the watch";

  // The real service is still heard.
  gnome.set_active(true);
  EXPECT_TRUE(watch.told_exactly({true}));
}

// A screen saver that does not answer, or answers something else, counts as
// not locked, and nothing waits for it; what it signals later still counts.
TEST(ScreenLock, AScreenSaverThatDoesNotAnswerOrAnswersSomethingElseIsNotLocked) {
  struct Case {
    const char* what;
    ScreenSaverAnswers answers;
  };
  const Case cases[] = {
      {"never answers", ScreenSaverAnswers::never},
      {"answers a text", ScreenSaverAnswers::wrong_type},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Session session;
    ScreenSaverStandIn gnome(session.bus.address(), ScreenSaverKind::gnome, true, c.answers);
    const auto start = std::chrono::steady_clock::now();
    Watch watch(session.app);
    ASSERT_TRUE(watch.lock);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "made without waiting for an answer";
    ASSERT_TRUE(spin_until([&] { return gnome.get_active_calls() == 1; }));
    EXPECT_FALSE(watch.lock->locked());
    // Past the answer's limit: still not locked, never told otherwise.
    test::spin_for(kScreenSaverAnswerLimit + 500ms);
    EXPECT_FALSE(watch.lock->locked());
    EXPECT_TRUE(watch.told.empty());
    gnome.set_active(true);
    EXPECT_TRUE(watch.told_exactly({true}));
  }
}

TEST(ScreenLock, NeedsASessionBusAndTheGuiThread) {
  Session session;
  {
    test::SessionBusUnset unset;
    auto made = watch_screen_lock(session.app, [](bool) {});
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().find("no session bus"), std::string::npos) << made.error();
  }
  EXPECT_FALSE(watch_screen_lock(App{}, [](bool) {}));
  std::optional<Result<std::shared_ptr<ScreenLock>>> elsewhere;
  std::thread([&] { elsewhere.emplace(watch_screen_lock(session.app, [](bool) {})); }).join();
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(*elsewhere);
}

}  // namespace
}  // namespace platform
