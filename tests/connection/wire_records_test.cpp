// The records exchanged with the service and the client's rules that need no
// service: strict JSON reading, request bodies, content types, the reduction
// of unconfirmed conversations, and the refusals made before any request.
#include <gtest/gtest.h>

#include "connection/json_reader.hpp"
#include "connection/service_client.hpp"
#include "connection/service_records.hpp"
#include "test_support.hpp"

namespace {

using namespace kestrune;
using json = nlohmann::json;

// A complete status record in object form with the six members every case needs; each variant
// below copies it and changes one member, so a refusal can only come from that one change.
const json kStatus = {{"service_id", "svc-1"}, {"project_id", "p"}, {"workspace", "/w"},
                      {"version", "0.2.12"},   {"phase", "running"}, {"projects", json::array()}};

// Rules the table pins down: the array form is positional and needs exactly seven elements, the
// seventh being the shutdown value, which may be null. A repeated known member is refused, while a
// repeated unknown member, even one nested inside an unknown value, is ignored. A byte-order mark
// or text after the record is refused.
TEST(StatusRecord, Forms) {
  struct Case {
    std::string name;
    std::string body;
    bool valid;
  };
  // Used twice: as an accepted case and for the member checks after the table.
  json with_shutdown = kStatus;
  with_shutdown["shutdown"] = {{"command_id", "c"}};
  json unknown_phase = kStatus;
  unknown_phase["phase"] = "dancing";  // the reader keeps any text; the probe judges it
  json extra = kStatus;
  // A hundred bytes of an unknown member must not affect acceptance; unknown members are skipped
  // whatever their size.
  extra["padding"] = std::string(100, 'x');
  json projects_object = kStatus;
  projects_object["projects"] = json::object();
  json version_number = kStatus;
  version_number["version"] = 2;
  json no_phase = kStatus;
  no_phase.erase("phase");
  const Case cases[] = {
      {"object", kStatus.dump(), true},
      {"with shutdown", with_shutdown.dump(), true},
      {"unknown members", extra.dump(), true},
      {"unknown phase text", unknown_phase.dump(), true},
      {"array of seven", json::array({"svc-1", "p", "/w", "0.2.12", "running", json::array(), 1}).dump(), true},
      {"array of six", json::array({"svc-1", "p", "/w", "0.2.12", "running", json::array()}).dump(), false},
      {"array of seven with a null shutdown",
       json::array({"svc-1", "p", "/w", "0.2.12", "running", json::array(), nullptr}).dump(), true},
      {"array of five", json::array({"svc-1", "p", "/w", "0.2.12", "running"}).dump(), false},
      {"array of eight", json::array({"svc-1", "p", "/w", "0.2.12", "running", json::array(), 1, 2}).dump(), false},
      {"empty object", "{}", false},
      {"missing phase", no_phase.dump(), false},
      {"projects not an array", projects_object.dump(), false},
      {"version not a string", version_number.dump(), false},
      {"trailing text", kStatus.dump() + "]", false},
      {"service id twice", R"({"service_id":"a","service_id":"svc-1","project_id":"p","workspace":"/w","version":"v","phase":"running","projects":[]})", false},
      {"an unknown member given twice is ignored like any unknown member",
       R"({"x":1,"x":2,"service_id":"svc-1","project_id":"p","workspace":"/w","version":"v","phase":"running","projects":[]})", true},
      {"shutdown given twice",
       R"({"service_id":"svc-1","project_id":"p","workspace":"/w","version":"v","phase":"running","projects":[],"shutdown":null,"shutdown":{}})", false},
      {"byte-order mark before the object", "\xEF\xBB\xBF" + kStatus.dump(), false},
      {"a repeated name inside an unknown member is not ours to judge",
       R"({"x":{"a":1,"a":2},"service_id":"svc-1","project_id":"p","workspace":"/w","version":"v","phase":"running","projects":[]})", true},
      {"null", "null", false},
  };
  // Only acceptance is compared here; the case name is streamed so a failure shows which body
  // broke.
  for (const Case& c : cases) EXPECT_EQ(read_service_status(c.body).has_value(), c.valid) << c.name;

  // In the object form, the shutdown member is kept as a JSON value, so its own members stay
  // reachable by name.
  const auto read = read_service_status(with_shutdown.dump());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->service_id, "svc-1");
  EXPECT_EQ(read->phase, "running");
  ASSERT_TRUE(read->shutdown);
  EXPECT_EQ((*read->shutdown)["command_id"], "c");
  // An explicit null shutdown must read as absent, not as an optional holding a JSON null.
  json null_shutdown = kStatus;
  null_shutdown["shutdown"] = nullptr;
  const auto without = read_service_status(null_shutdown.dump());
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->shutdown.has_value());
}

// Only the five exact lower-case names are accepted. There is no case folding or trimming, and a
// plausible but unknown name such as "stopped" yields nullopt, as the empty text does.
TEST(StatusRecord, LifecyclePhases) {
  const std::pair<std::string, std::optional<LifecyclePhase>> cases[] = {
      {"running", LifecyclePhase::running},
      {"exiting", LifecyclePhase::exiting},
      {"stopping", LifecyclePhase::stopping},
      {"ready_to_exit", LifecyclePhase::ready_to_exit},
      {"needs_attention", LifecyclePhase::needs_attention},
      {"Running", std::nullopt},
      {" running", std::nullopt},
      {"", std::nullopt},
      {"stopped", std::nullopt},
  };
  for (const auto& [text, phase] : cases) EXPECT_EQ(parse_lifecycle_phase(text), phase) << text;
}

// The schema version must be an integer from 0 to 4294967295, the unsigned 32-bit range, so 1.0 is
// refused even though it equals 1. Absent, null or empty capabilities are accepted without
// desktop_cors. The array form takes three or four elements, and there a capabilities array whose
// first element is true counts as desktop_cors. A repeated desktop_cors is refused in both forms.
TEST(BuildIdentityRecord, Forms) {
  struct Case {
    std::string name;
    std::string body;
    bool valid;
    // Only compared when the body is accepted; refused cases carry false.
    bool desktop_cors;
  };
  const Case cases[] = {
      {"full", R"({"service_id":"s","schema_version":1,"backend_version":"0.2.12","capabilities":{"desktop_cors":true}})", true, true},
      {"no capabilities", R"({"service_id":"s","schema_version":1,"backend_version":"0.2.12"})", true, false},
      {"null capabilities", R"({"service_id":"s","schema_version":1,"backend_version":"0.2.12","capabilities":null})", true, false},
      {"empty capabilities", R"({"service_id":"s","schema_version":1,"backend_version":"0.2.12","capabilities":{}})", true, false},
      {"capabilities as array", R"(["s",1,"0.2.12",[true]])", true, true},
      {"array without capabilities", R"(["s",1,"0.2.12"])", true, false},
      {"desktop_cors false", R"({"service_id":"s","schema_version":1,"backend_version":"x","capabilities":{"desktop_cors":false}})", true, false},
      {"desktop_cors not a boolean", R"({"service_id":"s","schema_version":1,"backend_version":"x","capabilities":{"desktop_cors":1}})", false, false},
      {"desktop_cors twice", R"({"service_id":"s","schema_version":1,"backend_version":"x","capabilities":{"desktop_cors":false,"desktop_cors":true}})", false, false},
      {"desktop_cors twice in the array form", R"(["s",1,"x",{"desktop_cors":false,"desktop_cors":true}])", false, false},
      {"capabilities not an object", R"({"service_id":"s","schema_version":1,"backend_version":"x","capabilities":"all"})", false, false},
      {"no backend_version", R"({"service_id":"s","schema_version":1})", false, false},
      {"schema as a fraction", R"({"service_id":"s","schema_version":1.0,"backend_version":"x"})", false, false},
      {"negative schema", R"({"service_id":"s","schema_version":-1,"backend_version":"x"})", false, false},
      {"schema above 32 bits", R"({"service_id":"s","schema_version":4294967296,"backend_version":"x"})", false, false},
      {"largest schema", R"({"service_id":"s","schema_version":4294967295,"backend_version":"x"})", true, false},
  };
  // ASSERT_EQ stops the test at the first case whose acceptance differs, before its capabilities
  // are read.
  for (const Case& c : cases) {
    const auto identity = read_build_identity(c.body);
    ASSERT_EQ(identity.has_value(), c.valid) << c.name;
    if (identity) {
      // Absent capabilities and a false flag both compare as false, so this check cannot tell "no
      // capabilities" from "empty capabilities".
      EXPECT_EQ(identity->capabilities.has_value() && identity->capabilities->desktop_cors,
                c.desktop_cors)
          << c.name;
    }
  }
}

// The object form tolerates extra members such as size, and the array form carries the path as its
// single element. An empty path string is still a reply the reader accepts, but a non-string path,
// a missing path or an empty body is not.
TEST(UploadReplyRecord, Forms) {
  EXPECT_EQ(read_upload_reply(R"({"path":"/w/a.txt","size":3})")->path, "/w/a.txt");
  EXPECT_EQ(read_upload_reply(R"(["/w/a.txt"])")->path, "/w/a.txt");
  EXPECT_EQ(read_upload_reply(R"({"path":""})")->path, "");
  EXPECT_FALSE(read_upload_reply(R"({"path":1})"));
  EXPECT_FALSE(read_upload_reply(R"({})"));
  EXPECT_FALSE(read_upload_reply(""));
}

TEST(UploadReplyRecord, PathWithAControlCharacterIsRefused) {
  // The explicit length 9 keeps the embedded NUL: four bytes before it, the NUL, then four after;
  // the const char* constructor would stop at the NUL.
  const std::pair<std::string, bool> cases[] = {
      {std::string("/w/a\0.txt", 9), false},
      {"/w/a\n.txt", false},
      {"/w/a\r.txt", false},
      {"/w/a\t.txt", false},
      {"/w/a\x1f.txt", false},
      {"/w/a\x7f.txt", false},
      {"/w/a\xc2\x85.txt", false},  // U+0085, a control character beyond ASCII
      {"/w/\xc3\xa9t\xc3\xa9 a.txt", true},
      {"/w/a\xc2\xa0" "b.txt", true},  // U+00A0 is a space, not a control character
  };
  for (const auto& [path, valid] : cases) {
    // Dumping the path as JSON escapes control characters, so the trace prints readably.
    SCOPED_TRACE(json(path).dump());
    // Serialising through nlohmann escapes the bytes below 0x20, while DEL and U+0085 travel raw.
    // The reader therefore has to refuse the character whether it arrived escaped or not.
    const auto reply = read_upload_reply(json{{"path", path}}.dump());
    ASSERT_EQ(reply.has_value(), valid);
    if (reply) {
      EXPECT_EQ(reply->path, path);
    }
  }
}

// Anything that holds the service's port or writes its files may hand over
// such bytes. Before the depth was bounded, 64 KiB of "[" took seconds and
// gigabytes to refuse, and a deep member of a valid record was accepted.
TEST(RecordNesting, DeepValuesAreRefused) {
  using Reader = bool (*)(std::string_view);
  // The lambdas capture nothing, so each converts to the plain function pointer Reader, letting
  // one case table hold all five readers.
  const Reader status = [](std::string_view b) { return read_service_status(b).has_value(); };
  const Reader build = [](std::string_view b) { return read_build_identity(b).has_value(); };
  const Reader upload = [](std::string_view b) { return read_upload_reply(b).has_value(); };
  const Reader anchor = [](std::string_view b) { return read_anchor_record(b).has_value(); };
  const Reader ready = [](std::string_view b) { return read_ready_record(b).has_value(); };
  // nested(3) is "[[[]]]", three levels of arrays.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The top-level object is one level; the shutdown member adds `depth`.
  auto with_shutdown = [&](std::size_t depth) {
    // Drops the closing brace of the dump and appends the shutdown member. For example,
    // with_shutdown(2) ends in ,"shutdown":[[]]} and so is three levels deep in total.
    const std::string object = kStatus.dump();
    return object.substr(0, object.size() - 1) + R"(,"shutdown":)" + nested(depth) + "}";
  };
  struct Case {
    std::string name;
    Reader read;
    std::string body;
    bool valid;
  };
  // Unclosed brackets, so every reader must refuse them. The same 64 KiB body goes to all five
  // readers.
  const std::string brackets(65536, '[');
  // with_shutdown(kJsonDepthLimit - 1) is kJsonDepthLimit levels deep counting the top-level
  // object, so the limit itself is allowed and one level more is not. The last case shows the
  // bound applies even inside a member the record would otherwise skip.
  const Case cases[] = {
      {"status of 64 KiB of [", status, brackets, false},
      {"build identity of 64 KiB of [", build, brackets, false},
      {"upload reply of 64 KiB of [", upload, brackets, false},
      {"anchor of 64 KiB of [", anchor, brackets, false},
      {"ready record of 64 KiB of [", ready, brackets, false},
      {"status whose shutdown is 32,000 deep", status, with_shutdown(32000), false},
      {"status nested exactly to the limit", status, with_shutdown(kJsonDepthLimit - 1), true},
      {"status nested one level past the limit", status, with_shutdown(kJsonDepthLimit), false},
      {"a deep member that the record ignores", upload,
       R"({"path":"/w/a.txt","x":)" + nested(kJsonDepthLimit) + "}", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.body), c.valid) << c.name;
}

// nlohmann's default object type is a std::map keyed by std::string, so dump emits members sorted
// by name byte-wise, whatever order to_json inserts them in.
TEST(ShutdownBodies, MembersGoOnTheWireInByteOrder) {
  const ShutdownRequest request{"0123456789abcdef0123456789abcdef", "0.2.12", {"a", "b"}, "svc-1"};
  EXPECT_EQ(json(request).dump(),
            R"({"command_id":"0123456789abcdef0123456789abcdef","expected_version":"0.2.12",)"
            R"("project_ids":["a","b"],"service_id":"svc-1"})");
  EXPECT_EQ(json(ShutdownFinish{false, "svc-1"}).dump(),
            R"({"acknowledge_unconfirmed":false,"service_id":"svc-1"})");
  // The given segment is placed between shutdown/ and /finish.
  EXPECT_EQ(shutdown_finish_path("desktop-close"), "/api/v1/service/shutdown/desktop-close/finish");
}

// Any malformed entry makes the whole result nullopt instead of being skipped. Sorting is by byte
// value: "B" (0x42) comes before "_" (0x5F), then "b" (0x62), then "é", whose first byte is 0xC3.
TEST(ShutdownBodies, ProjectIdsAreSortedByteWiseWithoutRepeats) {
  struct Case {
    std::string name;
    json projects;
    std::optional<std::vector<std::string>> ids;
  };
  const Case cases[] = {
      {"b, a, b", json::array({{{"project_id", "b"}}, {{"project_id", "a"}}, {{"project_id", "b"}}}),
       std::vector<std::string>{"a", "b"}},
      {"empty", json::array(), std::vector<std::string>{}},
      {"byte order, not locale order",
       json::array({{{"project_id", "b"}}, {{"project_id", "B"}}, {{"project_id", "\xc3\xa9"}},
                    {{"project_id", "_"}}}),
       std::vector<std::string>{"B", "_", "b", "\xc3\xa9"}},
      {"an entry without project_id",
       json::array({{{"project_id", "a"}}, {{"name", "x"}}}), std::nullopt},
      {"a project_id that is no string", json::array({{{"project_id", 7}}}), std::nullopt},
      {"an entry that is no object", json::array({"a"}), std::nullopt},
  };
  for (const Case& c : cases) {
    // Only projects is set; as far as this test shows, that is all collect_project_ids reads.
    Status status;
    status.projects = c.projects;
    EXPECT_EQ(collect_project_ids(status), c.ids) << c.name;
  }
}

// The essence is the text before any ';', trimmed of spaces and tabs and compared to text/html
// without regard to case. A space inside type/subtype is refused, and a leading ';' leaves an
// empty essence.
TEST(ContentTypes, HtmlIsRecognisedByItsEssence) {
  const std::pair<std::string, bool> cases[] = {
      {"text/html", true},
      {"Text/HTML; charset=utf-8", true},
      {"  text/html  ;charset=utf-8", true},
      {"text/html;", true},
      {"\ttext/html\t", true},
      {"application/xhtml+xml", false},
      {"text/plain", false},
      {"text/htmlx", false},
      {"text/ html", false},
      {"", false},
      {"; text/html", false},
  };
  for (const auto& [text, html] : cases) EXPECT_EQ(is_html_content_type(text), html) << text;
}

TEST(UnconfirmedEntries, KeepEverythingButConfirmedPausedRecords) {
  // Each entry shapes one rule: a confirmed, paused entry is dropped; a confirmed but unpaused one
  // is kept; a nested id stays as JSON; the string "true" is not the boolean; a non-object entry
  // is kept; and a missing or null member reads as null.
  const json records = json::parse(R"([
    {"project_id":"p","conversation_id":"c1","error_code":"E1","closure":"confirmed","paused":true},
    {"project_id":"p","conversation_id":"c2","closure":"confirmed","paused":false},
    {"conversation_id":{"nested":1},"closure":"pending","paused":true},
    {"project_id":"p","conversation_id":"c4","closure":"confirmed","paused":"true"},
    "not an object",
    {"project_id":"p","conversation_id":"c5","error_code":null}
  ])");
  const auto entries = unconfirmed_conversation_entries(records);
  // Six records in, five out: only c1 is both confirmed and paused with the boolean true. Order is
  // preserved.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].conversation_id, "c2");
  EXPECT_EQ(entries[0].error_code, nullptr);
  EXPECT_EQ(entries[0].project_id, "p");
  EXPECT_EQ(entries[1].conversation_id, json({{"nested", 1}}));
  EXPECT_EQ(entries[1].project_id, nullptr);
  EXPECT_EQ(entries[2].conversation_id, "c4");
  // The entry made from "not an object" has every member null.
  EXPECT_EQ(entries[3].conversation_id, nullptr);
  EXPECT_EQ(entries[3].error_code, nullptr);
  EXPECT_EQ(entries[3].project_id, nullptr);
  EXPECT_EQ(entries[4].conversation_id, "c5");
  // Input that is not an array, including null, yields no entries.
  EXPECT_TRUE(unconfirmed_conversation_entries(json::object()).empty());
  EXPECT_TRUE(unconfirmed_conversation_entries(nullptr).empty());
}

// These refusals come before any request: the connection points at a port
// where nothing listens, so a request would have failed differently.
TEST(UploadRefusals, ComeBeforeAnyRequest) {
  // The port had nothing listening when unused_port released it. Any case that actually sends a
  // request therefore fails at connecting and answers kUploadFailed, while every other expected
  // text proves its check came first.
  const ServiceConnection nowhere{connection_test::ready_url(connection_test::unused_port()),
                                  connection_test::kToken, "svc-1"};
  // The case name puts kUploadLimit at 25 MiB, which is 26,214,400 bytes, so this body is
  // 26,214,401 bytes.
  const std::string one_too_many(kUploadLimit + 1, 'x');
  struct Case {
    std::string name;
    std::string project;
    std::string_view bytes;
    std::string_view expected;
  };
  // A project id of 128 characters passes the checks and reaches the exchange, while 129 is
  // refused; an empty id, a leading underscore and a slash are refused as well.
  const Case cases[] = {
      {"project id of 129 characters", std::string(129, 'p'), "x", kUploadInvalidProject},
      {"project id beginning with _", "_p", "x", kUploadInvalidProject},
      {"empty project id", "", "x", kUploadInvalidProject},
      {"project id with a slash", "p/../q", "x", kUploadInvalidProject},
      {"empty file", "p", "", kUploadEmpty},
      {"one byte over 25 MiB", "p", one_too_many, kUploadTooLarge},
      {"a valid upload to nowhere fails as an exchange", std::string(128, 'p'), "x", kUploadFailed},
  };
  for (const Case& c : cases) {
    // The two-second timeout bounds the one case that tries to connect.
    auto result = upload_attachment(nowhere, c.project, "a.txt", c.bytes, std::chrono::seconds(2));
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
  }
}

}  // namespace
