// The lifecycle journal's tail, over real journal files.
#include <gtest/gtest.h>

#include "connection/journal.hpp"
#include "test_support.hpp"

namespace {

using namespace kestrune;
using connection_test::TempRoot;
using connection_test::write_file;
using json = nlohmann::json;

// Builds one journal record as a single-line JSON object ending in "\n". The timestamp is fixed,
// so only the service and the event vary between records.
std::string line(const std::string& service_id, const std::string& event) {
  return json{{"service_id", service_id}, {"event", event}, {"at", "2025-01-01T00:00:00Z"}}.dump() +
         "\n";
}

// One scenario: the journal's bytes, and whether for service "svc-1" the listener should read as
// closed and the finish as accepted.
struct JournalCase {
  std::string name;
  std::string journal;
  bool listener_closed;
  bool finish_accepted;
};

class JournalTest : public ::testing::Test {
 protected:
  // Overwrites the journal at its fixed name in the state directory, then asks both questions for
  // "svc-1", naming the case on failure.
  void check(const JournalCase& c) {
    write_file(root.state() / "web-lifecycle.jsonl", c.journal);
    EXPECT_EQ(lifecycle_listener_closed(root.options(), "svc-1"), c.listener_closed) << c.name;
    EXPECT_EQ(lifecycle_finish_accepted(root.options(), "svc-1"), c.finish_accepted) << c.name;
  }
  TempRoot root;
};

// listener_closed holds only when the last line that parses as JSON is a listener_closed record of
// svc-1. Lines that fail to parse (half-written, led by a byte-order mark, or nested too deep) are
// passed over. Any parsed line after it turns the answer false, whether it belongs to another
// service, is a later event or is not an object. finish_accepted holds when the tail contains a
// finish_accepted record of svc-1, even with later records after it.
TEST_F(JournalTest, Events) {
  const JournalCase cases[] = {
      {"empty", "", false, false},
      {"listener closed last", line("svc-1", "started") + line("svc-1", "listener_closed"), true,
       false},
      {"listener closed, then a half-written line",
       line("svc-1", "listener_closed") + R"({"service_id":"svc-1","ev)", true, false},
      {"listener closed, then a line of another service",
       line("svc-1", "listener_closed") + line("svc-2", "started"), false, false},
      {"listener closed, then a later event of the same service",
       line("svc-1", "listener_closed") + line("svc-1", "started"), false, false},
      {"listener closed, then valid JSON that is no object",
       line("svc-1", "listener_closed") + "42\n", false, false},
      {"listener closed of another service", line("svc-2", "listener_closed"), false, false},
      {"listener closed with CRLF line ends",
       line("svc-1", "finish_accepted") + "\r\n" + line("svc-1", "listener_closed") + "\r\n",
       true, true},
      {"listener closed, then a line that starts with a byte-order mark",
       line("svc-1", "listener_closed") + "\xEF\xBB\xBF" + line("svc-2", "started"), true, false},
      {"service id of another type",
       R"({"service_id":1,"event":"listener_closed"})" "\n", false, false},
      {"finish accepted, then other services and other events",
       line("svc-1", "finish_accepted") + line("svc-2", "listener_closed") +
           line("svc-1", "stopping") + "garbage\n",
       false, true},
      {"finish accepted of another service only", line("svc-2", "finish_accepted"), false, false},
      {"finish accepted and listener closed", line("svc-1", "finish_accepted") +
                                                  line("svc-1", "listener_closed"),
       true, true},
      {"event of another type", R"({"service_id":"svc-1","event":["finish_accepted"]})", false,
       false},
      // Read like every record of the service: a line nested past the bound
      // counts as no JSON, as a half-written line does.
      {"listener closed, then a line nested 10,000 deep",
       line("svc-1", "listener_closed") + std::string(10000, '[') + std::string(10000, ']') + "\n",
       true, false},
  };
  for (const JournalCase& c : cases) check(c);
}

// With no journal file the tail is nullopt. A symlink to a valid journal is refused rather than
// followed. In both cases the answers fall back to false.
TEST_F(JournalTest, MissingOrIrregularJournalReadsAsFalse) {
  EXPECT_FALSE(read_lifecycle_tail(root.state()).has_value());
  EXPECT_FALSE(lifecycle_listener_closed(root.options(), "svc-1"));
  write_file(root.path() / "journal", line("svc-1", "listener_closed"));
  std::filesystem::create_symlink(root.path() / "journal", root.state() / "web-lifecycle.jsonl");
  EXPECT_FALSE(read_lifecycle_tail(root.state()).has_value());
  EXPECT_FALSE(lifecycle_listener_closed(root.options(), "svc-1"));
}

// Builds a journal of over 70,000 bytes whose only svc-1 record is the first line, so it lies
// outside the tail.
TEST_F(JournalTest, OnlyTheLastBytesAreRead) {
  // An old finish of this service lies before the last 65,536 bytes.
  std::string journal = line("svc-1", "finish_accepted");
  const std::string filler = line("svc-2", "heartbeat");
  while (journal.size() < 70000) journal += filler;
  write_file(root.state() / "web-lifecycle.jsonl", journal);
  const auto tail = read_lifecycle_tail(root.state());
  ASSERT_TRUE(tail.has_value());
  // The tail is the raw last 65,536 bytes of the file.
  EXPECT_EQ(*tail, journal.substr(journal.size() - 65536));
  EXPECT_FALSE(lifecycle_finish_accepted(root.options(), "svc-1"));

  // Appending a listener_closed record for svc-1 makes it the last line in the tail, so it is
  // found despite the file's size.
  journal += line("svc-1", "listener_closed");
  write_file(root.state() / "web-lifecycle.jsonl", journal);
  EXPECT_TRUE(lifecycle_listener_closed(root.options(), "svc-1"));
}

// A journal whose last 65,536 bytes are the final `kept` bytes of a line that
// holds the three-byte character 工, followed by this service's last events.
std::string journal_around_character(std::size_t kept) {
  // svc-1's two records at the very end, which the tail reaches whenever it is not refused.
  const std::string last = line("svc-1", "finish_accepted") + line("svc-1", "listener_closed");
  // A line far longer than the tail, ending in the three bytes of the character and left open, so
  // that the tail continues it.
  const std::string head = R"({"service_id":"svc-9","note":")" + std::string(10000, 'x') + "\xe5\xb7\xa5";
  const std::string filler_open = R"({"note":")";
  const std::string filler_close = "\"}\n";
  // The tail begins by closing the head's string and object.
  std::string tail = "\"}\n";
  // Chooses pad so that the appended part is exactly kept bytes long: 3 + filler_open + pad +
  // filler_close + last == kept.
  const std::size_t pad = kept - tail.size() - filler_open.size() - filler_close.size() - last.size();
  tail += filler_open + std::string(pad, ' ') + filler_close + last;
  // The file's last 65,536 bytes are the final (65,536 − kept) bytes of head followed by the tail.
  // With kept at 65,533 this is the whole character; at 65,534 or 65,535 it is its last two bytes
  // or its last byte.
  return head + tail;
}

// A tail that starts inside a multi-byte character is refused as a whole rather than trimmed. Even
// svc-1's complete records at its end are then not seen.
TEST_F(JournalTest, TailCutInsideACharacterReadsAsNothing) {
  const std::filesystem::path journal = root.state() / "web-lifecycle.jsonl";
  // The cut falls after the character's first byte, then after its second.
  for (const std::size_t kept : {65534u, 65535u}) {
    write_file(journal, journal_around_character(kept));
    EXPECT_FALSE(read_lifecycle_tail(root.state()).has_value()) << kept;
    EXPECT_FALSE(lifecycle_listener_closed(root.options(), "svc-1")) << kept;
    EXPECT_FALSE(lifecycle_finish_accepted(root.options(), "svc-1")) << kept;
  }
  // The cut right before the character keeps it whole.
  write_file(journal, journal_around_character(65533));
  const auto tail = read_lifecycle_tail(root.state());
  ASSERT_TRUE(tail.has_value());
  EXPECT_EQ(tail->size(), 65536u);
  // The first three bytes are the character, intact.
  EXPECT_EQ(tail->substr(0, 3), "\xe5\xb7\xa5");
  EXPECT_TRUE(lifecycle_listener_closed(root.options(), "svc-1"));
  EXPECT_TRUE(lifecycle_finish_accepted(root.options(), "svc-1"));
}

}  // namespace
