// The running stand-in over loopback HTTP: the records it publishes, the token
// check, the web directory's page, attachment uploads, concurrent requests, and
// what it refuses or cuts short to stay answerable (bodies it does not take,
// ranges, control characters, idle and slow connections), and answers that
// leave at once on a kept-alive connection.
// One service serves the whole suite; each test leaves it running.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/stand_in.hpp"

namespace fs = std::filesystem;
using stand_in::http;
using stand_in::http_get;
using stand_in::http_post;
using stand_in::HttpRequest;
using stand_in::RawConnection;
using stand_in::StandIn;
using namespace std::chrono_literals;

namespace {

// Largest attachment body the service accepts: one upload of exactly this many bytes must be
// stored, and one byte more must be refused with 413, both plain and chunked.
constexpr std::size_t kLimit = 26'214'400;

// Reads the whole file as raw bytes, so stored attachments and the anchor can be compared byte for
// byte with what was sent.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Collects every non-directory entry below root, recursively. Tests take this set before and after
// a request and compare the two sets to prove that a refused request wrote nothing.
std::set<fs::path> files_under(const fs::path& root) {
  std::set<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) out.insert(entry.path());
  }
  return out;
}

// True when every character is 0-9 or a-f; an empty string also passes, so the token's length is
// checked on its own.
bool is_lower_hex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Fixture that shares one running service across the suite. Its accessors read from that instance,
// so tests must leave the service running and must not depend on the order in which other tests
// add files.
class ServiceHttp : public ::testing::Test {
 protected:
  // start_ready yields a result that holds either the service or an error. release() hands
  // ownership to the raw static pointer, which TearDownTestSuite deletes. If the ASSERT fails, the
  // function returns early and service_ stays null.
  static void SetUpTestSuite() {
    auto started = StandIn::start_ready();
    ASSERT_TRUE(started.ok()) << started.error();
    service_ = std::move(*started).release();
    // A file outside the web directory that no request may reach.
    std::ofstream(service_->root() / "secret.txt") << "top-secret-content";
  }
  // Deletes the service once all tests have run, and nulls the pointer so no later access reaches
  // a freed object.
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  // Guards every test against a failed suite start: each test fails here instead of dereferencing
  // a null service.
  void SetUp() override { ASSERT_NE(service_, nullptr); }

  static StandIn& service() { return *service_; }
  static int port() { return service_->port(); }
  static const std::string& token() { return service_->token(); }
  // Per-project attachment folder under the workspace. Uploads for the suite's own project are
  // expected to land directly inside it.
  static fs::path attachments() {
    return service_->workspace() / ".kestrune" / "attachments" / service_->project();
  }
  // Both project and raw_name are pasted in verbatim, without encoding, so each test controls
  // every percent escape the server sees.
  static std::string upload_target(const std::string& project, const std::string& raw_name) {
    return "/api/v1/projects/" + project + "/attachments?name=" + raw_name;
  }

 private:
  // Owned by the suite from SetUpTestSuite to TearDownTestSuite; null outside that span.
  static StandIn* service_;
};

StandIn* ServiceHttp::service_ = nullptr;

TEST_F(ServiceHttp, PublishesReadyFileAndAnchor) {
  const auto& ready = service().ready_record();
  EXPECT_EQ(ready["project_id"], service().project());
  EXPECT_EQ(ready["workspace"], service().workspace().string());
  const std::string id = service().service_id();
  // rfind at position 0 tests for the prefix only, so a match anywhere later in the id does not
  // count.
  EXPECT_EQ(id.rfind("svc-", 0), 0u);
  EXPECT_LE(id.size(), 128u);
  EXPECT_GT(port(), 0);
  // The token travels in the URL fragment. The port is the one the service bound, so the URL must
  // agree with port().
  EXPECT_EQ(service().url(), "http://127.0.0.1:" + std::to_string(port()) + "/#token=" + token());
  EXPECT_EQ(token().size(), 64u);
  EXPECT_TRUE(is_lower_hex(token()));

  struct stat info {};
  ASSERT_EQ(::stat(service().ready_file().c_str(), &info), 0);
  // Masks the permission bits: the ready file, which holds the token, must be readable and
  // writable by the owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const auto anchor = nlohmann::json::parse(read_text(service().anchor_file()));
  EXPECT_EQ(anchor["schema_version"], 1);
  EXPECT_EQ(anchor["service_id"], id);
  EXPECT_EQ(anchor["project_id"], service().project());
  EXPECT_EQ(anchor["workspace"], service().workspace().string());
  EXPECT_EQ(anchor["ready_file"], service().ready_file().string());
  // The token lives in the ready file only.
  EXPECT_EQ(read_text(service().anchor_file()).find(token()), std::string::npos);
  // The journal is checked the same way, since it is written while the service runs.
  EXPECT_EQ(read_text(service().journal_file()).find(token()), std::string::npos);
}

TEST_F(ServiceHttp, StatusAndBuildWithTheToken) {
  const auto status = http_get(port(), "/api/v1/service", token());
  ASSERT_TRUE(status.ok()) << status.error();
  ASSERT_EQ(status->status, 200);
  const auto body = nlohmann::json::parse(status->body);
  EXPECT_EQ(body["service_id"], service().service_id());
  EXPECT_EQ(body["project_id"], service().project());
  EXPECT_EQ(body["workspace"], service().workspace().string());
  // The status body and the build identity must report the same version string.
  EXPECT_EQ(body["version"], "0.2.12");
  EXPECT_EQ(body["phase"], "running");
  // The desktop sends back every entry's project_id when it asks for a shutdown.
  ASSERT_TRUE(body["projects"].is_array());
  ASSERT_EQ(body["projects"].size(), 1u);
  EXPECT_EQ(body["projects"][0]["project_id"], service().project());
  // An absent or null shutdown field means no shutdown is in progress; the token tests below check
  // that it stays so.
  EXPECT_TRUE(!body.contains("shutdown") || body["shutdown"].is_null());

  const auto build = http_get(port(), "/api/v1/service/build", token());
  ASSERT_TRUE(build.ok()) << build.error();
  ASSERT_EQ(build->status, 200);
  const auto identity = nlohmann::json::parse(build->body);
  EXPECT_EQ(identity["service_id"], service().service_id());
  EXPECT_EQ(identity["schema_version"], 1);
  EXPECT_EQ(identity["backend_version"], "0.2.12");
  EXPECT_EQ(identity["capabilities"]["desktop_cors"], true);
}

// The application's page (origin "kestrune-app://localhost") may call the
// API: its answers name that origin, and its preflight is answered without a
// token. Any other origin is named nowhere and gets no preflight.
TEST_F(ServiceHttp, CrossOriginAnswersOnlyForTheApplicationPage) {
  const std::string app = "kestrune-app://localhost";
  struct Case {
    const char* what;
    std::string method;
    std::string target;
    std::optional<std::string> origin;
    bool with_token;
    int status;
    bool allowed;  // names the application's origin
  };
  // Only the exact lowercase origin with no port is allowed. A preflight from any other origin is
  // treated as an ordinary tokenless API request and gets 401. The page at "/" carries no CORS
  // headers even for the application's origin.
  const std::vector<Case> cases = {
      {"app GET", "GET", "/api/v1/service", app, true, 200, true},
      {"app GET without token", "GET", "/api/v1/service", app, false, 401, true},
      {"app preflight", "OPTIONS", "/api/v1/service/build", app, false, 204, true},
      {"app preflight of an upload", "OPTIONS", "/api/v1/projects/p/attachments?name=a", app, false,
       204, true},
      {"other origin GET", "GET", "/api/v1/service", std::string("http://127.0.0.1:1"), true, 200,
       false},
      {"origin differing in case", "GET", "/api/v1/service", std::string("KESTRUNE-APP://localhost"),
       true, 200, false},
      {"app origin with a port", "OPTIONS", "/api/v1/service", app + ":1", false, 401, false},
      {"other origin preflight", "OPTIONS", "/api/v1/service", std::string("http://evil.test"),
       false, 401, false},
      {"no origin", "GET", "/api/v1/service", std::nullopt, true, 200, false},
      {"page, not the API", "GET", "/", app, false, 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpRequest request;
    request.method = c.method;
    request.target = c.target;
    if (c.origin) request.headers.emplace_back("Origin", *c.origin);
    if (c.with_token) request.headers.emplace_back("Authorization", "Bearer " + token());
    // A preflight carries the method and headers it asks about. Authorization is among them
    // because the real request will carry the token.
    if (c.method == "OPTIONS") {
      request.headers.emplace_back("Access-Control-Request-Method", "GET");
      request.headers.emplace_back("Access-Control-Request-Headers", "authorization");
    }
    const auto answer = http(port(), request);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->status, c.status);
    // Expects the header to read empty whenever the origin is not the application's, so no other
    // page learns it may read the answer.
    EXPECT_EQ(answer->header("access-control-allow-origin"), c.allowed ? app : "");
    if (c.method == "OPTIONS" && c.allowed) {
      EXPECT_NE(answer->header("access-control-allow-methods").find("POST"), std::string::npos);
      EXPECT_NE(answer->header("access-control-allow-headers").find("Authorization"),
                std::string::npos);
      EXPECT_EQ(answer->body, "");
    } else {
      // Only an allowed preflight lists methods; every other answer leaves the header empty.
      EXPECT_EQ(answer->header("access-control-allow-methods"), "");
    }
    // Every API answer says it varies by Origin, whichever origin asked, since whether the allow
    // header appears depends on it.
    if (c.target.rfind("/api/", 0) == 0) {
      EXPECT_EQ(answer->header("vary"), "Origin");
    }
  }
}

TEST_F(ServiceHttp, EveryApiRequestWithoutTheRightTokenGets401AndNoData) {
  // Same length as the token and differing only in its last character. For example, a token ending
  // in 'a' becomes one ending in 'b', so only a full comparison rejects it.
  const std::string wrong_last = token().substr(0, 63) + (token().back() == 'a' ? "b" : "a");
  // Covers no header, an empty value, the scheme alone with and without a space, the bare token
  // without a scheme, a near miss, half the token, one character too many, and the wrong scheme.
  const std::vector<std::optional<std::string>> headers{
      std::nullopt,
      "",
      "Bearer",
      "Bearer ",
      token(),
      "Bearer " + wrong_last,
      "Bearer " + token().substr(0, 32),
      "Bearer " + token() + "0",
      "Basic " + token(),
  };
  struct Endpoint {
    std::string method;
    std::string target;
    std::string body;
  };
  // A well-formed shutdown command naming this service, so a 401 can only come from the token and
  // not from a malformed body.
  const std::string shutdown_body = nlohmann::json{{"command_id", "c0ffee"},
                                                   {"expected_version", "0.2.12"},
                                                   {"project_ids", {service().project()}},
                                                   {"service_id", service().service_id()}}
                                        .dump();
  // Includes an unknown route, the bare API prefix and a percent-encoded spelling of the API path.
  // None of them may answer 404 or 200 before the token is checked.
  const std::vector<Endpoint> endpoints{
      {"GET", "/api/v1/service", ""},
      {"GET", "/api/v1/service/build", ""},
      {"GET", "/api/v1/no-such-endpoint", ""},
      {"GET", "/api/", ""},
      {"GET", "/%61pi/v1/service", ""},  // the same path, one letter encoded
      {"POST", "/api/v1/service/shutdown", shutdown_body},
      {"POST", "/api/v1/service/shutdown/c0ffee/finish", R"({"acknowledge_unconfirmed":false})"},
      {"POST", upload_target(service().project(), "unauthorised.txt"), "data"},
  };
  const auto before = files_under(service().root());
  for (const auto& endpoint : endpoints) {
    for (const auto& header : headers) {
      HttpRequest request;
      request.method = endpoint.method;
      request.target = endpoint.target;
      request.body = endpoint.body;
      if (header) request.headers.emplace_back("Authorization", *header);
      const auto response = http(port(), request);
      // Only the first 12 characters of the header go into failure messages, so a full token is
      // never printed in the test log.
      const std::string label = endpoint.method + " " + endpoint.target + " with " +
                                (header ? "'" + header->substr(0, 12) + "...'" : "no header");
      ASSERT_TRUE(response.ok()) << label << ": " << response.error();
      EXPECT_EQ(response->status, 401) << label;
      // A refusal must not echo the service id, the project or the token in its body.
      EXPECT_EQ(response->body.find(service().service_id()), std::string::npos) << label;
      EXPECT_EQ(response->body.find(service().project()), std::string::npos) << label;
      EXPECT_EQ(response->body.find(token()), std::string::npos) << label;
    }
  }
  // Nothing was stored and no shutdown began.
  EXPECT_EQ(files_under(service().root()), before);
  const auto status = http_get(port(), "/api/v1/service", token());
  ASSERT_TRUE(status.ok());
  // The shutdown command sent above with bad tokens must not have started a shutdown.
  EXPECT_EQ(nlohmann::json::parse(status->body)["phase"], "running");
}

TEST_F(ServiceHttp, ServesItsPageWithoutTheToken) {
  // Both the root and the explicit index name serve the built-in page, with no token needed.
  for (const char* target : {"/", "/index.html"}) {
    const auto page = http_get(port(), target, std::nullopt);
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_EQ(page->status, 200) << target;
    EXPECT_EQ(page->header("content-type"), "text/html; charset=utf-8") << target;
    EXPECT_EQ(page->body, stand_in::kDefaultIndexHtml) << target;
  }
}

TEST_F(ServiceHttp, NoRequestPathLeavesTheWebDirectory) {
  const fs::path web = service().web_dir();
  fs::create_directories(web / "assets");
  std::ofstream(web / "assets" / "app.js") << "console.log(1);";
  // Link creation errors go into ec and are ignored, so the rest of the test still runs where
  // symlinks cannot be made.
  std::error_code ec;
  fs::create_symlink(service().root() / "secret.txt", web / "leak.txt", ec);
  fs::create_directory_symlink(service().root(), web / "up", ec);

  // A real file inside the web directory is served, which shows that the refusals below are about
  // escaping and not about subfolders.
  const auto script = http_get(port(), "/assets/app.js", std::nullopt);
  ASSERT_TRUE(script.ok());
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(script->body, "console.log(1);");

  // Plain and encoded dot segments, an encoded slash and backslash, a symlink to a file outside, a
  // symlink to a directory outside (reaching the ready file), a bare parent segment and an encoded
  // NUL. Each must answer 400 or above.
  const std::vector<std::string> escapes{
      "/../secret.txt",
      "/assets/../../secret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2E%2Fsecret.txt",
      "/..%2fsecret.txt",
      "/assets/..%2F..%2Fsecret.txt",
      "/%2e%2e%5csecret.txt",
      "/leak.txt",
      "/up/secret.txt",
      "/up/state/" + service().ready_file().filename().string(),
      "/..",
      "/%00/../secret.txt",
  };
  for (const auto& target : escapes) {
    const auto response = http_get(port(), target, std::nullopt);
    if (!response.ok()) continue;  // a connection the server refused outright leaks nothing either
    EXPECT_GE(response->status, 400) << target;
    EXPECT_EQ(response->body.find("top-secret-content"), std::string::npos) << target;
    EXPECT_EQ(response->body.find(token()), std::string::npos) << target;
  }
}

TEST_F(ServiceHttp, AttachmentNamesThatClimbAreStoredInsideOrRefused) {
  struct Case {
    std::string raw_name;  // as it stands in the query
    std::optional<std::string> stored;  // the plain name expected; nothing: refused with 400
  };
  const std::string long_name = std::string(5000, 'L') + ".txt";
  // The stored name is the last path component left after percent-decoding: "a%2F..%2F..%2Fb"
  // decodes to "a/../../b" and is stored as "b". A name that decodes to nothing usable, to "." or
  // "..", or that holds a NUL, invalid UTF-8, a bad escape, or a C0, DEL or C1 control character
  // is refused with 400.
  const std::vector<Case> cases{
      {"..%2Fx", "x"},
      {"../climb-raw", "climb-raw"},
      {"%2Fetc%2Fpasswd", "passwd"},
      {"a%2F..%2F..%2Fb", "b"},
      {"%2e%2e%2f", std::nullopt},
      {"..%2F..%2Fy", "y"},
      {"%2e%2e", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"a%00b.txt", std::nullopt},
      {"%FFbad.txt", std::nullopt},
      {"bad%zzname", std::nullopt},
      {"%C3%A9t%C3%A9.txt", "\xC3\xA9t\xC3\xA9.txt"},
      {"a%20b%2Bc.txt", "a b+c.txt"},
      {"line%0Afeed.txt", std::nullopt},
      {"tab%09.txt", std::nullopt},
      {"del%7F.txt", std::nullopt},
      {"next%C2%85line.txt", std::nullopt},
  };

  const auto before = files_under(service().root());
  std::set<fs::path> stored_paths;
  for (const auto& c : cases) {
    // Every upload uses the same valid token and project, so the status depends only on the name.
    const auto response =
        http_post(port(), upload_target(service().project(), c.raw_name), token(), "payload",
                  "application/octet-stream");
    ASSERT_TRUE(response.ok()) << c.raw_name << ": " << response.error();
    if (!c.stored) {
      EXPECT_EQ(response->status, 400) << c.raw_name;
      continue;
    }
    ASSERT_EQ(response->status, 200) << c.raw_name << ": " << response->body;
    // The service answers with the absolute path it wrote, and this path is checked against the
    // expected folder and name.
    const fs::path path = nlohmann::json::parse(response->body)["path"].get<std::string>();
    EXPECT_EQ(path, attachments() / *c.stored) << c.raw_name;
    EXPECT_EQ(read_text(path), "payload");
    stored_paths.insert(path);
  }

  // A name far beyond what a file system takes is cut, keeping its extension.
  const auto cut = http_post(port(), upload_target(service().project(), long_name), token(), "payload",
                             "application/octet-stream");
  ASSERT_TRUE(cut.ok()) << cut.error();
  ASSERT_EQ(cut->status, 200);
  const fs::path cut_path = nlohmann::json::parse(cut->body)["path"].get<std::string>();
  const std::string cut_name = cut_path.filename().string();
  EXPECT_EQ(cut_path.parent_path(), attachments());
  EXPECT_LE(cut_name.size(), 255u);
  EXPECT_EQ(cut_path.extension(), ".txt");
  // The first non-'L' character sits four bytes from the end, so the name is all L's followed by
  // ".txt". For example, a name cut to 255 bytes has 251 L's and its first non-'L' at index 251,
  // which is 255 minus 4.
  EXPECT_EQ(cut_name.find_first_not_of('L'), cut_name.size() - 4);
  stored_paths.insert(cut_path);

  // Every new file is one of the stored attachments, inside their folder.
  const auto after = files_under(service().root());
  for (const auto& path : after) {
    if (before.count(path) == 0) {
      EXPECT_EQ(stored_paths.count(path), 1u) << path;
    }
  }
  // Together with the loop above, this shows that exactly the stored attachments were added and no
  // file was removed. Each case stores a different name, so the set does not collapse duplicates.
  EXPECT_EQ(after.size(), before.size() + stored_paths.size());
  // The climbing names did not land at the root or in the workspace itself.
  EXPECT_FALSE(fs::exists(service().root() / "x"));
  EXPECT_FALSE(fs::exists(service().workspace() / "b"));
}

TEST_F(ServiceHttp, UploadSizeBoundary) {
  const auto target = upload_target(service().project(), "boundary.bin");
  const auto exact = http_post(port(), target, token(), std::string(kLimit, 'x'), "application/octet-stream");
  ASSERT_TRUE(exact.ok()) << exact.error();
  ASSERT_EQ(exact->status, 200) << exact->body;
  const fs::path stored = nlohmann::json::parse(exact->body)["path"].get<std::string>();
  // The stored file holds the full body, so the boundary size is accepted without truncation.
  EXPECT_EQ(fs::file_size(stored), kLimit);

  // Taken after the exact upload, so only the oversized request is judged by the comparison that
  // follows.
  const auto before = files_under(service().root());
  const auto over = http_post(port(), upload_target(service().project(), "over.bin"), token(),
                              std::string(kLimit + 1, 'x'), "application/octet-stream");
  ASSERT_TRUE(over.ok()) << over.error();
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(files_under(service().root()), before);

  // A chunked body carries no length up front; it is held to the same limit.
  HttpRequest chunked;
  chunked.method = "POST";
  chunked.target = upload_target(service().project(), "chunked-over.bin");
  chunked.headers = {{"Authorization", "Bearer " + token()}, {"Transfer-Encoding", "chunked"}};
  const std::string piece(1 << 20, 'y');
  std::ostringstream hex;
  hex << std::hex << piece.size();
  // Each chunk is 1 MiB, announced as hex "100000". The loop runs while sent is at most kLimit:
  // sent = 0, 1 MiB, and so on up to 25 MiB, which is 26 chunks. That is one chunk more than the
  // limit allows.
  for (std::size_t sent = 0; sent <= kLimit; sent += piece.size()) chunked.body += hex.str() + "\r\n" + piece + "\r\n";
  chunked.body += "0\r\n\r\n";
  const auto chunked_over = http(port(), chunked);
  // The service may close the connection while the body is still arriving, so a failed request is
  // accepted as long as nothing was stored.
  if (chunked_over.ok()) {
    EXPECT_EQ(chunked_over->status, 413);
  }
  EXPECT_EQ(files_under(service().root()), before);

  const auto empty = http_post(port(), upload_target(service().project(), "empty.bin"), token(), "",
                               "application/octet-stream");
  ASSERT_TRUE(empty.ok());
  // A zero-length upload is refused and leaves no empty file behind.
  EXPECT_EQ(empty->status, 400);
  EXPECT_EQ(files_under(service().root()), before);
}

TEST_F(ServiceHttp, AnExistingAttachmentIsNeverOverwritten) {
  std::vector<fs::path> paths;
  // Three uploads under one name. Each later copy gets " (n)" inserted before the extension, and
  // earlier files keep their content.
  for (const char* content : {"first", "second", "third"}) {
    const auto response = http_post(port(), upload_target(service().project(), "same.txt"), token(),
                                    content, "application/octet-stream");
    ASSERT_TRUE(response.ok());
    ASSERT_EQ(response->status, 200);
    paths.emplace_back(nlohmann::json::parse(response->body)["path"].get<std::string>());
  }
  EXPECT_EQ(paths[0], attachments() / "same.txt");
  EXPECT_EQ(paths[1], attachments() / "same (1).txt");
  EXPECT_EQ(paths[2], attachments() / "same (2).txt");
  EXPECT_EQ(read_text(paths[0]), "first");
  EXPECT_EQ(read_text(paths[1]), "second");
  EXPECT_EQ(read_text(paths[2]), "third");
}

TEST_F(ServiceHttp, UploadToABadProjectIdIsRefused) {
  const auto before = files_under(service().root());
  // Rejects ids with a leading hyphen or underscore, a dot, 129 characters, or any percent escape,
  // whether it decodes to dots, a slash or a non-ASCII letter. The answer must be a client error,
  // not a server error.
  for (const std::string& project :
       {std::string("-lead"), std::string("_lead"), std::string("a.b"), std::string(129, 'p'),
        std::string("%2e%2e"), std::string("a%2Fb"), std::string("%C3%A9")}) {
    const auto response = http_post(port(), upload_target(project, "x.txt"), token(), "data",
                                     "application/octet-stream");
    ASSERT_TRUE(response.ok()) << project;
    EXPECT_GE(response->status, 400) << project;
    EXPECT_LT(response->status, 500) << project;
  }
  EXPECT_EQ(files_under(service().root()), before);

  // Another well-formed project id gets a folder of its own.
  const auto other = http_post(port(), upload_target("other_project-2", "x.txt"), token(), "data",
                               "application/octet-stream");
  ASSERT_TRUE(other.ok());
  ASSERT_EQ(other->status, 200);
  EXPECT_EQ(nlohmann::json::parse(other->body)["path"],
            (service().workspace() / ".kestrune" / "attachments" / "other_project-2" / "x.txt").string());
}

TEST_F(ServiceHttp, ConcurrentRequestsAreAllAnswered) {
  constexpr int kThreads = 8;
  constexpr int kRequests = 20;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread captures by reference. parse with exceptions disabled returns a discarded value
    // instead of throwing inside the thread, and that value fails is_object.
    threads.emplace_back([&] {
      for (int i = 0; i < kRequests; ++i) {
        const auto response = http_get(port(), "/api/v1/service", token());
        if (response.ok() && response->status == 200 &&
            nlohmann::json::parse(response->body, nullptr, false).is_object()) {
          ++answered;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // With 8 threads each sending 20 requests, 160 well-formed answers are expected.
  EXPECT_EQ(answered.load(), kThreads * kRequests);
}

TEST_F(ServiceHttp, RequestsAreRefusedOnTheirHeadBeforeAnyBodyIsRead) {
  // Only the head is sent: each answer must come without the body it announces.
  const std::string bearer = "Bearer " + token();
  const std::string upload = upload_target(service().project(), "refused.bin");
  struct Case {
    std::string what;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // Each refusal depends only on the head: a method the page does not take (405), a body on a GET
  // (413), an unknown route (404), a missing token (401), compressed bodies (415), sizes over the
  // JSON or attachment limits (413), and an unparsable length (400).
  const std::vector<Case> cases{
      {"a chunked POST to the page", "POST", "/", {{"Transfer-Encoding", "chunked"}}, 405},
      {"a large POST to the page", "POST", "/", {{"Content-Length", "300000000"}}, 405},
      {"a PUT of a file", "PUT", "/index.html", {{"Content-Length", "10"}}, 405},
      {"a DELETE", "DELETE", "/", {}, 405},
      {"a GET with a large body", "GET", "/", {{"Content-Length", "300000000"}}, 413},
      {"a GET with a chunked body", "GET", "/index.html", {{"Transfer-Encoding", "chunked"}}, 413},
      {"an unknown API route", "POST", "/api/v1/nowhere",
       {{"Authorization", bearer}, {"Content-Length", "300000000"}}, 404},
      {"an API route of another method", "POST", "/api/v1/service",
       {{"Authorization", bearer}, {"Content-Length", "100"}}, 405},
      {"an API body without the token", "POST", "/api/v1/service/shutdown",
       {{"Content-Length", "300000000"}}, 401},
      {"a gzip JSON body", "POST", "/api/v1/service/shutdown",
       {{"Authorization", bearer}, {"Content-Encoding", "gzip"}, {"Content-Length", "100"}}, 415},
      {"a gzip attachment", "POST", upload,
       {{"Authorization", bearer}, {"Content-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}}, 415},
      {"a JSON body over 64 KiB", "POST", "/api/v1/service/shutdown",
       {{"Authorization", bearer}, {"Content-Length", "65537"}}, 413},
      {"an attachment over its limit", "POST", upload,
       {{"Authorization", bearer}, {"Content-Length", std::to_string(kLimit + 1)}}, 413},
      {"a length that is no number", "POST", upload, {{"Authorization", bearer}, {"Content-Length", "12x"}}, 400},
  };
  const auto before = files_under(service().root());
  for (const auto& c : cases) {
    HttpRequest request;
    request.method = c.method;
    request.target = c.target;
    request.headers = c.headers;
    // No body follows the head. A service that waited for the announced body would make the client
    // time out after 2 s, and the ASSERT below would fail.
    request.timeout = 2s;
    const auto response = http(port(), request);
    ASSERT_TRUE(response.ok()) << c.what << ": " << response.error();
    EXPECT_EQ(response->status, c.status) << c.what << ": " << response->body;
    // The service must close the connection, because the unread body bytes would otherwise be
    // taken as the next request.
    EXPECT_EQ(response->header("connection"), "close") << c.what;
  }
  EXPECT_EQ(files_under(service().root()), before);
  const auto status = http_get(port(), "/api/v1/service", token());
  ASSERT_TRUE(status.ok());
  // Still running after all the refused shutdown attempts above.
  EXPECT_EQ(nlohmann::json::parse(status->body)["phase"], "running");
}

TEST_F(ServiceHttp, JsonBodiesAreHeldTo64KiB) {
  // A finish naming another service: read whole, it is refused with 409 and
  // changes nothing.
  const std::string json = R"({"acknowledge_unconfirmed":false,"service_id":"svc-someone-else"})";
  // Pads the JSON with trailing spaces up to exactly size bytes; size must be at least
  // json.size(). For example, padded(65536) is still valid JSON of 65536 bytes.
  const auto padded = [&](std::size_t size) { return json + std::string(size - json.size(), ' '); };
  const std::string target = "/api/v1/service/shutdown/abc/finish";

  const auto exact = http_post(port(), target, token(), padded(65536));
  ASSERT_TRUE(exact.ok()) << exact.error();
  // A 409 rather than 413 shows that a body of exactly 65536 bytes was read whole and parsed.
  EXPECT_EQ(exact->status, 409) << exact->body;

  const auto over = http_post(port(), target, token(), padded(65537));
  ASSERT_TRUE(over.ok()) << over.error();
  EXPECT_EQ(over->status, 413) << over->body;

  // A chunked body announces no length; it is held to the same limit.
  HttpRequest chunked;
  chunked.method = "POST";
  chunked.target = target;
  chunked.headers = {{"Authorization", "Bearer " + token()}, {"Transfer-Encoding", "chunked"}};
  const std::string body = padded(70000);
  std::ostringstream hex;
  hex << std::hex << body.size();
  // A single chunk announced as hex "11170", which is 70000 bytes, with no Content-Length
  // anywhere.
  chunked.body = hex.str() + "\r\n" + body + "\r\n0\r\n\r\n";
  const auto chunked_over = http(port(), chunked);
  ASSERT_TRUE(chunked_over.ok()) << chunked_over.error();
  EXPECT_EQ(chunked_over->status, 413) << chunked_over->body;
}

TEST_F(ServiceHttp, RangesAreAnsweredWithTheWholeBody) {
  // "bytes=0-" followed by 2599 more ",0-" parts: 2600 overlapping ranges, each covering the whole
  // page.
  std::string overlapping = "bytes=0-";
  for (int i = 1; i < 2600; ++i) overlapping += ",0-";
  for (const std::string& range : {overlapping, std::string("bytes=0-1,2-3"), std::string("bytes=2-5")}) {
    HttpRequest request;
    // The request is otherwise default, and the test expects the index page for it, so the Range
    // header is the only variable.
    request.headers = {{"Range", range}};
    const auto page = http(port(), request);
    ASSERT_TRUE(page.ok()) << page.error();
    EXPECT_EQ(page->status, 200) << range.substr(0, 20);
    EXPECT_EQ(page->body, stand_in::kDefaultIndexHtml) << range.substr(0, 20);
    EXPECT_EQ(page->header("content-range"), "") << range.substr(0, 20);
    // The service states that it takes no ranges, so clients do not retry with them.
    EXPECT_EQ(page->header("accept-ranges"), "none");
  }
}

TEST_F(ServiceHttp, HeadsWithControlCharactersAreRefused) {
  struct Case {
    std::string what;
    std::string target;
    std::pair<std::string, std::string> header;
    int status;
  };
  const std::string bearer = "Bearer " + token();
  // NUL, C0 controls, a lone carriage return and DEL are refused in a header value or the path.
  // Tab is the one control character a header value may hold.
  const std::vector<Case> cases{
      {"a token followed by NUL", "/api/v1/service", {"Authorization", bearer + std::string(1, '\0') + "x"}, 400},
      {"a control character", "/", {"X-Note", "a\x01b"}, 400},
      {"a lone carriage return", "/", {"X-Note", "a\rb"}, 400},
      {"DEL", "/", {"X-Note", "a\x7f"}, 400},
      {"an escape in the path", "/index\x1b.html", {"X-Note", "plain"}, 400},
      {"a tab, which is allowed", "/", {"X-Note", "a\tb"}, 200},
  };
  for (const auto& c : cases) {
    HttpRequest request;
    request.target = c.target;
    request.headers = {c.header};
    const auto response = http(port(), request);
    ASSERT_TRUE(response.ok()) << c.what << ": " << response.error();
    EXPECT_EQ(response->status, c.status) << c.what;
    // Even the NUL case, which starts with a valid token, must not reveal the service id.
    EXPECT_EQ(response->body.find(service().service_id()), std::string::npos) << c.what;
  }
}

TEST_F(ServiceHttp, IdleAndSlowClientsLeaveTheStatusAnswered) {
  // Sockets held open without a word, and heads sent a byte at a time: none of
  // them may keep the shell's one-second status probe from an answer.
  std::vector<std::unique_ptr<RawConnection>> clients;
  // 64 connections that send nothing.
  for (int i = 0; i < 64; ++i) {
    clients.push_back(std::make_unique<RawConnection>(port()));
    ASSERT_TRUE(clients.back()->connected());
  }
  // 16 more whose heads arrive slowly and never finish.
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<RawConnection>(port()));
    ASSERT_TRUE(clients.back()->connected());
    clients.back()->drip("GET / HTTP/1.1\r\nX-Slow: " + std::string(200, 'x'), 50ms);
  }
  // Gives the service time to accept all 80 connections before the probes start.
  std::this_thread::sleep_for(100ms);
  for (int probe = 0; probe < 5; ++probe) {
    HttpRequest request;
    request.target = "/api/v1/service";
    request.headers = {{"Authorization", "Bearer " + token()}};
    // Each probe must be answered within one second, as the shell's status probe expects.
    request.timeout = 1s;
    const auto response = http(port(), request);
    ASSERT_TRUE(response.ok()) << "probe " << probe << ": " << response.error();
    EXPECT_EQ(response->status, 200) << "probe " << probe;
  }
}

TEST_F(ServiceHttp, IdleConnectionsAndSlowHeadsAreClosedSoon) {
  // A connection that never sends, one kept alive after an answer, and a head
  // that keeps dripping: the service closes each within a few seconds.
  RawConnection silent(port());
  RawConnection kept_alive(port());
  RawConnection dripping(port());
  ASSERT_TRUE(silent.connected() && kept_alive.connected() && dripping.connected());
  ASSERT_TRUE(kept_alive.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  dripping.drip("GET / HTTP/1.1\r\nX-Slow: " + std::string(1000, 'x'), 100ms);

  // One shared 4.5 s budget. left() hands each wait the time remaining, so all three connections
  // must be closed within 4.5 s of start, not 4.5 s each.
  const auto limit = 4500ms;
  const auto start = std::chrono::steady_clock::now();
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(limit - (std::chrono::steady_clock::now() - start));
  };
  EXPECT_TRUE(silent.wait_closed(left()).has_value()) << "a silent connection stays open";
  EXPECT_TRUE(kept_alive.wait_closed(left()).has_value()) << "an idle kept-alive connection stays open";
  // The kept-alive connection was answered before it was closed for idling.
  EXPECT_EQ(kept_alive.received().rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_TRUE(dripping.wait_closed(left()).has_value()) << "a dripping head is read on and on";
  // A head still incomplete when its time runs out is answered 408 before the close.
  EXPECT_EQ(dripping.received().rfind("HTTP/1.1 408", 0), 0u) << dripping.received();
}

TEST_F(ServiceHttp, ConnectionsOverTheCapAreRefusedAtOnce) {
  constexpr int kCap = 512;
  std::vector<std::unique_ptr<RawConnection>> clients;
  // 520 connections in total. The kernel completes every connect, so connected() holds even for
  // those the service turns away.
  for (int i = 0; i < kCap + 8; ++i) {
    clients.push_back(std::make_unique<RawConnection>(port()));
    ASSERT_TRUE(clients.back()->connected()) << i;
  }
  // The last ones are over the cap: answered 503 and closed without waiting.
  for (int i = kCap; i < kCap + 8; ++i) {
    // Connections from index 512 on are over the cap and must be answered and closed within one
    // second.
    ASSERT_TRUE(clients[static_cast<std::size_t>(i)]->wait_closed(1s).has_value()) << i;
    EXPECT_EQ(clients[static_cast<std::size_t>(i)]->received().rfind("HTTP/1.1 503", 0), 0u) << i;
  }
  // Closing all clients frees the slots. The retry loop then allows about one second (50 tries, 20
  // ms apart) for the service to notice the closes.
  clients.clear();
  // Once they are gone, requests are served again.
  bool answered = false;
  for (int attempt = 0; attempt < 50 && !answered; ++attempt) {
    const auto status = http_get(port(), "/api/v1/service", token());
    answered = status.ok() && status->status == 200;
    if (!answered) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(answered);
}

TEST_F(ServiceHttp, KeptAliveAnswersLeaveAtOnce) {
  // An answer leaves in more than one write (head, then body). Were the
  // service's sockets left to coalesce small writes, each later write would
  // wait for the client's acknowledgement of the first, which a client delays
  // by 40 ms or more: every request on a kept-alive connection, as the shell's
  // client keeps them, would take that long. Twenty requests in a row on one
  // connection; the client sends at once itself.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // The client disables its own coalescing too, so any delay measured comes from the service.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A raw socket is used so that one connection carries all twenty requests.
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request =
      "GET /api/v1/service HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token() + "\r\n\r\n";
  std::vector<double> times_ms;
  std::string in;
  for (int i = 0; i < 20; ++i) {
    const auto start = std::chrono::steady_clock::now();
    // MSG_NOSIGNAL turns a closed connection into a send error instead of SIGPIPE ending the test
    // process.
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // Read until the whole answer (head and Content-Length bytes) is in, 2 s at most.
    bool whole = false;
    while (!whole) {
      const auto head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const auto length_at = in.find("Content-Length: ");
        // Content-Length must appear inside the head; when it is missing, find returns npos, which
        // fails the assertion.
        ASSERT_LT(length_at, head_end) << in;
        // 16 is the length of "Content-Length: ". stoul parses the digits and stops at the
        // carriage return.
        const std::size_t length = std::stoul(in.substr(length_at + 16));
        // Done once the buffer holds the head, its blank line and the body. For example, a
        // 120-byte head ending at index 116 with Content-Length 300 needs 420 bytes.
        if (in.size() >= head_end + 4 + length) {
          EXPECT_EQ(in.rfind("HTTP/1.1 200", 0), 0u) << in;
          // Erases only this answer; any bytes already read from a later answer stay in the
          // buffer.
          in.erase(0, head_end + 4 + length);
          whole = true;
          continue;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          start + 2s - std::chrono::steady_clock::now());
      pollfd pfd{fd, POLLIN, 0};
      // Waits for the time left until 2 s after this request's start, clamped at zero. A timeout
      // makes poll return 0 and fails the test.
      ASSERT_GT(::poll(&pfd, 1, static_cast<int>(std::max<long long>(left.count(), 0))), 0)
          << "request " << i << ": no whole answer within 2 s";
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      ASSERT_GT(n, 0) << "request " << i << ": the service closed the connection";
      in.append(buffer, static_cast<std::size_t>(n));
    }
    times_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  ::close(fd);
  // Sorted so that the middle entry, index 10 of 20, is the median; one slow outlier cannot fail
  // the test.
  std::sort(times_ms.begin(), times_ms.end());
  // Held-back writes make every answer take 40 ms or more; the median is far
  // below that when each write leaves at once, even on a busy machine.
  EXPECT_LT(times_ms[times_ms.size() / 2], 25.0) << "fastest " << times_ms.front() << " ms";
}

}  // namespace
