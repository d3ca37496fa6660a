/*
 * Tests the keep-awake controller, which takes mode and agent-count requests through
 * request_keep_awake and has a worker thread turn them into set_keep_awake_inhibit calls on a
 * backend. The tests watch it from three places: the shared state, copied under the controller's
 * state mutex by state_of; the call log kept by RecordingBackend; and the worker threads listed in
 * /proc/self/task. The worker runs on its own, so every check that waits for it polls with
 * eventually instead of sleeping a fixed time. The cases cover mode parsing, the Auto grace
 * period, an at-once Off, a refusing or throwing backend, shutdown, destruction, release-and-wait
 * and a poisoned state lock.
 */
#include "keep_awake/keep_awake.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A sleep inhibitor that records every call the worker makes.
class RecordingBackend final : public KeepAwakeBackend {
 public:
  // The call is logged under the lock before the delay and the throw, so a slow or failing call
  // still shows up in calls(). The result is true only for an inhibit call while answer_ is true,
  // and a release call always answers false.
  bool set_keep_awake_inhibit(bool on) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(on);
    }
    // The delay applies only to releases, so a test can measure that release_keep_awake_and_wait
    // waits for the worker's release call to finish.
    if (!on && release_delay_ > 0ms) std::this_thread::sleep_for(release_delay_);
    if (on && throw_on_inhibit_) throw std::runtime_error("inhibitor failed");
    return on && answer_;
  }
  std::vector<bool> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // Each test sets these before it builds the controller, so they are not guarded by mutex_.
  bool answer_ = true;
  bool throw_on_inhibit_ = false;
  std::chrono::milliseconds release_delay_{0};

 private:
  mutable std::mutex mutex_;
  std::vector<bool> calls_;
};

// Returns a copy taken while the guard is held, so the caller can check several fields that belong
// to one moment without keeping the lock.
KeepAwakeState state_of(KeepAwakeController& controller) {
  auto guard = controller.shared->state_mutex.lock();
  return controller.shared->state;
}

// Polls every 2 ms. It returns true as soon as the condition holds and false once the limit has
// passed. A condition that is already true returns at once, without sleeping.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 2000ms) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Threads of this process carrying the worker's name, which the kernel cuts
// to 15 bytes.
int keep_awake_threads() {
  // The worker's name is 19 characters, so the comparison uses its first 15, "kestrune-keep-a". An
  // unreadable comm file gives an empty name, which is not counted.
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == std::string("kestrune-keep-awake").substr(0, 15)) ++count;
  }
  return count;
}

// True once no worker thread is listed. A joined thread stays listed a
// moment longer: join returns when the thread has cleared its id, before the
// kernel takes it off the task list.
bool no_keep_awake_thread() {
  return eventually([] { return keep_awake_threads() == 0; }, 1000ms);
}

// These are the expected backend logs: one inhibit only, or an inhibit followed by one release.
const std::vector<bool> kInhibited{true};
const std::vector<bool> kInhibitedAndReleased{true, false};

class KeepAwakeTest : public ::testing::Test {
 protected:
  // Starts the controller in the given mode and waits until the backend
  // keeps the system awake.
  void start_inhibited(KeepAwakeController& controller, KeepAwakeMode mode, std::uint32_t agents) {
    // A failed ASSERT in this void helper returns only from the helper, and the calling test then
    // goes on. Among other things, the checks require that exactly one worker thread exists once
    // the system is inhibited.
    request_keep_awake(controller, mode, agents);
    ASSERT_TRUE(eventually([&] { return state_of(controller).inhibited; }));
    ASSERT_EQ(backend->calls(), kInhibited);
    ASSERT_EQ(keep_awake_threads(), 1);
  }

  // A fresh backend is made for each test object. OffReleasesAtOnceWithoutGrace also replaces it
  // on each pass of its loop, so every controller starts with an empty log.
  std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
};

// Parsing cuts white space from both ends, including Unicode spaces such as U+3000 and U+00A0. The
// mode must then match exactly and is case-sensitive. Empty or all-space text is refused, as is
// any inner space, a trailing zero-width space or an embedded NUL byte.
TEST(KeepAwakeModeTest, TextsAndTrimmedExactParsing) {
  EXPECT_EQ(keep_awake_mode_text(KeepAwakeMode::Off), "off");
  EXPECT_EQ(keep_awake_mode_text(KeepAwakeMode::Auto), "auto");
  EXPECT_EQ(keep_awake_mode_text(KeepAwakeMode::On), "on");

  const struct {
    std::string text;
    std::optional<KeepAwakeMode> mode;
  } cases[] = {
      {"off", KeepAwakeMode::Off},
      {"auto", KeepAwakeMode::Auto},
      {"on", KeepAwakeMode::On},
      {" \t\r\n auto \v\f", KeepAwakeMode::Auto},
      {"\u3000on\u00a0", KeepAwakeMode::On},             // ideographic and no-break space
      {"\u2028\u0085off\u202f\u205f\u1680", KeepAwakeMode::Off},
      {"\u200aauto\u2000", KeepAwakeMode::Auto},
      {"On", std::nullopt},
      {"AUTO", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"o n", std::nullopt},
      {"on\u200b", std::nullopt},  // a zero-width space is not white space
      {"onn", std::nullopt},
      {std::string("on\0", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_keep_awake_mode_trimmed(c.text), c.mode) << "text: " << c.text;
  }
}

// Both inhibit and release answer false.
TEST(KeepAwakeBackendTest, EmptyBackendRefuses) {
  auto empty = empty_keep_awake_backend();
  EXPECT_FALSE(empty->set_keep_awake_inhibit(true));
  EXPECT_FALSE(empty->set_keep_awake_inhibit(false));
}

// A controller built with false as its last argument reports enabled() as false. Its requests set
// neither requested nor a deadline and start no worker, even with a working backend, and its
// release and shutdown calls return within 100 ms.
TEST_F(KeepAwakeTest, DisabledControllerNeverStartsAWorker) {
  // As the program builds it on Linux, and with a backend that would work.
  KeepAwakeController program(KeepAwakeController::kGrace, empty_keep_awake_backend(), false);
  KeepAwakeController with_backend(KeepAwakeController::kGrace, backend, false);
  for (KeepAwakeController* controller : {&program, &with_backend}) {
    request_keep_awake(*controller, KeepAwakeMode::On, 0);
    request_keep_awake(*controller, KeepAwakeMode::Auto, 3);
    EXPECT_FALSE(controller->enabled());
    EXPECT_FALSE(state_of(*controller).requested);
    EXPECT_FALSE(state_of(*controller).worker_running);
    request_keep_awake(*controller, KeepAwakeMode::Auto, 0);
    request_keep_awake(*controller, KeepAwakeMode::Off, 0);
    EXPECT_FALSE(state_of(*controller).deadline.has_value());
    EXPECT_FALSE(controller->worker.has_value());
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(no_keep_awake_thread());
  EXPECT_TRUE(backend->calls().empty());

  const auto started = Clock::now();
  release_keep_awake_and_wait(program);
  shutdown_keep_awake(program);
  EXPECT_LT(Clock::now() - started, 100ms);
}

// The real 8 s grace would make this test slow; 300 ms shows the same timing.
TEST_F(KeepAwakeTest, AutoReleasesOnlyWhenTheGracePeriodHasPassed) {
  // Timeline from the first zero-agent report at t=0: it sets a deadline, and at about t=200 ms
  // the system is still inhibited after only one backend call. The release must then come in the
  // range [300 ms, 800 ms), and afterwards requested and the deadline are cleared.
  constexpr auto grace = 300ms;
  KeepAwakeController controller(grace, backend, true);
  start_inhibited(controller, KeepAwakeMode::Auto, 2);

  const auto stopped = Clock::now();
  request_keep_awake(controller, KeepAwakeMode::Auto, 0);
  EXPECT_TRUE(state_of(controller).deadline.has_value());
  // A second report of no agents does not push the deadline further out.
  std::this_thread::sleep_for(100ms);
  request_keep_awake(controller, KeepAwakeMode::Auto, 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(backend->calls(), kInhibited);
  EXPECT_TRUE(state_of(controller).inhibited);

  ASSERT_TRUE(eventually([&] { return !state_of(controller).inhibited; }));
  const auto released_after = Clock::now() - stopped;
  EXPECT_GE(released_after, grace);
  EXPECT_LT(released_after, grace + 500ms);
  EXPECT_EQ(backend->calls(), kInhibitedAndReleased);
  EXPECT_FALSE(state_of(controller).requested);
  EXPECT_FALSE(state_of(controller).deadline.has_value());
  // The worker stays, idle, for the next request.
  EXPECT_EQ(keep_awake_threads(), 1);

  // The idle worker handles the new report of one agent, so the log gains a third entry while only
  // one thread still exists.
  request_keep_awake(controller, KeepAwakeMode::Auto, 1);
  ASSERT_TRUE(eventually([&] { return state_of(controller).inhibited; }));
  EXPECT_EQ(backend->calls(), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(keep_awake_threads(), 1);
}

TEST_F(KeepAwakeTest, AgentsReturningWithinTheGracePeriodKeepTheSystemAwake) {
  constexpr auto grace = 300ms;
  KeepAwakeController controller(grace, backend, true);
  start_inhibited(controller, KeepAwakeMode::Auto, 2);

  // Agents that return at t=100 ms clear the pending deadline. After 500 ms more, well past the
  // 300 ms grace, nothing has been released.
  request_keep_awake(controller, KeepAwakeMode::Auto, 0);
  std::this_thread::sleep_for(100ms);
  request_keep_awake(controller, KeepAwakeMode::Auto, 1);
  EXPECT_FALSE(state_of(controller).deadline.has_value());
  std::this_thread::sleep_for(grace + 200ms);
  EXPECT_EQ(backend->calls(), kInhibited);
  EXPECT_TRUE(state_of(controller).inhibited);

  // shutdown_keep_awake returns only after the release call, because the log is checked right
  // after it with no polling.
  shutdown_keep_awake(controller);
  EXPECT_EQ(backend->calls(), kInhibitedAndReleased);
  EXPECT_TRUE(no_keep_awake_thread());
}

TEST_F(KeepAwakeTest, OffReleasesAtOnceWithoutGrace) {
  // Runs once with On and once with Auto, each with a fresh backend. Off releases even though an
  // agent count of 1 is given with it, and it sets no deadline.
  for (auto mode : {KeepAwakeMode::On, KeepAwakeMode::Auto}) {
    backend = std::make_shared<RecordingBackend>();
    KeepAwakeController controller(KeepAwakeController::kGrace, backend, true);
    start_inhibited(controller, mode, 1);
    const auto off = Clock::now();
    request_keep_awake(controller, KeepAwakeMode::Off, 1);
    EXPECT_FALSE(state_of(controller).deadline.has_value());
    ASSERT_TRUE(eventually([&] { return !state_of(controller).inhibited; }, 1000ms));
    EXPECT_LT(Clock::now() - off, 1s);  // far from the 8 s grace
    EXPECT_EQ(backend->calls(), kInhibitedAndReleased);
  }
}

// When the backend refuses the first inhibit, the controller disables itself for the run. Later On
// and Auto requests leave requested false and never call the backend again, not even to release.
TEST_F(KeepAwakeTest, RefusingBackendDisablesKeepAwakeForTheRun) {
  backend->answer_ = false;
  KeepAwakeController controller(KeepAwakeController::kGrace, backend, true);
  request_keep_awake(controller, KeepAwakeMode::On, 0);
  ASSERT_TRUE(eventually([&] { return !controller.enabled(); }));
  ASSERT_TRUE(eventually([&] { return !state_of(controller).transition_pending; }));
  const KeepAwakeState state = state_of(controller);
  EXPECT_FALSE(state.requested);
  EXPECT_FALSE(state.inhibited);

  request_keep_awake(controller, KeepAwakeMode::On, 0);
  request_keep_awake(controller, KeepAwakeMode::Auto, 4);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(backend->calls(), kInhibited);  // never asked again, never released
  EXPECT_FALSE(state_of(controller).requested);
  EXPECT_FALSE(controller.enabled());
}

// After shutdown the stop flag stays set, so later requests start no worker, set no deadline and
// add no backend call. A second shutdown on the stopped controller is still allowed.
TEST_F(KeepAwakeTest, ShutdownReleasesAndNothingRestartsTheController) {
  KeepAwakeController controller(KeepAwakeController::kGrace, backend, true);
  start_inhibited(controller, KeepAwakeMode::On, 0);
  shutdown_keep_awake(controller);
  EXPECT_EQ(backend->calls(), kInhibitedAndReleased);
  EXPECT_TRUE(no_keep_awake_thread());
  EXPECT_FALSE(controller.worker.has_value());

  request_keep_awake(controller, KeepAwakeMode::On, 0);
  request_keep_awake(controller, KeepAwakeMode::Auto, 2);
  request_keep_awake(controller, KeepAwakeMode::Auto, 0);
  std::this_thread::sleep_for(20ms);
  const KeepAwakeState state = state_of(controller);
  EXPECT_TRUE(state.stop);
  EXPECT_FALSE(state.requested);
  EXPECT_FALSE(state.deadline.has_value());
  EXPECT_FALSE(state.worker_running);
  EXPECT_TRUE(no_keep_awake_thread());
  EXPECT_EQ(backend->calls(), kInhibitedAndReleased);
  shutdown_keep_awake(controller);  // a second shutdown is harmless
}

// Leaving the scope destroys the controller, which releases the backend and ends the worker
// without an explicit shutdown.
TEST_F(KeepAwakeTest, DestroyingTheControllerReleasesTheBackend) {
  {
    KeepAwakeController controller(KeepAwakeController::kGrace, backend, true);
    start_inhibited(controller, KeepAwakeMode::On, 0);
  }
  EXPECT_EQ(backend->calls(), kInhibitedAndReleased);
  EXPECT_TRUE(no_keep_awake_thread());
}

// With no worker ever started there is nothing to wait for, so the call returns within 100 ms and
// the backend is not called.
TEST_F(KeepAwakeTest, ReleaseAndWaitReturnsAtOnceWithoutAWorker) {
  KeepAwakeController controller(KeepAwakeController::kGrace, backend, true);
  const auto started = Clock::now();
  release_keep_awake_and_wait(controller);
  EXPECT_LT(Clock::now() - started, 100ms);
  EXPECT_TRUE(backend->calls().empty());
  EXPECT_TRUE(no_keep_awake_thread());
}

// The 150 ms release delay shows that the call waits for the release to finish. Afterwards the
// worker is still running and not stopped, and it takes the next request on the same thread.
TEST_F(KeepAwakeTest, ReleaseAndWaitWaitsForTheWorkerAndLeavesItUsable) {
  backend->release_delay_ = 150ms;
  KeepAwakeController controller(KeepAwakeController::kGrace, backend, true);
  start_inhibited(controller, KeepAwakeMode::On, 0);

  const auto started = Clock::now();
  release_keep_awake_and_wait(controller);
  EXPECT_GE(Clock::now() - started, 150ms);
  EXPECT_EQ(backend->calls(), kInhibitedAndReleased);
  const KeepAwakeState state = state_of(controller);
  EXPECT_FALSE(state.inhibited);
  EXPECT_FALSE(state.transition_pending);
  EXPECT_FALSE(state.stop);
  EXPECT_TRUE(state.worker_running);

  // The idle worker takes the next request.
  request_keep_awake(controller, KeepAwakeMode::On, 0);
  ASSERT_TRUE(eventually([&] { return state_of(controller).inhibited; }));
  EXPECT_EQ(backend->calls(), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(keep_awake_threads(), 1);
}

// After poison(), Off and release-and-wait change nothing, so the system stays inhibited and
// requested stays true. Shutdown still reaches the worker and gets the release.
TEST_F(KeepAwakeTest, PoisonedStateLockChangesNothingAndShutdownStillReleases) {
  KeepAwakeController controller(KeepAwakeController::kGrace, backend, true);
  start_inhibited(controller, KeepAwakeMode::On, 0);
  controller.shared->state_mutex.poison();

  request_keep_awake(controller, KeepAwakeMode::Off, 0);
  release_keep_awake_and_wait(controller);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(backend->calls(), kInhibited);
  EXPECT_TRUE(state_of(controller).requested);

  // The sleeping worker is woken, sees the poisoned lock, leaves and releases.
  shutdown_keep_awake(controller);
  EXPECT_EQ(backend->calls(), kInhibitedAndReleased);
  EXPECT_TRUE(no_keep_awake_thread());
}

// The backend throws on the first inhibit. The worker ends anyway and clears worker_running and
// transition_pending, and the later shutdown does not rethrow the failure.
TEST_F(KeepAwakeTest, FailingWorkerStillReportsThatItEnded) {
  backend->throw_on_inhibit_ = true;
  KeepAwakeController controller(KeepAwakeController::kGrace, backend, true);
  request_keep_awake(controller, KeepAwakeMode::On, 0);
  ASSERT_TRUE(eventually([&] { return !state_of(controller).worker_running; }));
  const KeepAwakeState state = state_of(controller);
  EXPECT_FALSE(state.inhibited);
  EXPECT_FALSE(state.transition_pending);
  EXPECT_EQ(backend->calls(), kInhibited);  // never held, so nothing to release
  shutdown_keep_awake(controller);            // swallows the worker's failure
  EXPECT_TRUE(no_keep_awake_thread());
}

}  // namespace
}  // namespace kestrune
