// The ready file and the anchor over real files: where they may lie, how they
// are read, and what the shell accepts as a service's address and token.
#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>

#include "connection/anchor.hpp"
#include "connection/ready_file.hpp"
#include "test_support.hpp"

namespace {

using namespace kestrune;
using connection_test::kToken;
using connection_test::ready_record;
using connection_test::ready_url;
using connection_test::TempRoot;
using connection_test::write_file;
using json = nlohmann::json;
namespace fs = std::filesystem;

// The outcome of a read as one comparable text: "none", "error: <text>" or the
// connection's url.
std::string outcome(const platform::Result<std::optional<ServiceConnection>>& result) {
  // Errors are reported first. A successful read may still hold no connection, which reads as
  // "none".
  if (!result.ok()) return "error: " + result.error();
  if (!result.value()) return "none";
  return result.value()->url;
}

// Builds the expected text for a refusal in the same form that outcome produces.
std::string error_of(std::string_view text) { return "error: " + std::string(text); }

class ReadyFileTest : public ::testing::Test {
 protected:
  fs::path ready_path() const { return root.state() / "web-ready-desktop-0123.json"; }
  // Overwrites the ready file with the given bytes and reads it back. When expected_id is given,
  // the record's service id must equal it.
  std::string read(const std::string& bytes,
                   const std::optional<std::string>& expected_id = std::nullopt) {
    write_file(ready_path(), bytes);
    return outcome(read_ready_file(ready_path(), root.options(), expected_id));
  }
  std::string read_record(const json& record,
                          const std::optional<std::string>& expected_id = std::nullopt) {
    return read(record.dump(), expected_id);
  }

  TempRoot root;
};

// A valid record yields the url it holds, the token carried in that url's fragment and the service
// id.
TEST_F(ReadyFileTest, ValidRecordGivesConnection) {
  write_file(ready_path(), ready_record(root, ready_url(4567)).dump());
  auto result = read_ready_file(ready_path(), root.options());
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(result.value().has_value());
  const ServiceConnection& connection = *result.value();
  EXPECT_EQ(connection.url, ready_url(4567));
  EXPECT_EQ(connection.token, kToken);
  EXPECT_EQ(connection.service_id, "svc-1");
  // The origin keeps only the scheme, host and port, without a trailing slash or the fragment, so
  // it never carries the token.
  EXPECT_EQ(url_origin_string(connection), "http://127.0.0.1:4567");

  std::ostringstream debug;
  debug << connection;
  // The debug form must name the service but never print the token. The test checks this by
  // searching the streamed text.
  EXPECT_EQ(debug.str().find(kToken), std::string::npos) << "the debug form shows the token";
  EXPECT_NE(debug.str().find("svc-1"), std::string::npos);
}

// An absent ready file is not an error: the read succeeds with no connection.
TEST_F(ReadyFileTest, MissingFileIsNotYetThere) {
  EXPECT_EQ(outcome(read_ready_file(ready_path(), root.options())), "none");
}

// A record may be a JSON object with named members, or an array of the four values in field order.
// An array in another order parses but then fails the identity checks, so it gives the mismatch
// text rather than the format text.
TEST_F(ReadyFileTest, RecordForms) {
  const std::string url = ready_url(4567);
  const std::string ws = root.workspace().string();
  const json valid = ready_record(root, url);
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  // Whitespace padding brings the file to exactly 65,536 bytes, the largest size that is still
  // parsed.
  std::string padded = valid.dump();
  padded.append(65536 - padded.size(), ' ');
  // The leading newline shows that whitespace before the value is skipped as well as after it.
  std::string padded_nl = "\n" + valid.dump();
  padded_nl.append(65536 - padded_nl.size(), '\n');
  // The format text covers every malformed record: a known member given twice, a byte-order mark,
  // a missing, null or wrongly typed member, an array of the wrong length, a bare string, invalid
  // UTF-8 and nesting too deep. An unknown member given twice is accepted.
  const std::string format = error_of(kRecordFormatError);
  const Case cases[] = {
      {"object", valid.dump(), url},
      {"array in field order", json::array({url, "svc-1", "demo-project", ws}).dump(), url},
      {"unknown members ignored",
       json{{"url", url}, {"service_id", "svc-1"}, {"project_id", "demo-project"},
            {"workspace", ws}, {"extra", {{"x", 1}, {"y", {1, 2}}}}}.dump(),
       url},
      {"exactly 65536 bytes with white space", padded, url},
      {"white space before and after", padded_nl, url},
      {"empty", "", format},
      {"only white space", "   \n", format},
      {"not JSON", "url=http://127.0.0.1", format},
      {"trailing text", valid.dump() + " x", format},
      {"two values", valid.dump() + valid.dump(), format},
      {"member given twice",
       R"({"url":")" + url + R"(","service_id":"svc-1","service_id":"svc-1","project_id":"demo-project","workspace":")" + ws + "\"}",
       format},
      {"unknown member given twice",
       R"({"extra":1,"extra":2,"url":")" + url + R"(","service_id":"svc-1","project_id":"demo-project","workspace":")" + ws + "\"}",
       url},
      {"byte-order mark before the object", "\xEF\xBB\xBF" + valid.dump(), format},
      {"missing member",
       json{{"url", url}, {"service_id", "svc-1"}, {"project_id", "demo-project"}}.dump(), format},
      {"wrong type",
       json{{"url", url}, {"service_id", 1}, {"project_id", "demo-project"}, {"workspace", ws}}.dump(),
       format},
      {"null member",
       json{{"url", url}, {"service_id", nullptr}, {"project_id", "demo-project"}, {"workspace", ws}}
           .dump(),
       format},
      {"array too short", json::array({url, "svc-1", "demo-project"}).dump(), format},
      {"array too long", json::array({url, "svc-1", "demo-project", ws, "x"}).dump(), format},
      {"array in another order", json::array({"svc-1", url, "demo-project", ws}).dump(),
       error_of(kReadyFileMismatch)},
      {"a string", "\"" + url + "\"", format},
      {"invalid UTF-8 in a string",
       R"({"url":")" + url + R"(","service_id":"svc-1","project_id":"demo-project","workspace":")" + ws + "\xff\"}",
       format},
      {"64 KiB of [", std::string(65536, '['), format},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.bytes), c.expected) << c.name;
}

TEST_F(ReadyFileTest, SizeLimits) {
  // Above the limit the size alone refuses it, before any byte is parsed.
  std::string too_big = ready_record(root, ready_url(4567)).dump();
  // 65,537 bytes, one past the limit, so even a valid record is refused.
  too_big.append(65537 - too_big.size(), ' ');
  EXPECT_EQ(read(too_big), error_of(kRecordUnsupportedFile));
  // A megabyte of "{" gets the size error, while 64 KiB of "[" gets the format error, because the
  // size check comes first.
  EXPECT_EQ(read(std::string(1 << 20, '{')), error_of(kRecordUnsupportedFile));
}

// Each case changes one member of a valid record, and every identity failure reads as the mismatch
// text. Service ids may have at most 128 characters, must not be empty, start with "_" or contain
// "."; project ids compare with case. The workspace compares as an absolute path, so a trailing
// "/" is allowed but an inner "//" or a relative path is not.
TEST_F(ReadyFileTest, IdentityChecks) {
  const std::string url = ready_url(4567);
  const std::string mismatch = error_of(kReadyFileMismatch);
  // Copies the valid record with one member replaced.
  auto with = [&](const char* key, const std::string& value) {
    json record = ready_record(root, url);
    record[key] = value;
    return record;
  };
  struct Case {
    std::string name;
    json record;
    std::optional<std::string> expected_id;
    std::string expected;
  };
  const std::string ws = root.workspace().string();
  const Case cases[] = {
      {"service id of 128 characters", with("service_id", std::string(128, 's')), std::nullopt, url},
      {"service id of 129 characters", with("service_id", std::string(129, 's')), std::nullopt,
       mismatch},
      {"service id beginning with _", with("service_id", "_svc"), std::nullopt, mismatch},
      {"service id with a dot", with("service_id", "svc.1"), std::nullopt, mismatch},
      {"empty service id", with("service_id", ""), std::nullopt, mismatch},
      {"another project", with("project_id", "other-project"), std::nullopt, mismatch},
      {"project differing in case", with("project_id", "Demo-project"), std::nullopt, mismatch},
      {"workspace with a trailing /", with("workspace", ws + "/"), std::nullopt, url},
      {"workspace with a doubled / inside",
       with("workspace", root.path().string() + "//workspace"), std::nullopt, mismatch},
      {"relative workspace", with("workspace", "workspace"), std::nullopt, mismatch},
      {"another workspace", with("workspace", root.state().string()), std::nullopt, mismatch},
      {"expected id matches", ready_record(root, url), std::string("svc-1"), url},
      {"expected id differs", ready_record(root, url), std::string("svc-2"), mismatch},
      // Identity is checked before the address.
      {"another project and a bad url",
       [&] {
         json r = with("project_id", "other");
         r["url"] = "nonsense";
         return r;
       }(),
       std::nullopt, mismatch},
  };
  for (const Case& c : cases) EXPECT_EQ(read_record(c.record, c.expected_id), c.expected) << c.name;
}

// The address is read as the web view's URL parser reads it: every form
// that parser turns into the loopback address is accepted and kept in its
// canonical form; anything else is refused with the text of the first check
// it fails (the parse, the token, the address).
TEST_F(ReadyFileTest, AddressAndTokenChecks) {
  // The token fragment appended to every url that should get past the token check.
  const std::string t = "#token=" + kToken;
  const std::string invalid = error_of(kServiceUrlInvalid);
  const std::string bad_token = error_of(kServiceTokenInvalid);
  const std::string not_loopback = error_of(kServiceAddressNotLoopback);
  const std::string canonical = "http://127.0.0.1:4567/" + t;
  const std::string canonical_80 = "http://127.0.0.1/" + t;
  struct Case {
    std::string url;
    std::string expected;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4567/" + t, canonical},
      {"http://127.0.0.1/" + t, canonical_80},  // no port means 80
      {"http://127.0.0.1:80/" + t, canonical_80},
      {"http://127.0.0.1:/" + t, canonical_80},  // an empty port is none
      {"http://127.0.0.1:04567/" + t, canonical},
      {"http://127.0.0.1:000000000000000000004567/" + t, canonical},
      {"HTTP://127.0.0.1:4567/" + t, canonical},
      {"hTtP://127.0.0.1:4567/" + t, canonical},
      // No path, or one that comes to "/".
      {"http://127.0.0.1:4567" + t, canonical},
      {"http://127.0.0.1:4567/./" + t, canonical},
      {"http://127.0.0.1:4567/." + t, canonical},
      {"http://127.0.0.1:4567/.." + t, canonical},
      {"http://127.0.0.1:4567/api/.." + t, canonical},
      {"http://127.0.0.1:4567/%2e%2E/" + t, canonical},
      {"http://127.0.0.1:4567\\" + t, canonical},
      // Blanks and C0 controls around it, tabs and newlines anywhere.
      {" http://127.0.0.1:4567/" + t + " ", canonical},
      {std::string("\x01\x1f\n http://127.0.0.1:4567/") + t + std::string("\0\x1f", 2), canonical},
      {"http://127.0.0.1:4567/\t" + t, canonical},
      {"ht\ttp://127.0.0.1:45\n67/" + t, canonical},
      {"http://127.0.0.1:4567/#token=" + kToken.substr(0, 32) + "\r\n" + kToken.substr(32),
       canonical},
      // Slashes the parser does without, or takes backslashes for.
      {"http:127.0.0.1:4567/" + t, canonical},
      {"http:/127.0.0.1:4567/" + t, canonical},
      {"http:///127.0.0.1:4567/" + t, canonical},
      {"http:\\\\127.0.0.1:4567\\" + t, canonical},
      // Other spellings of the address.
      {"http://127.0.0.1.:4567/" + t, canonical},
      {"http://127.1:4567/" + t, canonical},
      {"http://127.0.1:4567/" + t, canonical},
      {"http://2130706433:4567/" + t, canonical},
      {"http://0x7f000001:4567/" + t, canonical},
      {"http://017700000001:4567/" + t, canonical},
      {"http://0x7f.0.0.1:4567/" + t, canonical},
      {"http://0X7F.1.:4567/" + t, canonical},
      {"http://0177.0.0.1:4567/" + t, canonical},
      {"http://127.0.0.0x1:4567/" + t, canonical},
      {"http://127.00.000.01:4567/" + t, canonical},
      {"http://%31%32%37.0.0.1:4567/" + t, canonical},
      {"http://127%2E0%2E0%2E1:4567/" + t, canonical},
      // Token.
      {"http://127.0.0.1:4567/", bad_token},
      {"http://127.0.0.1:4567/#", bad_token},
      {"http://127.0.0.1:4567/#token=" + std::string(63, 'a'), bad_token},
      {"http://127.0.0.1:4567/#token=" + std::string(65, 'a'), bad_token},
      {"http://127.0.0.1:4567/#token=" + std::string(63, 'a') + "A", bad_token},
      {"http://127.0.0.1:4567/#token=" + std::string(63, 'a') + "g", bad_token},
      {"http://127.0.0.1:4567/#token=" + std::string(63, 'a') + " ", bad_token},
      {"http://127.0.0.1:4567/#token=%61" + std::string(62, 'a'), bad_token},
      {"http://127.0.0.1:4567/#TOKEN=" + kToken, bad_token},
      {"http://127.0.0.1:4567/#tokens" + std::string(64, 'a'), bad_token},
      {"http://127.0.0.1:4567/#x=1&token=" + kToken, bad_token},
      {"http://127.0.0.1:4567/" + t + "#", bad_token},
      {"http://localhost:4567/#token=" + std::string(64, 'A'), bad_token},  // token first
      {"mailto:someone", bad_token},
      // Address.
      {"http://127.0.0.1:0/" + t, not_loopback},
      {"http://127.0.0.1:00/" + t, not_loopback},
      {"http://127.0.0.1:4567/api" + t, not_loopback},
      {"http://127.0.0.1:4567//" + t, not_loopback},
      {"http://127.0.0.1:4567/\xc3\xa9" + t, not_loopback},
      {"http://127.0.0.1:4567/?" + t, not_loopback},
      {"http://127.0.0.1:4567?" + t, not_loopback},
      {"http://127.0.0.1:4567/?a=1" + t, not_loopback},
      {"https://127.0.0.1:4567/" + t, not_loopback},
      {"https://127.0.0.1:80/" + t, not_loopback},
      {"ws://127.0.0.1:4567/" + t, not_loopback},
      {"ftp://127.0.0.1:4567/" + t, not_loopback},
      {"foo://127.0.0.1:4567/" + t, not_loopback},
      {"file:///" + t, not_loopback},
      {"http://localhost:4567/" + t, not_loopback},
      {"http://127.0.0.2:4567/" + t, not_loopback},
      {"http://127.0.1.1:4567/" + t, not_loopback},
      {"http://127.1.1:4567/" + t, not_loopback},
      {"http://0.0.0.0:4567/" + t, not_loopback},
      {"http://127.0.0.1..:4567/" + t, not_loopback},  // a domain, not a number
      {"http://127.0.0.1x:4567/" + t, not_loopback},
      {"http://[::1]:4567/" + t, not_loopback},
      {"http://[::ffff:127.0.0.1]:4567/" + t, not_loopback},
      {"http://user@127.0.0.1:4567/" + t, not_loopback},
      {"http://user:pw@127.0.0.1:4567/" + t, not_loopback},
      {"http://@127.0.0.1:4567/" + t, not_loopback},  // user information, if empty
      {"http://:@127.0.0.1:4567/" + t, not_loopback},
      {"http://evil.example@127.0.0.1:4567/" + t, not_loopback},
      {"http://127.0.0.1@evil.example:4567/" + t, not_loopback},
      {"http://evil.example\\@127.0.0.1:4567/" + t, not_loopback},
      // Full-width digits, which the parser would map to ASCII ones: host
      // names beyond ASCII are not mapped here.
      {"http://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1:4567/" + t, not_loopback},
      {"http://%ef%bc%91%ef%bc%92%ef%bc%97.0.0.1:4567/" + t, not_loopback},
      // Text the parser fails on.
      {"", invalid},
      {" \t", invalid},
      {"not a url", invalid},
      {"127.0.0.1:4567/" + t, invalid},
      {"1http://127.0.0.1:4567/" + t, invalid},
      {"http//127.0.0.1:4567/" + t, invalid},
      {"http://:4567/" + t, invalid},
      {"http://" + t, invalid},
      {"http:///" + t, invalid},
      {"http://user@/" + t, invalid},
      {"http://@:4567/" + t, invalid},
      {"http://127.0.0.1:65536/" + t, invalid},
      {"http://127.0.0.1:45a7/" + t, invalid},
      {"http://127.0.0.1:-1/" + t, invalid},
      {"http://127.0.0.1:+1/" + t, invalid},
      {"http://127.0.0.1:4567:1/" + t, invalid},
      {"http://127.0.0.256:4567/" + t, invalid},
      {"http://256.0.0.1:4567/" + t, invalid},
      {"http://127.0.0.1.1:4567/" + t, invalid},
      {"http://127..1:4567/" + t, invalid},
      {"http://0x100000000:4567/" + t, invalid},
      {"http://4294967296:4567/" + t, invalid},
      {"http://127.16777216:4567/" + t, invalid},
      {"http://0128.0.0.1:4567/" + t, invalid},
      {"http://0x7g.0.0.1:4567/" + t, invalid},
      {"http://127.0.0.1%00:4567/" + t, invalid},
      {"http://127.0.0.1%:4567/" + t, invalid},
      {"http://127.0.0.1%2f:4567/" + t, invalid},
      {"http://a b:4567/" + t, invalid},
      {"http://[::1:4567/" + t, invalid},
      {"http://[::zz]:4567/" + t, invalid},
      {"http://[::1]x:4567/" + t, invalid},
  };
  for (const Case& c : cases) {
    const std::string read = read_record(ready_record(root, c.url));
    EXPECT_EQ(read, c.expected) << c.url;
    // An accepted url ends with the 64-character token, so it must appear exactly there. In a
    // refusal it must not appear at all, so error texts never repeat the token.
    EXPECT_EQ(read.find(kToken), read == canonical || read == canonical_80 ? read.size() - 64
                                                                           : std::string::npos)
        << "the token in a refusal: " << c.url;
  }
}

// The origin is the scheme and host, followed by ":port" for every port except 80. A url that does
// not parse gives the text "null".
TEST_F(ReadyFileTest, OriginOmitsOnlyThePortEighty) {
  for (const auto& [url, origin] : std::vector<std::pair<std::string, std::string>>{
           {"http://127.0.0.1/#token=" + kToken, "http://127.0.0.1"},
           {"http://127.0.0.1:8080/#token=" + kToken, "http://127.0.0.1:8080"},
           {"http://127.0.0.1:1/#token=" + kToken, "http://127.0.0.1:1"},
       }) {
    // Connections are built directly here, without going through a ready file.
    ServiceConnection connection{url, kToken, "svc-1"};
    EXPECT_EQ(url_origin_string(connection), origin);
  }
  EXPECT_EQ(url_origin_string(ServiceConnection{"garbage", kToken, "svc-1"}), "null");
}

// The ready file must resolve inside the private state directory. Directory symlinks are resolved,
// so a link into the state is accepted and a link out of it is refused. "//" and "." are
// tolerated, but ".." is refused even when it leads back inside. A sibling directory, a directory
// that does not exist, a relative path and the empty path are all outside.
TEST_F(ReadyFileTest, WhereTheFileMayLie) {
  const std::string valid = ready_record(root, ready_url(4567)).dump();
  const std::string url = ready_url(4567);
  const std::string outside = error_of(kReadyFileOutsidePrivateState);
  write_file(root.state() / "sub" / "deeper" / "ready.json", valid);
  write_file(root.path() / "elsewhere" / "ready.json", valid);
  fs::create_directory_symlink(root.state() / "sub", root.path() / "link-into-state");
  fs::create_directory_symlink(root.path() / "elsewhere", root.state() / "link-out");
  write_file(root.path() / "state-sibling" / "ready.json", valid);

  struct Case {
    std::string path;
    std::string expected;
  };
  const std::string state = root.state().string();
  const Case cases[] = {
      {state + "/sub/deeper/ready.json", url},
      {root.path().string() + "/link-into-state/deeper/ready.json", url},  // directory resolved
      {state + "//sub/./deeper/ready.json", url},
      {state + "/sub/../sub/deeper/ready.json", outside},  // ".." refused even when it leads back
      {root.path().string() + "/elsewhere/ready.json", outside},
      {state + "/link-out/ready.json", outside},  // resolves outside
      {root.path().string() + "/state-sibling/ready.json", outside},
      {state + "/no-such-dir/ready.json", outside},
      {"state/sub/deeper/ready.json", outside},
      {"", outside},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(read_ready_file(c.path, root.options())), c.expected) << c.path;
  }
}

// Only a regular file is read: a symlink, a directory and a FIFO get the unsupported-file text,
// and a file that cannot be opened for reading gets the unreadable text.
TEST_F(ReadyFileTest, OnlyRegularFilesAreRead) {
  const std::string valid = ready_record(root, ready_url(4567)).dump();
  write_file(root.state() / "real.json", valid);
  fs::create_symlink(root.state() / "real.json", root.state() / "link.json");
  fs::create_directory(root.state() / "dir.json");
  ASSERT_EQ(::mkfifo((root.state() / "fifo.json").c_str(), 0600), 0);
  write_file(root.state() / "unreadable.json", valid);
  fs::permissions(root.state() / "unreadable.json", fs::perms::none);

  struct Case {
    std::string name;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"real.json", ready_url(4567)},
      {"link.json", error_of(kRecordUnsupportedFile)},
      {"dir.json", error_of(kRecordUnsupportedFile)},
      {"fifo.json", error_of(kRecordUnsupportedFile)},
  };
  // The root user can read a file whatever its mode, so the unreadable case is checked only for
  // other users.
  if (::geteuid() != 0) cases.push_back({"unreadable.json", error_of(kRecordUnreadable)});
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(read_ready_file(root.state() / c.name, root.options())), c.expected)
        << c.name;
  }
}

// The anchor cases that need no live service; those with one run against the
// stand-in service.
class AnchorTest : public ReadyFileTest {
 protected:
  fs::path anchor_path() const { return root.state() / "web-service.json"; }
  // Builds an anchor of schema version 1 naming a service, the test's project and workspace, and
  // the path of that service's ready file.
  json anchor(const fs::path& ready_file, const std::string& service_id = "svc-1") const {
    return {{"schema_version", 1},
            {"service_id", service_id},
            {"project_id", "demo-project"},
            {"workspace", root.workspace().string()},
            {"ready_file", ready_file.string()}};
  }
  std::string read_anchor(const LaunchOptions& options) {
    return outcome(read_service_anchor(options));
  }
  std::string read_anchor() { return read_anchor(root.options()); }
};

// A missing anchor, or an anchor whose ready file does not exist, reads as no connection rather
// than as an error.
TEST_F(AnchorTest, MissingAnchorOrReadyFileYieldsNothing) {
  EXPECT_EQ(read_anchor(), "none");
  write_file(anchor_path(), anchor(ready_path()).dump());
  EXPECT_EQ(read_anchor(), "none");  // its ready file is gone
}

// With smoke set, the anchor is never read, so even text that is not JSON gives "none".
TEST_F(AnchorTest, SmokeModeNeverReadsTheAnchor) {
  write_file(anchor_path(), "not even JSON");
  LaunchOptions options = root.options();
  options.smoke = true;
  EXPECT_EQ(read_anchor(options), "none");
}

// A schema version other than 1, or another project or workspace, reads as foreign. A schema
// version that is text, negative or above 32 bits, or a missing member, is a format error. The
// ready file the anchor names then goes through the usual path and identity checks, with the
// anchor's service id as the one it must carry.
TEST_F(AnchorTest, RefusedAnchors) {
  write_file(ready_path(), ready_record(root, ready_url(4567)).dump());
  const std::string foreign = error_of(kAnchorForeign);
  // Copies the anchor with one member replaced and returns it as text, ready to write.
  auto with = [&](const char* key, json value) {
    json record = anchor(ready_path());
    record[key] = std::move(value);
    return record.dump();
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string expected;
  };
  const std::string ws = root.workspace().string();
  const Case cases[] = {
      {"schema 2", with("schema_version", 2), foreign},
      {"schema 0", with("schema_version", 0), foreign},
      {"another project", with("project_id", "other"), foreign},
      {"another workspace", with("workspace", root.state().string()), foreign},
      {"schema as text", with("schema_version", "1"), error_of(kRecordFormatError)},
      {"negative schema", with("schema_version", -1), error_of(kRecordFormatError)},
      {"schema above 32 bits", with("schema_version", 4294967297ull), error_of(kRecordFormatError)},
      {"ready file missing", [&] {
         json record = anchor(ready_path());
         record.erase("ready_file");
         return record.dump();
       }(),
       error_of(kRecordFormatError)},
      {"ready file of another service", anchor(ready_path(), "svc-2").dump(),
       error_of(kReadyFileMismatch)},
      {"ready file outside the private state", with("ready_file", "/etc/passwd"),
       error_of(kReadyFileOutsidePrivateState)},
      {"relative ready file", with("ready_file", "web-ready-desktop-0123.json"),
       error_of(kReadyFileOutsidePrivateState)},
      {"array in field order",
       json::array({2, "svc-1", "demo-project", ws, ready_path().string()}).dump(), foreign},
      {"64 KiB of [", std::string(65536, '['), error_of(kRecordFormatError)},
  };
  for (const Case& c : cases) {
    write_file(anchor_path(), c.bytes);
    EXPECT_EQ(read_anchor(), c.expected) << c.name;
  }
}

// A symlinked anchor, a directory at the anchor's path and an anchor one byte past 65,536 all get
// the unsupported-file text.
TEST_F(AnchorTest, OnlyARegularAnchorIsRead) {
  write_file(root.path() / "elsewhere.json", anchor(ready_path()).dump());
  fs::create_symlink(root.path() / "elsewhere.json", anchor_path());
  EXPECT_EQ(read_anchor(), error_of(kRecordUnsupportedFile));
  fs::remove(anchor_path());
  fs::create_directory(anchor_path());
  EXPECT_EQ(read_anchor(), error_of(kRecordUnsupportedFile));
  fs::remove(anchor_path());
  std::string big = anchor(ready_path()).dump();
  big.append(65537 - big.size(), ' ');
  write_file(anchor_path(), big);
  EXPECT_EQ(read_anchor(), error_of(kRecordUnsupportedFile));
}

// The ready file names the port that unused_port returns. The anchor read then gives no connection
// rather than an error.
TEST_F(AnchorTest, ServiceThatDoesNotAnswerYieldsNothing) {
  write_file(ready_path(), ready_record(root, ready_url(connection_test::unused_port())).dump());
  write_file(anchor_path(), anchor(ready_path()).dump());
  EXPECT_EQ(read_anchor(), "none");
}

}  // namespace
