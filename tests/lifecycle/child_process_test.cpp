// The child process primitives and the stop of a child, with small shell
// scripts standing in for services that behave well or badly.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "lifecycle/child_process.hpp"
#include "lifecycle/lifecycle_test_support.hpp"
#include "lifecycle/supervisor.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrune::ChildProcess;
using kestrune::ChildSpec;
using lifecycle_test::children_of_this_process;
using lifecycle_test::write_script;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

class ChildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = stand_in::Root::create();
    ASSERT_TRUE(root.ok());
    root_ = std::move(root.value());
  }
  void TearDown() override {
    EXPECT_TRUE(children_of_this_process().empty()) << "a child of the test survived";
  }
  fs::path dir() const { return root_->path(); }
  ChildProcess spawn(const std::string& body, std::vector<std::string> arguments = {}) {
    auto child = ChildProcess::spawn({write_script(dir(), "child.sh", body), std::move(arguments),
                                      dir() / "workspace"});
    if (!child.ok()) ADD_FAILURE() << child.error();
    return std::move(child.value());
  }
  std::unique_ptr<stand_in::Root> root_;
};

TEST_F(ChildTest, StartsWithTheArgumentsDirectoryPipeAndAPlainSignalState) {
  // The test ignores SIGPIPE and blocks SIGUSR1, as a program may: the child
  // must start with neither.
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, &old);
  ::setenv("KESTRUNE_CHILD_TEST_VALUE", "passed on", 1);
  // A descriptor some library opened without close-on-exec.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);

  const fs::path report = dir() / "report.txt";
  auto child = spawn("{ pwd; for a in \"$@\"; do echo \"[$a]\"; done; echo \"$KESTRUNE_CHILD_TEST_VALUE\";"
                     // Read by the shell itself: while it waits for a command
                     // it started (grep), dash blocks every signal around its
                     // vfork, so a command reading the shell's status could
                     // see that passing mask instead of the one it was given.
                     " while IFS= read -r line; do case $line in SigBlk:*|SigIgn:*)"
                     " printf '%s\\n' \"$line\";; esac; done < /proc/$$/status;"
                     " [ -e /proc/$$/fd/" + std::to_string(stray) + " ] && echo stray-descriptor;"
                     " } > '" + report.string() + "'; readlink /proc/$$/fd/1 /proc/$$/fd/2 | cat >> '" +
                     report.string() + "'; echo to-null; cat > /dev/null; exit 0",
                     {"--port", "0", "two words", "--parent-stdin"});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::signal(SIGPIPE, previous);
  ::unsetenv("KESTRUNE_CHILD_TEST_VALUE");
  ::close(stray);

  // It keeps running while we hold its standard input open.
  EXPECT_FALSE(child.wait_until(ChildProcess::Clock::now() + 300ms));
  ASSERT_TRUE(child.stdin_open());
  child.close_stdin();
  auto status = child.wait_until(ChildProcess::Clock::now() + 5s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->clean());

  // The C library keeps two real-time signals of its own (32 and 33) out of
  // reach; every ordinary signal is at its default and none is blocked.
  std::string text = read_file(report);
  auto ignored_at = text.find("SigIgn:\t");
  ASSERT_NE(ignored_at, std::string::npos) << text;
  auto ignored = std::stoull(text.substr(ignored_at + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << text;
  text.replace(ignored_at + 8, 16, "x");
  EXPECT_EQ(text, (dir() / "workspace").string() +
                      "\n[--port]\n[0]\n[two words]\n[--parent-stdin]\npassed on\n"
                      "SigBlk:\t0000000000000000\nSigIgn:\tx\n/dev/null\n/dev/null\n");
}

TEST_F(ChildTest, ReportsExitCodesSignalsAndStartFailures) {
  struct Case {
    std::string body;
    bool exited;
    int code;
  };
  for (const Case& c : {Case{"exit 3", true, 3}, Case{"exit 0", true, 0}, Case{"kill -KILL $$", false, SIGKILL}}) {
    auto child = spawn(c.body);
    auto status = child.wait_until(ChildProcess::Clock::now() + 5s);
    ASSERT_TRUE(status) << c.body;
    EXPECT_EQ(status->exited, c.exited) << c.body;
    EXPECT_EQ(status->code, c.code) << c.body;
    // The stored status answers again without asking the kernel.
    auto again = child.try_wait();
    ASSERT_TRUE(again.ok());
    ASSERT_TRUE(again.value());
    EXPECT_EQ(again.value()->code, c.code);
  }
  EXPECT_FALSE(ChildProcess::spawn({dir() / "missing", {}, dir()}).ok());
  EXPECT_FALSE(ChildProcess::spawn({write_script(dir(), "ok.sh", "exit 0"), {}, dir() / "missing"}).ok());
  std::ofstream(dir() / "plain") << "not a program";
  EXPECT_FALSE(ChildProcess::spawn({dir() / "plain", {}, dir()}).ok());
}

TEST_F(ChildTest, ReleasingARunningChildKillsAndReapsIt) {
  { auto child = spawn("exec sleep 30"); }
  { auto child = spawn("trap '' TERM HUP INT; cat > /dev/null; exec sleep 30"); }
  // TearDown finds no child, not even a zombie.
}

TEST_F(ChildTest, StopWithGraceEndsAWellBehavedChildAndKillsOneThatIgnoresItsInput) {
  auto polite = spawn("cat > /dev/null; exit 0");
  auto start = ChildProcess::Clock::now();
  EXPECT_FALSE(kestrune::stop_child_with_grace(polite, start + 15s));
  EXPECT_LT(ChildProcess::Clock::now() - start, 2s);
  EXPECT_TRUE(polite.status()->clean());

  auto stubborn = spawn("exec sleep 30");
  start = ChildProcess::Clock::now();
  EXPECT_TRUE(kestrune::stop_child_with_grace(stubborn, start + 800ms));
  auto took = ChildProcess::Clock::now() - start;
  // Killed 500 ms before the deadline, and the end seen at once.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  ASSERT_TRUE(stubborn.status());
  EXPECT_FALSE(stubborn.status()->exited);
  EXPECT_EQ(stubborn.status()->code, SIGKILL);
}

class NoticeRecorder : public lifecycle_test::Recorder {};

TEST_F(ChildTest, WaitAfterCancelledStartNeverKillsAndCountsALateEndAsUnconfirmed) {
  std::atomic<bool> quit{false};
  {
    // Ends cleanly at once: confirmed, no notice.
    NoticeRecorder links;
    auto child = spawn("cat > /dev/null; exit 0");
    EXPECT_TRUE(kestrune::wait_after_cancelled_start(child, ChildProcess::Clock::now() + 5s, quit, links));
    EXPECT_TRUE(links.texts().empty());
  }
  {
    // Ends with 0 only after the deadline: the notice once, not confirmed.
    NoticeRecorder links;
    auto child = spawn("cat > /dev/null; sleep 0.8; exit 0");
    EXPECT_FALSE(kestrune::wait_after_cancelled_start(child, ChildProcess::Clock::now() + 300ms, quit, links));
    EXPECT_EQ(links.texts(), std::vector<std::string>{"notice 退出状态需要核对: " +
                                                      std::string(kestrune::kCancelledStartUnconfirmed)});
    EXPECT_TRUE(child.status()->clean());
  }
  {
    // Ignores its input: waited for, not killed, until a quit arrives.
    NoticeRecorder links;
    auto child = spawn("exec sleep 30");
    std::thread quitter([&] {
      std::this_thread::sleep_for(600ms);
      quit.store(true);
    });
    EXPECT_FALSE(kestrune::wait_after_cancelled_start(child, ChildProcess::Clock::now() + 200ms, quit, links,
                                                      kestrune::SupervisorTiming{0.1}));
    quitter.join();
    ASSERT_TRUE(child.status());
    EXPECT_FALSE(child.status()->exited);
    EXPECT_EQ(links.texts().size(), 1u);
  }
}

TEST(ExitRecord, ExactLayout) {
  std::vector<kestrune::UnconfirmedEntry> entries;
  entries.push_back({"conv-1", "turn_interrupted", "demo"});
  entries.push_back({nullptr, 7, nlohmann::json::object({{"b", 1}, {"a", "中文"}})});
  EXPECT_EQ(kestrune::exit_record_text(true, "svc-1", entries),
            "{\n"
            "  \"forced\": true,\n"
            "  \"message\": \"桌面拥有的服务未完整确认正常退出；请重新打开后核对中断任务。\",\n"
            "  \"service_id\": \"svc-1\",\n"
            "  \"unconfirmed\": [\n"
            "    {\n"
            "      \"conversation_id\": \"conv-1\",\n"
            "      \"error_code\": \"turn_interrupted\",\n"
            "      \"project_id\": \"demo\"\n"
            "    },\n"
            "    {\n"
            "      \"conversation_id\": null,\n"
            "      \"error_code\": 7,\n"
            "      \"project_id\": {\n"
            "        \"a\": \"中文\",\n"
            "        \"b\": 1\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(kestrune::exit_record_text(false, "svc-2", {}),
            "{\n  \"forced\": false,\n  \"message\": \"桌面拥有的服务未完整确认正常退出；请重新打开后核对中断任务。\","
            "\n  \"service_id\": \"svc-2\",\n  \"unconfirmed\": []\n}");
}

TEST(EarlyExitMessage, NamesTheCodeOrUnknownForASignal) {
  EXPECT_EQ(kestrune::early_exit_message({true, 3}),
            "本地服务在就绪前结束（退出码 3）；工作区可能由其他启动器持有，或私有目录无法打开。");
  EXPECT_EQ(kestrune::early_exit_message({false, 9}),
            "本地服务在就绪前结束（退出码 未知）；工作区可能由其他启动器持有，或私有目录无法打开。");
}

}  // namespace
