// The close preference store and atomic file writing, against real files in a
// temporary directory.
#include "close_preference/close_preference.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "close_preference/atomic_write.hpp"
#include "close_preference/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kestrune::CloseBehavior;
using store_test::TempDir;

// The store's file name; every test builds it inside a fresh TempDir, so no file or revision
// carries over from one test or case to the next.
constexpr const char* kFileName = "desktop-close-behavior.json";

// One load case: `content` absent means no file is created at all, and `behavior` is what the
// store must report after loading.
struct LoadCase {
  std::string name;
  std::optional<std::string> content;  // none: no file
  CloseBehavior behavior;
};

// Files that are read as they stand: nothing is written back.
TEST(ClosePreferenceLoad, ReadsOnlyAValidBehaviorAndLeavesTheFileAlone) {
  // The two padded cases mark the size bound: `{"behavior":"quit"}` is 19 bytes, so 4077 blanks
  // make 4096 bytes and still load as quit, while one more blank makes 4097 and falls back to Ask.
  const std::vector<LoadCase> cases = {
      {"missing", std::nullopt, CloseBehavior::Ask},
      {"tray", R"({"behavior":"tray"})", CloseBehavior::Tray},
      {"quit with blanks", " {\n \"behavior\" : \"quit\" }\n", CloseBehavior::Quit},
      {"new key wins", R"({"behavior":"quit","closeToTray":true})", CloseBehavior::Quit},
      {"wrong case", R"({"behavior":"Tray"})", CloseBehavior::Ask},
      {"blank inside", R"({"behavior":" tray"})", CloseBehavior::Ask},
      {"old false", R"({"closeToTray":false})", CloseBehavior::Ask},
      {"old as text", R"({"closeToTray":"true"})", CloseBehavior::Ask},
      {"behavior not text", R"({"behavior":1})", CloseBehavior::Ask},
      {"empty object", "{}", CloseBehavior::Ask},
      {"array", R"(["tray"])", CloseBehavior::Ask},
      {"bare text", R"("tray")", CloseBehavior::Ask},
      {"not json", "behavior=tray", CloseBehavior::Ask},
      {"trailing garbage", R"({"behavior":"tray"} x)", CloseBehavior::Ask},
      {"byte-order mark", "\xEF\xBB\xBF{\"behavior\":\"tray\"}", CloseBehavior::Ask},
      {"empty file", "", CloseBehavior::Ask},
      {"4096 bytes", store_test::padded(R"({"behavior":"quit"})", 4096), CloseBehavior::Quit},
      {"4097 bytes", store_test::padded(R"({"behavior":"quit"})", 4097), CloseBehavior::Ask},
  };
  // Each case gets its own directory, so a file left by one case cannot change what the next one
  // loads.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / kFileName;
    if (c.content) store_test::write_bytes(path, *c.content);

    // A revision of 0 right after loading shows that these loads wrote nothing.
    auto store = kestrune::load_close_preference(path);
    const auto prefs = kestrune::close_preference(*store);
    EXPECT_EQ(prefs.behavior, c.behavior);
    EXPECT_EQ(prefs.revision, 0u);
    // The bytes must match exactly, not just parse the same: a load that rewrote the file in a
    // normal form would fail here.
    if (c.content) {
      EXPECT_EQ(store_test::read_bytes(path), *c.content);
    } else {
      EXPECT_FALSE(store_test::exists_no_follow(path));
    }
    // The name count also catches a temporary file left behind, or a file created where there was
    // none.
    EXPECT_EQ(store_test::names_in(dir.path()).size(), c.content ? 1u : 0u);
  }
}

// Both a symlink to a valid file and a directory at the file's name load as the default Ask.
TEST(ClosePreferenceLoad, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  store_test::write_bytes(dir / "real.json", R"({"behavior":"quit"})");
  fs::create_symlink(dir / "real.json", dir / kFileName);
  EXPECT_EQ(kestrune::close_preference(*kestrune::load_close_preference(dir / kFileName)).behavior,
            CloseBehavior::Ask);

  TempDir other;
  fs::create_directory(other / kFileName);
  EXPECT_EQ(
      kestrune::close_preference(*kestrune::load_close_preference(other / kFileName)).behavior,
      CloseBehavior::Ask);
}

// The older flag is read whenever "behavior" gives no valid behaviour: when it
// is missing, and when it is there but not one of the three exact texts.
TEST(ClosePreferenceLoad, ConvertsTheOlderTrayFlagAtOnce) {
  // Each content has closeToTray true, and "behavior" is either missing or not one of the exact
  // texts. Loading must write the normal `{"behavior":"tray"}` at once, which raises the revision
  // to 1.
  const std::vector<std::string> contents = {
      R"({"closeToTray":true,"other":1})",
      R"({"behavior":"Tray","closeToTray":true})",
      R"({"behavior":" quit","closeToTray":true})",
      R"({"behavior":"","closeToTray":true})",
      R"({"behavior":1,"closeToTray":true})",
      R"({"behavior":null,"closeToTray":true})",
      R"({"closeToTray":true,"behavior":["ask"]})",
  };
  for (const auto& content : contents) {
    SCOPED_TRACE(content);
    TempDir dir;
    const fs::path path = dir / kFileName;
    store_test::write_bytes(path, content);

    auto store = kestrune::load_close_preference(path);
    const auto prefs = kestrune::close_preference(*store);
    EXPECT_EQ(prefs.behavior, CloseBehavior::Tray);
    EXPECT_EQ(prefs.revision, 1u);
    EXPECT_EQ(store_test::read_bytes(path), R"({"behavior":"tray"})");
    // Only the one name, so the atomic write's temporary file is gone.
    EXPECT_EQ(store_test::names_in(dir.path()), std::vector<std::string>{kFileName});

    // Converted means persisted: setting it again writes nothing.
    ASSERT_TRUE(kestrune::set_close_preference(*store, CloseBehavior::Tray).ok());
    // Setting the value already on disk leaves the revision at 1, which shows no second write
    // happened.
    EXPECT_EQ(kestrune::close_preference(*store).revision, 1u);
  }
}

// Runs the body with writes beyond `limit` bytes per file refused (the
// file-size limit holds for root too, unlike permissions).
template <class Body>
void with_file_size_limit(rlim_t limit, Body body) {
  // The saved limit is restored after the body. Ignoring SIGXFSZ makes a write past the limit fail
  // with an error rather than end the test process.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = limit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  body();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
}

// What the body writes to standard error, through a pipe rather than a file
// (which the file-size limit would cut short). The text must fit the pipe.
template <class Body>
std::string stderr_through_pipe(Body body) {
  // The body writes into the pipe before anything reads it, so the read loop below only starts
  // once the body is done.
  int ends[2];
  if (::pipe(ends) != 0) return "pipe failed";
  // Standard error is saved so it can be pointed back afterwards. Closing `ends[1]` right after
  // the dup2 leaves fd 2 as the only write end, so once fd 2 is restored the read loop sees end of
  // file.
  const int saved = ::dup(2);
  ::dup2(ends[1], 2);
  ::close(ends[1]);
  body();
  // Any text still buffered in std::cerr must reach the pipe before fd 2 is pointed elsewhere.
  std::cerr.flush();
  ::dup2(saved, 2);
  ::close(saved);
  std::string text;
  char buffer[512];
  ssize_t got = 0;
  while ((got = ::read(ends[0], buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(ends[0]);
  return text;
}

// The old 20-byte file is written before the limit takes effect. With a 4-byte limit, the 19-byte
// converted text cannot be written, so the conversion fails during load.
TEST(ClosePreferenceLoad, AFailedConversionIsReportedAndKeepsTray) {
  TempDir dir;
  const fs::path path = dir / kFileName;
  const std::string old = R"({"closeToTray":true})";
  store_test::write_bytes(path, old);

  // Declared outside the lambdas because the store is created inside both of them.
  std::shared_ptr<kestrune::ClosePreferenceStore> store;
  const std::string printed = stderr_through_pipe(
      [&] { with_file_size_limit(4, [&] { store = kestrune::load_close_preference(path); }); });

  EXPECT_TRUE(printed.starts_with("Kestrune Desktop: could not migrate close preference: "))
      << printed;
  EXPECT_TRUE(printed.ends_with("\n"));
  const auto prefs = kestrune::close_preference(*store);
  EXPECT_EQ(prefs.behavior, CloseBehavior::Tray);
  EXPECT_EQ(prefs.revision, 0u);
  // The failed conversion leaves the old bytes and no temporary file, yet the store still reports
  // Tray, at revision 0.
  EXPECT_EQ(store_test::read_bytes(path), old);
  EXPECT_EQ(store_test::names_in(dir.path()), std::vector<std::string>{kFileName});

  // Not persisted yet, so the next set of "tray" writes the file.
  ASSERT_TRUE(kestrune::set_close_preference(*store, CloseBehavior::Tray).ok());
  EXPECT_EQ(store_test::read_bytes(path), R"({"behavior":"tray"})");
  EXPECT_EQ(kestrune::close_preference(*store).revision, 1u);
}

// The file holds quit with extra spaces. Setting Quit is compared with the loaded value, not the
// bytes, so the spaced text stays. After that, Ask and then Tray are two writes, giving revision
// 2.
TEST(ClosePreferenceSet, WritesOnlyWhatTheFileDoesNotHold) {
  TempDir dir;
  const fs::path path = dir / kFileName;
  const std::string spaced = R"({ "behavior": "quit" })";
  store_test::write_bytes(path, spaced);
  auto store = kestrune::load_close_preference(path);

  // The value already stored: no write, the revision stays.
  ASSERT_TRUE(kestrune::set_close_preference(*store, CloseBehavior::Quit).ok());
  EXPECT_EQ(store_test::read_bytes(path), spaced);
  EXPECT_EQ(kestrune::close_preference(*store).revision, 0u);

  ASSERT_TRUE(kestrune::set_close_preference(*store, CloseBehavior::Ask).ok());
  EXPECT_EQ(store_test::read_bytes(path), R"({"behavior":"ask"})");
  ASSERT_TRUE(kestrune::set_close_preference(*store, CloseBehavior::Tray).ok());
  EXPECT_EQ(store_test::read_bytes(path), R"({"behavior":"tray"})");
  const auto prefs = kestrune::close_preference(*store);
  EXPECT_EQ(prefs.behavior, CloseBehavior::Tray);
  EXPECT_EQ(prefs.revision, 2u);
}

// The "state" parent does not exist yet, so the set must create it. Ask matches the default but is
// still written, because nothing was on disk.
TEST(ClosePreferenceSet, TheDefaultIsWrittenBecauseNothingWasPersisted) {
  TempDir dir;
  const fs::path path = dir / "state" / kFileName;
  auto store = kestrune::load_close_preference(path);
  ASSERT_TRUE(kestrune::set_close_preference(*store, CloseBehavior::Ask).ok());
  EXPECT_EQ(store_test::read_bytes(path), R"({"behavior":"ask"})");
  EXPECT_EQ(kestrune::close_preference(*store).revision, 1u);
}

// The first set succeeds (revision 1). A directory then replaces the file, so the next set fails
// with the destination error and the memory keeps Tray at revision 1.
TEST(ClosePreferenceSet, AFailedWriteChangesNothingInMemory) {
  TempDir dir;
  const fs::path path = dir / kFileName;
  store_test::write_bytes(path, R"({"behavior":"quit"})");
  auto store = kestrune::load_close_preference(path);
  ASSERT_TRUE(kestrune::set_close_preference(*store, CloseBehavior::Tray).ok());

  fs::remove(path);
  fs::create_directory(path);
  auto failed = kestrune::set_close_preference(*store, CloseBehavior::Ask);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "destination is not a supported regular file");
  auto prefs = kestrune::close_preference(*store);
  EXPECT_EQ(prefs.behavior, CloseBehavior::Tray);
  EXPECT_EQ(prefs.revision, 1u);

  // Once the way is clear again the same request is written.
  fs::remove(path);
  ASSERT_TRUE(kestrune::set_close_preference(*store, CloseBehavior::Ask).ok());
  prefs = kestrune::close_preference(*store);
  EXPECT_EQ(prefs.behavior, CloseBehavior::Ask);
  EXPECT_EQ(prefs.revision, 2u);
}

// After poison(), a set fails with the lock error and creates no file, while close_preference
// still returns the default Ask.
TEST(ClosePreferenceSet, APoisonedLockRefusesWritersButNotReaders) {
  TempDir dir;
  auto store = kestrune::load_close_preference(dir / kFileName);
  store->poison();
  auto failed = kestrune::set_close_preference(*store, CloseBehavior::Quit);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "close preference lock failed");
  EXPECT_FALSE(store_test::exists_no_follow(dir / kFileName));
  EXPECT_EQ(kestrune::close_preference(*store).behavior, CloseBehavior::Ask);
}

// Every behaviour's text parses back to itself. A leading blank or a changed letter case gives
// nullopt.
TEST(ClosePreferenceTexts, AreExactAndRoundTrip) {
  for (auto behavior : {CloseBehavior::Ask, CloseBehavior::Tray, CloseBehavior::Quit}) {
    EXPECT_EQ(kestrune::parse_close_behavior(kestrune::close_behavior_text(behavior)), behavior);
  }
  EXPECT_EQ(kestrune::parse_close_behavior(" ask"), std::nullopt);
  EXPECT_EQ(kestrune::parse_close_behavior("Quit"), std::nullopt);
}

// The missing parents a/b are created, and an empty content is a valid write. The final listing
// shows no temporary file is left in the destination's directory.
TEST(WriteFileAtomically, ReplacesTheFileAndCreatesTheParents) {
  TempDir dir;
  const fs::path path = dir / "a" / "b" / "state.json";
  ASSERT_TRUE(kestrune::write_file_atomically(path, "first").ok());
  EXPECT_EQ(store_test::read_bytes(path), "first");
  ASSERT_TRUE(kestrune::write_file_atomically(path, "second, longer").ok());
  EXPECT_EQ(store_test::read_bytes(path), "second, longer");
  ASSERT_TRUE(kestrune::write_file_atomically(path, "").ok());
  EXPECT_EQ(store_test::read_bytes(path), "");
  EXPECT_EQ(store_test::names_in(dir / "a" / "b"), std::vector<std::string>{"state.json"});
}

// There are three refused kinds: a symlink to a file, a directory, and a dangling symlink. The
// checks below confirm the write did not go through the link into "target", the dangling link's
// target was not created, and no name was added.
TEST(WriteFileAtomically, RefusesADestinationThatIsNotARegularFile) {
  TempDir dir;
  store_test::write_bytes(dir / "target", "kept");
  fs::create_symlink(dir / "target", dir / "link.json");
  fs::create_directory(dir / "dir.json");
  fs::create_symlink(dir / "missing", dir / "dangling.json");

  for (const char* name : {"link.json", "dir.json", "dangling.json"}) {
    SCOPED_TRACE(name);
    auto written = kestrune::write_file_atomically(dir / name, "new");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error(), "destination is not a supported regular file");
  }
  EXPECT_EQ(store_test::read_bytes(dir / "target"), "kept");
  EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
  EXPECT_FALSE(store_test::exists_no_follow(dir / "missing"));
  EXPECT_EQ(store_test::names_in(dir.path()),
            (std::vector<std::string>{"dangling.json", "dir.json", "link.json", "target"}));
}

// The write fails when the parent path is a plain file. That file's content and the directory
// listing stay unchanged.
TEST(WriteFileAtomically, AParentThatIsAFileFails) {
  TempDir dir;
  store_test::write_bytes(dir / "plain", "x");
  auto written = kestrune::write_file_atomically(dir / "plain" / "state.json", "new");
  EXPECT_FALSE(written.ok());
  EXPECT_EQ(store_test::read_bytes(dir / "plain"), "x");
  EXPECT_EQ(store_test::names_in(dir.path()), std::vector<std::string>{"plain"});
}

// A write that fails half-way (here the file-size limit, which holds for root
// too) leaves the old content and no temporary file.
TEST(WriteFileAtomically, AFailedWriteRemovesTheTemporaryFile) {
  // The 3-byte old content is written before the 16-byte limit applies. The 1000-byte write then
  // fails partway, so the old file and a lone name must remain.
  TempDir dir;
  const fs::path path = dir / "state.json";
  store_test::write_bytes(path, "old");

  platform::Result<void> written;
  with_file_size_limit(16, [&] {
    written = kestrune::write_file_atomically(path, std::string(1000, 'n'));
  });

  ASSERT_FALSE(written.ok());
  EXPECT_FALSE(written.error().empty());
  EXPECT_EQ(store_test::read_bytes(path), "old");
  EXPECT_EQ(store_test::names_in(dir.path()), std::vector<std::string>{"state.json"});
}

// Only the rename fails: a directory appears at the destination after it was
// checked and the temporary file was made, as another program could make one.
// A watcher makes it when the temporary file is created; the writer has
// megabytes to write before it renames, so the watcher is first, and a round
// the writer wins all the same is tried again.
TEST(WriteFileAtomically, AFailedRenameRemovesTheTemporaryFile) {
  // 8u << 20 is 8388608 bytes, which gives the watcher time to act before the rename. The loop
  // stops at the first failed write or after 10 rounds.
  TempDir dir;
  const fs::path path = dir / "state.json";
  const std::string bytes(8u << 20, 'n');
  platform::Result<void> written;
  for (int round = 0; round < 10 && written.ok(); ++round) {
    std::error_code ignored;
    // This clears what the previous round left at the destination: the file the writer renamed
    // into place when it won the race.
    fs::remove_all(path, ignored);
    // A new inotify instance each round starts with no events queued from earlier rounds. The
    // watch is added before the write, so the temporary file's creation cannot be missed.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
    std::thread watcher([&] {
      pollfd created{watch, POLLIN, 0};
      // The event is not read: poll returning 1 only signals that something was created in the
      // directory, which is the cue to put a directory at the destination. The watcher gives up
      // after 10000 ms.
      if (::poll(&created, 1, 10000) == 1) ::mkdir(path.c_str(), 0755);
    });
    written = kestrune::write_file_atomically(path, bytes);
    watcher.join();
    ::close(watch);
  }

  ASSERT_FALSE(written.ok()) << "the writer renamed before the directory appeared, ten times";
  // Renaming a regular file over a directory fails with EISDIR, and the error text is strerror of
  // it.
  EXPECT_EQ(written.error(), std::strerror(EISDIR));
  EXPECT_TRUE(fs::is_directory(path));
  // The directory stays empty and is the only name left, so the temporary file was neither moved
  // into it nor left beside it.
  EXPECT_TRUE(fs::is_empty(path));
  EXPECT_EQ(store_test::names_in(dir.path()), std::vector<std::string>{"state.json"});
}

}  // namespace
