// The stand-in service's pure parts: command line, test options, upload names,
// attachment storage, static-file containment, the hand-off's phases, the
// token comparison and the framing of request heads. Real files in a temporary directory, no network.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "attachments.hpp"
#include "command_line.hpp"
#include "connections.hpp"
#include "hand_off.hpp"
#include "service_files.hpp"
#include "static_files.hpp"
#include "test_options.hpp"
#include "web_service.hpp"

namespace fs = std::filesystem;
using namespace kestrune::web;

namespace {

class TempDir {
 public:
  // mkdtemp fills in the XXXXXX in place, hence the writable buffer. canonical then resolves the
  // result, so the paths the tests build from it contain no link and compare equal to those the
  // code under test returns.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kestrune-web-core-XXXXXX").string();
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    path_ = fs::canonical(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_text(const fs::path& path, const std::string& text) {
  // The unnamed stream is closed at the end of this statement, so the file is complete before the
  // next step reads it or links to it.
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Lists every entry that is not a directory, links to files included, so a leftover temporary file
// of any kind would show up.
std::set<fs::path> files_under(const fs::path& root) {
  std::set<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) out.insert(entry.path());
  }
  return out;
}

// The shell's full argument line, in the order the parser takes it. The refusal cases change it by
// index (1 workspace value, 5 project, 9 port, 11 ready file, 12 --parent-stdin, 14 the last
// value), so reordering it changes what those cases test.
std::vector<std::string> good_arguments() {
  return {"--workspace", "/w", "--private-state", "/p", "--project", "demo", "--web-dir", "/d",
          "--port", "0", "--ready-file", "/p/r.json", "--parent-stdin", "--agent-config-root", "/a"};
}

}  // namespace

TEST(CommandLine, AcceptsTheShellsLineAndVersionAlone) {
  const auto line = parse_command_line(good_arguments());
  ASSERT_TRUE(line.ok()) << line.error();
  EXPECT_FALSE(line->version_only);
  EXPECT_EQ(line->arguments.workspace, "/w");
  EXPECT_EQ(line->arguments.private_state, "/p");
  EXPECT_EQ(line->arguments.project, "demo");
  EXPECT_EQ(line->arguments.web_dir, "/d");
  EXPECT_EQ(line->arguments.ready_file, "/p/r.json");
  EXPECT_EQ(line->arguments.agent_config_root, "/a");

  const auto version = parse_command_line({"--version"});
  ASSERT_TRUE(version.ok());
  EXPECT_TRUE(version->version_only);
}

TEST(CommandLine, RefusesEveryOtherShape) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  auto with = [](std::size_t index, std::string value) {
    auto args = good_arguments();
    args[index] = std::move(value);
    return args;
  };
  auto without = [](std::size_t index) {
    auto args = good_arguments();
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(index));
    return args;
  };
  auto appended = [](std::string extra) {
    auto args = good_arguments();
    args.push_back(std::move(extra));
    return args;
  };
  // Exchanges the first two flag-value pairs whole, giving "--private-state /p --workspace /w
  // ...". Every flag keeps its value, so only the order is wrong.
  auto swapped = good_arguments();
  std::swap(swapped[0], swapped[2]);
  std::swap(swapped[1], swapped[3]);

  // Each case must be refused. "the last value missing" drops "/a" and leaves --agent-config-root
  // dangling at the end. "/p/r\xC3(.json" holds a UTF-8 lead byte followed by a byte that is no
  // continuation.
  const std::vector<Case> cases{
      {"nothing", {}},
      {"version with more", {"--version", "--workspace"}},
      {"help", {"--help"}},
      {"two flags swapped", swapped},
      {"a port other than 0", with(9, "8080")},
      {"an empty workspace", with(1, "")},
      {"a project starting with '-'", with(5, "-demo")},
      {"a project with a dot", with(5, "de.mo")},
      {"a project of 65 bytes", with(5, std::string(65, 'a'))},
      {"no --parent-stdin", without(12)},
      {"the last value missing", without(14)},
      {"an extra argument", appended("--smoke")},
      {"a workspace that is not UTF-8", with(1, "/w/\xFF")},
      {"a ready file that is not UTF-8", with(11, "/p/r\xC3(.json")},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse_command_line(c.args).ok()) << c.what;
  }
}

// The expected rule: the length limit is inclusive (64 bytes pass, 65 fail), the first character
// is a letter or digit, later ones may also be '-' or '_', and only ASCII is accepted.
TEST(CommandLine, IdentifierRule) {
  EXPECT_TRUE(is_valid_identifier("a", 64));
  EXPECT_TRUE(is_valid_identifier("0-_x", 64));
  EXPECT_TRUE(is_valid_identifier(std::string(64, 'a'), 64));
  EXPECT_FALSE(is_valid_identifier(std::string(65, 'a'), 64));
  EXPECT_FALSE(is_valid_identifier("", 64));
  EXPECT_FALSE(is_valid_identifier("_a", 64));
  EXPECT_FALSE(is_valid_identifier("a/b", 64));
  EXPECT_FALSE(is_valid_identifier("é", 64));
}

TEST(CommandLine, Utf8Rule) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases{
      {"", true},
      {"/plain/ascii", true},
      {"/w/\xC3\xA9t\xC3\xA9", true},             // é
      {"\xE4\xB8\xAD\xE6\x96\x87", true},         // 中文
      {"\xF0\x9F\x98\x80", true},                 // U+1F600
      {"\xFF", false},
      {"\xC3", false},                             // cut short
      {"\xC0\xAF", false},                         // overlong "/"
      {"\xE0\x80\xAF", false},                     // overlong "/"
      {"\xED\xA0\x80", false},                     // a surrogate
      {"\xF4\x90\x80\x80", false},                 // above U+10FFFF
      {"a\x80" "b", false},                        // a lone continuation byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
  }
}

// Keys outside the test prefix, such as PATH, are ignored, while a misspelt key under the prefix
// is refused. Flags accept "1" only, delays accept plain non-negative milliseconds, and exit codes
// go up to 255.
TEST(TestOptions, ReadsEachOptionAndRefusesMistakes) {
  const auto options = read_test_options({{"PATH", "/bin"},
                                          {"KESTRUNE_WEB_TEST_READY_DELAY_MS", "250"},
                                          {"KESTRUNE_WEB_TEST_NO_READY", "1"},
                                          {"KESTRUNE_WEB_TEST_EXIT_BEFORE_READY", "3"},
                                          {"KESTRUNE_WEB_TEST_END_EXIT_CODE", "7"},
                                          {"KESTRUNE_WEB_TEST_STATUS_PAD_BYTES", "70000"},
                                          {"KESTRUNE_WEB_TEST_PHASE", "exiting"},
                                          {"KESTRUNE_WEB_TEST_VERSION", "9.9.9"}});
  ASSERT_TRUE(options.ok()) << options.error();
  EXPECT_EQ(options->ready_delay, std::chrono::milliseconds(250));
  EXPECT_TRUE(options->no_ready);
  EXPECT_EQ(options->exit_before_ready, 3);
  EXPECT_EQ(options->end_exit_code, 7);
  EXPECT_EQ(options->status_pad_bytes, 70000u);
  EXPECT_EQ(options->phase, "exiting");
  EXPECT_EQ(options->version, "9.9.9");
  EXPECT_FALSE(options->needs_attention);

  const auto defaults = read_test_options({});
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->version, "0.2.12");
  EXPECT_FALSE(defaults->crash_after_ready.has_value());
  EXPECT_EQ(defaults->end_exit_code, 0);

  // Each entry is tried alone, so one refused value cannot hide behind another. The two build
  // statuses fall just either side of the three-digit HTTP range, and an empty delay counts as a
  // mistake rather than as zero.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"KESTRUNE_WEB_TEST_NO_REDY", "1"},  // a misspelt option must not pass silently
      {"KESTRUNE_WEB_TEST_NO_READY", "yes"},
      {"KESTRUNE_WEB_TEST_READY_DELAY_MS", "-5"},
      {"KESTRUNE_WEB_TEST_READY_DELAY_MS", "10ms"},
      {"KESTRUNE_WEB_TEST_EXIT_BEFORE_READY", "256"},
      {"KESTRUNE_WEB_TEST_END_EXIT_CODE", "256"},
      {"KESTRUNE_WEB_TEST_BUILD_STATUS", "99"},
      {"KESTRUNE_WEB_TEST_BUILD_STATUS", "600"},
      {"KESTRUNE_WEB_TEST_STATUS_DELAY_MS", ""},
  };
  for (const auto& entry : refused) {
    EXPECT_FALSE(read_test_options({entry}).ok()) << entry.first << "=" << entry.second;
  }
}

// '+' stays literal rather than becoming a space, hex digits may be either case, and a '%' with
// fewer than two hex digits after it refuses the whole name. "%2e%2E" shows that decoding alone
// can produce "..", which is left for the name step to refuse.
TEST(UploadName, PercentDecodingIsStrict) {
  EXPECT_EQ(percent_decode("a%20b%2Bc.txt"), "a b+c.txt");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  EXPECT_EQ(percent_decode("%C3%A9"), "\xC3\xA9");
  EXPECT_EQ(percent_decode("%2e%2E"), "..");
  EXPECT_FALSE(percent_decode("%").has_value());
  EXPECT_FALSE(percent_decode("a%2").has_value());
  EXPECT_FALSE(percent_decode("%zz").has_value());
}

// The value comes back still percent-encoded. A parameter without '=' is skipped, a longer name
// such as "names" does not match, an empty value still counts as a value, and a repeated name is
// refused.
TEST(UploadName, QueryValueMustBeGivenOnce) {
  EXPECT_EQ(single_query_value("/x?name=a.txt", "name"), "a.txt");
  EXPECT_EQ(single_query_value("/x?other=1&name=a%2Fb&z", "name"), "a%2Fb");
  EXPECT_EQ(single_query_value("/x?name=", "name"), "");
  EXPECT_FALSE(single_query_value("/x", "name").has_value());
  EXPECT_FALSE(single_query_value("/x?names=a", "name").has_value());
  EXPECT_FALSE(single_query_value("/x?name=a&name=b", "name").has_value());
}

TEST(UploadName, ReducedToAPlainNameOrRefused) {
  struct Case {
    std::string decoded;
    std::optional<std::string> stored;  // nothing: refused
  };
  // Only the last path component is kept, so "a/../../b" becomes "b". A last component that is
  // empty, "." or ".." leaves no name. Invalid UTF-8, a NUL, and any C0, DEL or C1 control refuse
  // the name even inside a directory part that would be dropped.
  const std::vector<Case> cases{
      {"report.pdf", "report.pdf"},
      {"../x", "x"},
      {"/etc/passwd", "passwd"},
      {"a/../../b", "b"},
      {"../../", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"dir/..", std::nullopt},
      {"a/.", std::nullopt},
      {std::string("a\0b.txt", 7), std::nullopt},
      {"\xFF" "bad.txt", std::nullopt},  // would be stored but not answerable as JSON text
      {"ok/\xC3(.txt", std::nullopt},
      {".hidden", ".hidden"},
      {"a b+c.txt", "a b+c.txt"},
      // Control characters: a name is listed and shown later.
      {"line\nfeed.txt", std::nullopt},
      {"dir/line\rreturn.txt", std::nullopt},
      {"tab\t.txt", std::nullopt},
      {"escape\x1b[31m.txt", std::nullopt},
      {"del\x7f.txt", std::nullopt},
      {"next\xC2\x85line.txt", std::nullopt},  // U+0085, a C1 control
      {"\xC2\xA0nbsp.txt", "\xC2\xA0nbsp.txt"},  // U+00A0 is no control
      {"a\nb/plain.txt", std::nullopt},  // anywhere in the name given
  };
  for (const auto& c : cases) {
    const auto name = attachment_file_name(c.decoded);
    if (c.stored) {
      ASSERT_TRUE(name.ok()) << c.decoded;
      EXPECT_EQ(*name, *c.stored) << c.decoded;
    } else {
      EXPECT_FALSE(name.ok()) << c.decoded;
    }
  }
}

TEST(UploadName, LongNamesAreCutKeepingTheExtensionAndWholeCharacters) {
  const auto cut = attachment_file_name(std::string(5000, 'a') + ".txt");
  ASSERT_TRUE(cut.ok());
  // 5000 'a' bytes plus ".txt" are cut to exactly the limit with ".txt" kept at the end, so only
  // the stem is shortened.
  EXPECT_EQ(cut->size(), kMaxAttachmentNameBytes);
  EXPECT_EQ(cut->substr(cut->size() - 4), ".txt");

  // Two-byte characters: the cut must not split one.
  std::string wide;
  // The name is 400 bytes of two-byte characters plus ".pdf". Its size may fall below the limit,
  // because the stem must have even length and end in 0xA9, the second byte of each character,
  // which shows no character was split.
  for (int i = 0; i < 200; ++i) wide += "\xC3\xA9";
  const auto cut_wide = attachment_file_name(wide + ".pdf");
  ASSERT_TRUE(cut_wide.ok());
  EXPECT_LE(cut_wide->size(), kMaxAttachmentNameBytes);
  EXPECT_EQ(cut_wide->substr(cut_wide->size() - 4), ".pdf");
  const std::string stem = cut_wide->substr(0, cut_wide->size() - 4);
  EXPECT_EQ(stem.size() % 2, 0u);
  EXPECT_EQ(static_cast<unsigned char>(stem.back()), 0xA9u);

  // An "extension" too long to be one is cut like the rest.
  const auto no_ext = attachment_file_name("x." + std::string(300, 'b'));
  ASSERT_TRUE(no_ext.ok());
  EXPECT_EQ(no_ext->size(), kMaxAttachmentNameBytes);
}

// The number goes before the last dot only, so "archive.tar.gz" becomes "archive.tar (2).gz". A
// name whose only dot leads it, like ".env", counts as having no extension.
TEST(UploadName, NumberedNamesGoBeforeTheExtension) {
  EXPECT_EQ(numbered_file_name("a.txt", 1), "a (1).txt");
  EXPECT_EQ(numbered_file_name("archive.tar.gz", 2), "archive.tar (2).gz");
  EXPECT_EQ(numbered_file_name("README", 3), "README (3)");
  EXPECT_EQ(numbered_file_name(".env", 1), ".env (1)");
}

// Each store under the same name takes the next free number and leaves earlier files with their
// own content. The first file is also expected to be readable and writable by its owner alone
// (0600).
TEST(AttachmentStore, StoresInsideTheProjectFolderWithoutOverwriting) {
  TempDir root;
  const auto first = store_attachment(root.path(), "demo", "a.txt", "one");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, root.path() / ".kestrune" / "attachments" / "demo" / "a.txt");
  const auto second = store_attachment(root.path(), "demo", "a.txt", "two");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->filename(), "a (1).txt");
  const auto third = store_attachment(root.path(), "demo", "a.txt", "three");
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->filename(), "a (2).txt");
  EXPECT_EQ(read_text(*first), "one");
  EXPECT_EQ(read_text(*second), "two");
  EXPECT_EQ(read_text(*third), "three");

  struct stat info {};
  ASSERT_EQ(::stat(first->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(AttachmentStore, RefusesALinkOnTheWayAndLeavesNothingOutside) {
  TempDir root;
  const fs::path workspace = root.path() / "workspace";
  const fs::path outside = root.path() / "outside";
  fs::create_directories(workspace / ".kestrune");
  fs::create_directories(outside);
  // The attachments directory is a link to a directory outside the workspace. The store must fail
  // and write nothing through it.
  fs::create_directory_symlink(outside, workspace / ".kestrune" / "attachments");

  EXPECT_FALSE(store_attachment(workspace, "demo", "a.txt", "data").ok());
  EXPECT_TRUE(fs::is_empty(outside));

  // A file name that is a link to a file outside is not written through either.
  TempDir second;
  const fs::path folder = attachment_folder(second.path(), "demo");
  fs::create_directories(folder);
  write_text(second.path() / "target.txt", "keep");
  // Here the final name is a link to a file. The store is expected to pick the numbered name
  // instead of following the link, so the target keeps "keep".
  fs::create_symlink(second.path() / "target.txt", folder / "a.txt");
  const auto stored = store_attachment(second.path(), "demo", "a.txt", "new");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->filename(), "a (1).txt");
  EXPECT_EQ(read_text(second.path() / "target.txt"), "keep");
}

TEST(StaticFiles, ServesOnlyRegularFilesInsideTheWebDirectory) {
  TempDir root;
  const fs::path web = root.path() / "web";
  fs::create_directories(web / "assets");
  write_text(web / "index.html", "<html></html>");
  write_text(web / "assets" / "app.js", "1");
  write_text(root.path() / "secret.txt", "secret");
  // Three links: one to a file outside, one to a file inside, and one to the directory above. Only
  // the inside link may be served.
  fs::create_symlink(root.path() / "secret.txt", web / "out-link");
  fs::create_symlink(web / "assets" / "app.js", web / "in-link.js");
  fs::create_directory_symlink(root.path(), web / "up");

  struct Case {
    std::string path;
    std::optional<fs::path> file;
  };
  // "/" maps to index.html, and repeated slashes or "." parts collapse. A directory, a missing
  // file, a path not starting with '/' and a path with an embedded NUL are all refused. The
  // 13-byte string keeps the NUL and the 'x' after it.
  const std::vector<Case> cases{
      {"/", web / "index.html"},
      {"/index.html", web / "index.html"},
      {"/assets/app.js", web / "assets" / "app.js"},
      {"//assets//./app.js", web / "assets" / "app.js"},
      {"/in-link.js", web / "assets" / "app.js"},
      {"/../secret.txt", std::nullopt},
      {"/assets/../../secret.txt", std::nullopt},
      {"/assets/../index.html", std::nullopt},  // any ".." is refused, even one that stays inside
      {"/out-link", std::nullopt},
      {"/up/secret.txt", std::nullopt},
      {"/assets", std::nullopt},
      {"/assets/", std::nullopt},
      {"/missing.js", std::nullopt},
      {std::string("/index.html\0x", 13), std::nullopt},
      {"relative", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_static_file(web, c.path), c.file) << c.path;
  }
}

TEST(StaticFiles, ContentTypesAndContainment) {
  // Extension matching ignores case, and a name with no extension falls back to
  // application/octet-stream.
  EXPECT_EQ(content_type_for("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("APP.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("a.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("blob"), "application/octet-stream");

  // Containment compares whole components. A path contains itself, "/a/bc" is not inside "/a/b"
  // despite the shared prefix, and a parent is not inside its child.
  EXPECT_TRUE(path_contains("/a/b", "/a/b"));
  EXPECT_TRUE(path_contains("/a/b", "/a/b/c"));
  EXPECT_FALSE(path_contains("/a/b", "/a/bc"));
  EXPECT_FALSE(path_contains("/a/b", "/a"));
}

TEST(HandOff, MovesFromRunningThroughStoppingToReadyToExit) {
  using namespace std::chrono_literals;
  // With 150ms as the third argument, the timeline below puts the phase at stopping 100ms after
  // begin and at ready_to_exit at 150ms.
  HandOff hand_off("demo", false, 150ms);
  const auto t0 = HandOff::Clock::now();

  auto idle = hand_off.snapshot(t0, "running");
  EXPECT_EQ(idle.phase, "running");
  EXPECT_TRUE(idle.shutdown.is_null());
  EXPECT_EQ(hand_off.snapshot(t0, "exiting").phase, "exiting");

  // finish before any begin names an unknown command. After begin, the same id again is Repeated,
  // and a different id while one is under way is a Conflict.
  EXPECT_EQ(hand_off.finish("c1", false, t0), HandOff::Finish::UnknownCommand);
  EXPECT_EQ(hand_off.begin("c1", t0), HandOff::Begin::Started);
  EXPECT_EQ(hand_off.begin("c1", t0 + 1ms), HandOff::Begin::Repeated);
  EXPECT_EQ(hand_off.begin("c2", t0 + 1ms), HandOff::Begin::Conflict);

  const auto stopping = hand_off.snapshot(t0 + 100ms, "running");
  EXPECT_EQ(stopping.phase, "stopping");
  EXPECT_EQ(stopping.shutdown["command_id"], "c1");
  // finish with the right id is refused as NotReady until the phase has reached ready_to_exit.
  EXPECT_EQ(hand_off.finish("c1", false, t0 + 100ms), HandOff::Finish::NotReady);

  const auto ready = hand_off.snapshot(t0 + 150ms, "running");
  EXPECT_EQ(ready.phase, "ready_to_exit");
  EXPECT_EQ(ready.shutdown["command_id"], "c1");
  // At ready_to_exit a wrong id is still unknown, and the right id is Accepted once. A later
  // repeat reports Repeated instead of being accepted twice.
  EXPECT_EQ(hand_off.finish("c2", false, t0 + 200ms), HandOff::Finish::UnknownCommand);
  EXPECT_EQ(hand_off.finish("c1", false, t0 + 200ms), HandOff::Finish::Accepted);
  EXPECT_EQ(hand_off.finish("c1", false, t0 + 300ms), HandOff::Finish::Repeated);
}

TEST(HandOff, NeedsAttentionListsAnUnconfirmedAndAConfirmedPausedRecord) {
  using namespace std::chrono_literals;
  // The second argument true sends the hand-off to needs_attention instead of ready_to_exit. It is
  // checked a full second after begin, well past 150ms.
  HandOff hand_off("demo", true, 150ms);
  const auto t0 = HandOff::Clock::now();
  ASSERT_EQ(hand_off.begin("c1", t0), HandOff::Begin::Started);
  const auto snapshot = hand_off.snapshot(t0 + 1s, "running");
  EXPECT_EQ(snapshot.phase, "needs_attention");
  EXPECT_EQ(snapshot.shutdown["command_id"], "c1");
  const auto& records = snapshot.shutdown["projects"];
  ASSERT_TRUE(records.is_array());
  int unconfirmed = 0;
  int confirmed_paused = 0;
  // Every record must name the project, hold a string conversation id and carry an error_code key.
  // At least one record must be confirmed and paused, and at least one must be otherwise.
  for (const auto& record : records) {
    EXPECT_EQ(record["project_id"], "demo");
    EXPECT_TRUE(record["conversation_id"].is_string());
    EXPECT_TRUE(record.contains("error_code"));
    if (record["closure"] == "confirmed" && record["paused"] == true)
      ++confirmed_paused;
    else
      ++unconfirmed;
  }
  EXPECT_GE(unconfirmed, 1);
  EXPECT_GE(confirmed_paused, 1);

  // In this state finish is Unconfirmed when its second argument is false, and Accepted only when
  // it is true.
  EXPECT_EQ(hand_off.finish("c1", false, t0 + 1s), HandOff::Finish::Unconfirmed);
  EXPECT_EQ(hand_off.finish("c1", true, t0 + 1s), HandOff::Finish::Accepted);
}

TEST(Token, BearerComparison) {
  const std::string token(64, 'a');
  // Only the exact form "Bearer " plus the whole token matches. A bare token, one byte short, one
  // byte over, a changed last byte and another scheme are each refused.
  EXPECT_TRUE(bearer_matches("Bearer " + token, token));
  EXPECT_FALSE(bearer_matches("", token));
  EXPECT_FALSE(bearer_matches(token, token));
  EXPECT_FALSE(bearer_matches("Bearer " + token.substr(1), token));
  EXPECT_FALSE(bearer_matches("Bearer " + token + "a", token));
  EXPECT_FALSE(bearer_matches("Bearer " + std::string(63, 'a') + "b", token));
  EXPECT_FALSE(bearer_matches("Basic " + token + "a", token));
}

TEST(RequestHead, WholeOnlyAtItsBlankLineAndFreeOfControlCharacters) {
  struct Case {
    std::string head;
    bool whole;  // the head ends where `head` ends
    bool controls;
    std::string after = "";  // bytes that follow the head (a body, a pipelined request)
  };
  const std::string nul(1, '\0');
  // request_head_end must give the offset just past the first blank line and ignore what follows.
  // Bare "\n\n" ends nothing, yet "\n\r\n" does end the head. The control check allows tab and
  // UTF-8 bytes but flags NUL, a CR inside a line, other C0 bytes, DEL and ESC, even in an
  // unfinished head.
  const std::vector<Case> cases{
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", true, false},
      {"GET / HTTP/1.1\r\n\r\n", true, false, "GET /next HTTP/1.1\r\n\r\n"},
      {"GET / HTTP/1.1\r\nHost: x\r\n", false, false},
      {"GET / HTTP/1.1\r\nHost: x\n\n", false, false},  // bare line feeds end no head
      {"GET / HTTP/1.1\r\nHost: x\n\r\n", true, false},
      {"GET / HTTP/1.1\r\nX: a\tb\r\n\r\n", true, false},  // a tab is allowed in a value
      {"GET / HTTP/1.1\r\nX: caf\xC3\xA9\r\n\r\n", true, false},
      {"GET / HTTP/1.1\r\nAuthorization: Bearer t" + nul + "junk\r\n\r\n", true, true},
      {"GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", true, true},  // a carriage return inside a line
      {"GET / HTTP/1.1\r\nX: \x01\r\n\r\n", true, true},
      {"GET / HTTP/1.1\r\nX: \x7f\r\n\r\n", true, true},
      {"GET /\x1b HTTP/1.1\r\n\r\n", true, true},
      {"GET / HTTP/1.1\r\nX: " + nul, false, true},
  };
  for (const auto& c : cases) {
    const std::string bytes = c.head + c.after;
    EXPECT_EQ(request_head_end(bytes), c.whole ? c.head.size() : std::string::npos) << c.head;
    EXPECT_EQ(head_has_control_characters(c.head), c.controls) << c.head;
  }
}

TEST(ServiceFiles, AtomicWriteAndJournal) {
  TempDir root;
  const fs::path target = root.path() / "ready.json";
  ASSERT_TRUE(write_file_atomically(target, "{}").ok());
  ASSERT_TRUE(write_file_atomically(target, "{\"a\":1}").ok());
  EXPECT_EQ(read_text(target), "{\"a\":1}");
  EXPECT_EQ(files_under(root.path()), std::set<fs::path>{target});  // no temporary file left
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A line cut short by a writer that died must not swallow the next one.
  write_text(root.path() / "web-lifecycle.jsonl", "{\"service_id\":\"old\",\"eve");
  // The journal must start its first line on a new line after the cut one, leaving the old bytes
  // as they are. It then writes one JSON object per event with this service id.
  LifecycleJournal journal(root.path(), "svc-1");
  ASSERT_TRUE(journal.append("started").ok());
  ASSERT_TRUE(journal.append("listener_closed").ok());
  EXPECT_EQ(read_text(root.path() / "web-lifecycle.jsonl"),
            "{\"service_id\":\"old\",\"eve\n"
            "{\"service_id\":\"svc-1\",\"event\":\"started\"}\n"
            "{\"service_id\":\"svc-1\",\"event\":\"listener_closed\"}\n");
}

TEST(ServiceFiles, AnchorRemovedOnlyWhileItNamesThisService) {
  TempDir root;
  const fs::path anchor = anchor_path(root.path());
  write_text(anchor, R"({"schema_version":1,"service_id":"svc-other"})");
  // The anchor names another service, so removal must leave it. Once it names svc-mine, the same
  // call removes it.
  remove_anchor_if_ours(root.path(), "svc-mine");
  EXPECT_TRUE(fs::exists(anchor));
  write_text(anchor, R"({"schema_version":1,"service_id":"svc-mine"})");
  remove_anchor_if_ours(root.path(), "svc-mine");
  EXPECT_FALSE(fs::exists(anchor));
}

TEST(ServiceFiles, ANewerAnchorWrittenDuringARemovalSurvives) {
  // An older service removes its anchor while a newer service of the same
  // private-state directory replaces it. Whichever comes first, the newer
  // anchor must be there afterwards. A large anchor makes the older service's
  // check slow enough for the two to overlap in many rounds.
  TempDir root;
  const std::string mine = R"({"schema_version":1,"service_id":"svc-mine","padding":")" +
                           std::string(60000, 'x') + "\"}";
  const std::string newer = R"({"schema_version":1,"service_id":"svc-newer"})";
  int lost = 0;
  for (int round = 0; round < 500; ++round) {
    ASSERT_TRUE(write_anchor(root.path(), mine).ok());
    // The older service's removal runs on its own thread while this thread writes the newer anchor
    // at the same time.
    std::thread older([&] { remove_anchor_if_ours(root.path(), "svc-mine"); });
    const bool written = write_anchor(root.path(), newer).ok();
    older.join();
    // The write result is asserted only after join. An ASSERT failure returns from the test, and
    // destroying a still-joinable std::thread calls std::terminate.
    ASSERT_TRUE(written);
    if (read_text(anchor_path(root.path())) != newer) ++lost;
  }
  EXPECT_EQ(lost, 0) << "rounds in which the newer anchor was removed";
}
