// The stand-in's life as the desktop drives it: ending on standard input's
// end (also while clients hold connections), the shutdown hand-off (also when
// conversations need attention), the refused command lines, the token kept out
// of every output, the faults that the test variant's options switch on, and
// the installed service's deafness to them.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/stand_in.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using stand_in::http_get;
using stand_in::http_post;
using stand_in::Options;
using stand_in::StandIn;

namespace {

// Reads the file as raw bytes into one string. It is used both to parse the anchor file and to
// search the journal for the token. A file that cannot be opened gives an empty string, because
// the stream supplies nothing.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Turns a failed StandIn::start_ready into a non-fatal failure that carries the error text, and
// returns null. Every caller follows with ASSERT_TRUE on the pointer, so a test stops there and
// not on a null dereference. The options are taken by value and moved into the start.
std::unique_ptr<StandIn> start_ready(Options options = {}) {
  auto started = StandIn::start_ready(std::move(options));
  if (!started) {
    ADD_FAILURE() << started.error();
    return nullptr;
  }
  return std::move(*started);
}

// Asks the authenticated status endpoint for its body. A transport failure or any status other
// than 200 gives a JSON null. Parsing runs with exceptions off, so a body that does not parse
// comes back as a discarded value instead of throwing. Callers that check is_object() see false in
// both cases.
nlohmann::json status_of(StandIn& service) {
  const auto response = http_get(service.port(), "/api/v1/service", service.token());
  if (!response || response->status != 200) return nullptr;
  return nlohmann::json::parse(response->body, nullptr, false);
}

std::string shutdown_body(const StandIn& service, const std::string& command_id) {
  return nlohmann::json{{"command_id", command_id},
                        {"expected_version", "0.2.12"},
                        {"project_ids", {service.project()}},
                        {"service_id", service.service_id()}}
      .dump();
}

// Builds the body for the finish call. Every caller in this file passes false for
// acknowledge_unconfirmed, which is why a finish from needs_attention is refused with 409.
std::string finish_body(const StandIn& service, bool acknowledge) {
  return nlohmann::json{{"acknowledge_unconfirmed", acknowledge}, {"service_id", service.service_id()}}
      .dump();
}

// Polls the status until its phase is not `passing` (or the limit passes);
// returns every phase seen, in order.
std::vector<std::string> phases_until_not(StandIn& service, const std::string& passing,
                                          std::chrono::milliseconds limit = 10s) {
  std::vector<std::string> seen;
  // The deadline is taken from the steady clock, so changes to the wall clock cannot shorten or
  // lengthen the polling.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto status = status_of(service);
    // A failed or unparsable status ends the polling with whatever has been seen so far. That can
    // be nothing at all, so callers assert that the result is non-empty before using back().
    if (!status.is_object()) break;
    const std::string phase = status["phase"];
    // Only changes of phase are recorded. For example, readings of stopping, stopping,
    // ready_to_exit give the two entries stopping and ready_to_exit.
    if (seen.empty() || seen.back() != phase) seen.push_back(phase);
    // The first phase other than `passing` ends the loop as the last element. If the limit runs
    // out first, the last element is still `passing`.
    if (phase != passing) break;
    std::this_thread::sleep_for(10ms);
  }
  return seen;
}

// Returns true when the workspace, state and agent-config directories under the root are all
// empty, so a refused run left nothing behind but logs. All three must exist, because the throwing
// form of fs::is_empty raises on a missing path. Directories outside these three are not checked.
bool only_logs_in(const fs::path& root) {
  for (const auto& sub : {"workspace", "state", "agent-config"}) {
    if (!fs::is_empty(root / sub)) return false;
  }
  return true;
}

}  // namespace

// The ordinary end: closing standard input is the only trigger. The run must exit cleanly and
// remove both the ready file and the anchor file. Its journal must end with listener_closed and
// contain no finish_accepted, since no hand-off took place.
TEST(ServiceLifecycle, ClosingStandardInputEndsItCleanly) {
  auto service = start_ready();
  ASSERT_TRUE(service);
  ASSERT_TRUE(fs::exists(service->ready_file()));
  ASSERT_TRUE(fs::exists(service->anchor_file()));

  service->close_stdin();
  const auto status = service->wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->clean()) << status->code << "/" << status->signal;
  EXPECT_FALSE(fs::exists(service->ready_file()));
  EXPECT_FALSE(fs::exists(service->anchor_file()));
  const auto events = service->journal_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "listener_closed");
  EXPECT_EQ(std::count(events.begin(), events.end(), "finish_accepted"), 0);
  // It no longer listens.
  EXPECT_FALSE(http_get(service->port(), "/", std::nullopt).ok());
}

// For each client behaviour a fresh service is started and the client acts on it. After 300 ms, so
// the client is under way, standard input is closed. The service must then exit cleanly, and
// within 3.5 s counted from just before that close.
TEST(ServiceLifecycle, EndsWithinAGraceAfterStandardInputWhateverClientsDo) {
  struct Case {
    std::string what;
    std::function<void(stand_in::RawConnection&, const StandIn&)> client;
  };
  const std::vector<Case> cases{
      {"an idle connection", [](stand_in::RawConnection&, const StandIn&) {}},
      {"a client dripping its head",
       [](stand_in::RawConnection& c, const StandIn&) {
         // Sends an unfinished request head of more than 1000 bytes slowly, so the service is
         // still waiting on the head when its end begins.
         c.drip("GET / HTTP/1.1\r\nX-Slow: " + std::string(1000, 'x'), 100ms);
       }},
      {"an upload dripping its body",
       [](stand_in::RawConnection& c, const StandIn& s) {
         // Announces 1000 body bytes and then sends them slowly, so the upload is still incomplete
         // at shutdown. The slow.bin check below shows that no partial attachment is kept.
         ASSERT_TRUE(c.send("POST /api/v1/projects/" + s.project() + "/attachments?name=slow.bin HTTP/1.1\r\n"
                            "Authorization: Bearer " + s.token() + "\r\nContent-Length: 1000\r\n\r\n"));
         c.drip(std::string(1000, 'z'), 100ms);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto service = start_ready();
    ASSERT_TRUE(service);
    stand_in::RawConnection client(service->port());
    ASSERT_TRUE(client.connected());
    // A failed ASSERT inside the lambda only returns from the lambda. ASSERT_NO_FATAL_FAILURE
    // carries that failure out, so this test case stops instead of timing a service with no
    // client.
    ASSERT_NO_FATAL_FAILURE(c.client(client, *service));
    std::this_thread::sleep_for(300ms);

    // The clock is read before close_stdin, so the measured time covers the whole shutdown,
    // including the close itself.
    const auto closed_at = std::chrono::steady_clock::now();
    service->close_stdin();
    const auto status = service->wait_exit(6s);
    ASSERT_TRUE(status.has_value()) << "still running 6 s after its standard input closed";
    EXPECT_TRUE(status->clean()) << status->code << "/" << status->signal;
    // Two seconds of grace for a request under way, and a little for the rest.
    EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 3500ms);
    const auto events = service->journal_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "listener_closed");
    EXPECT_FALSE(fs::exists(service->ready_file()));
    EXPECT_FALSE(fs::exists(service->anchor_file()));
    // The attachment path is built from the workspace, the project and the name given in the
    // upload's query string.
    EXPECT_FALSE(fs::exists(service->workspace() / ".kestrune" / "attachments" / service->project() / "slow.bin"));
  }
}

TEST(ServiceLifecycle, TheInstalledServiceTakesNoFaultsFromTheEnvironment) {
  // The program passes its environment on unchanged: a stray variable that the
  // test variant would act on (or refuse) changes nothing in the real service.
  const std::vector<std::vector<std::pair<std::string, std::string>>> environments{
      {{"KESTRUNE_WEB_TEST_STATUS_SERVICE_ID", "svc-x"}, {"KESTRUNE_WEB_TEST_PHASE", "exiting"},
       {"KESTRUNE_WEB_TEST_BUILD_404", "1"}},
      {{"KESTRUNE_WEB_TEST_EXIT_BEFORE_READY", "3"}},
      {{"KESTRUNE_WEB_TEST_NO_REDY", "1"}},
      {{"KESTRUNE_WEB_TEST_READY_DELAY_MS", "soon"}},
  };
  for (const auto& env : environments) {
    // Each run is labelled by the name of its first variable, which is enough to tell the four
    // environments apart.
    SCOPED_TRACE(env.front().first);
    Options options;
    options.executable = fs::path(KESTRUNE_WEB_EXE);
    options.env = env;
    auto service = start_ready(options);
    ASSERT_TRUE(service);
    const auto status = status_of(*service);
    ASSERT_TRUE(status.is_object());
    // The service id and the running phase are the service's own, although the first environment
    // sets both an id override and an exiting phase.
    EXPECT_EQ(status["service_id"], service->service_id());
    EXPECT_EQ(status["phase"], "running");
    const auto build = http_get(service->port(), "/api/v1/service/build", service->token());
    ASSERT_TRUE(build.ok());
    // A 200 here means the variable that asks for a build 404 had no effect.
    EXPECT_EQ(build->status, 200);
    service->close_stdin();
    const auto exit = service->wait_exit(10s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->clean());
  }
}

// Two services share one root, and the second one's start rewrites the shared anchor with its own
// id. When the first service ends, it must remove its own ready file but leave the anchor alone,
// because that anchor now names the newer service.
TEST(ServiceLifecycle, AnAnchorOfANewerServiceIsLeftInPlace) {
  auto first = start_ready();
  ASSERT_TRUE(first);
  Options same_root;
  same_root.root = first->root();
  auto second = start_ready(same_root);
  ASSERT_TRUE(second);
  ASSERT_NE(first->service_id(), second->service_id());
  // Both services report the same anchor path because they share a root. Reading it through the
  // first service therefore already shows the second service's id.
  EXPECT_EQ(nlohmann::json::parse(read_text(first->anchor_file()))["service_id"], second->service_id());

  first->close_stdin();
  ASSERT_TRUE(first->wait_exit(10s).has_value());
  EXPECT_FALSE(fs::exists(first->ready_file()));
  ASSERT_TRUE(fs::exists(second->anchor_file()));
  EXPECT_EQ(nlohmann::json::parse(read_text(second->anchor_file()))["service_id"], second->service_id());
  EXPECT_TRUE(fs::exists(second->ready_file()));

  second->close_stdin();
  ASSERT_TRUE(second->wait_exit(10s).has_value());
  EXPECT_FALSE(fs::exists(second->anchor_file()));
}

TEST(ServiceLifecycle, HandOffFromRunningToReadyToExitThenFinish) {
  auto service = start_ready();
  ASSERT_TRUE(service);
  ASSERT_EQ(status_of(*service)["phase"], "running");

  // The command id is a 32-character hexadecimal string. That is a longer form than the short ids
  // the other tests use.
  const std::string command_id = "0123456789abcdef0123456789abcdef";
  const auto request = http_post(service->port(), "/api/v1/service/shutdown", service->token(),
                                 shutdown_body(*service, command_id));
  ASSERT_TRUE(request.ok()) << request.error();
  ASSERT_LT(request->status, 300) << request->body;

  const auto phases = phases_until_not(*service, "stopping");
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.back(), "ready_to_exit");
  // At most two distinct phases may appear: an optional stopping, then ready_to_exit. A quick
  // service can be past stopping before the first poll, which gives a single entry.
  EXPECT_LE(phases.size(), 2u);
  if (phases.size() == 2) {
    EXPECT_EQ(phases.front(), "stopping");
  }

  const auto ready = status_of(*service);
  // In ready_to_exit the status carries a shutdown object that echoes the command it is carrying
  // out.
  ASSERT_TRUE(ready["shutdown"].is_object());
  EXPECT_EQ(ready["shutdown"]["command_id"], command_id);

  // A finish for another command is refused and changes nothing.
  const auto wrong = http_post(service->port(), "/api/v1/service/shutdown/ffffffff/finish",
                               service->token(), finish_body(*service, false));
  ASSERT_TRUE(wrong.ok());
  EXPECT_GE(wrong->status, 400);
  // The refused finish must not move the phase on or end the service.
  EXPECT_EQ(status_of(*service)["phase"], "ready_to_exit");

  const auto finish = http_post(service->port(), "/api/v1/service/shutdown/" + command_id + "/finish",
                                service->token(), finish_body(*service, false));
  ASSERT_TRUE(finish.ok()) << finish.error();
  EXPECT_EQ(finish->status, 200);

  // It ends by itself, its standard input still open.
  const auto status = service->wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->clean());
  const auto events = service->journal_events();
  // The finish_accepted event must exist, and it must come strictly before the final
  // listener_closed. For example, with five events and finish_accepted at index 3, 3 < 4 holds.
  const auto accepted = std::find(events.begin(), events.end(), "finish_accepted");
  ASSERT_NE(accepted, events.end());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "listener_closed");
  EXPECT_LT(accepted - events.begin(), static_cast<std::ptrdiff_t>(events.size() - 1));
  EXPECT_FALSE(fs::exists(service->ready_file()));
  EXPECT_FALSE(fs::exists(service->anchor_file()));
}

TEST(ServiceLifecycle, FinishAndStandardInputsEndTogetherEndItOnce) {
  // The two ends race: the finish's answer must still arrive whole, and the
  // clean-up must run once (one "listener_closed", both files gone, exit 0).
  auto service = start_ready();
  ASSERT_TRUE(service);
  const std::string command_id = "race01";
  const auto request = http_post(service->port(), "/api/v1/service/shutdown", service->token(),
                                 shutdown_body(*service, command_id));
  ASSERT_TRUE(request.ok());
  ASSERT_LT(request->status, 300);
  // The race below only means something once the hand-off has reached ready_to_exit. Otherwise the
  // finish would be refused for its own reasons.
  ASSERT_EQ(phases_until_not(*service, "stopping").back(), "ready_to_exit");

  // Standard input is closed on another thread while this thread posts the finish, so either end
  // can reach the service first.
  std::thread closer([&] { service->close_stdin(); });
  const auto finish = http_post(service->port(), "/api/v1/service/shutdown/" + command_id + "/finish",
                                service->token(), finish_body(*service, false));
  // Joining before any checks makes sure both ends have been attempted before the outcome is
  // judged.
  closer.join();
  // The stdin end may close the listener first; a finish that got through is answered whole.
  if (finish.ok()) {
    EXPECT_EQ(finish->status, 200);
    const auto reply = nlohmann::json::parse(finish->body, nullptr, false);
    EXPECT_TRUE(reply.is_object() && reply["accepted"] == true) << finish->body;
  }

  const auto status = service->wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->clean());
  const auto events = service->journal_events();
  // Exactly one listener_closed shows that the two end paths did not each run the clean-up.
  EXPECT_EQ(std::count(events.begin(), events.end(), "listener_closed"), 1);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "listener_closed");
  EXPECT_FALSE(fs::exists(service->ready_file()));
  EXPECT_FALSE(fs::exists(service->anchor_file()));
}

TEST(ServiceLifecycle, ShutdownRequestsThatDoNotFitAreRefused) {
  auto service = start_ready();
  ASSERT_TRUE(service);
  // The service id is captured once for this test.
  const std::string id = service->service_id();
  struct Case {
    std::string what;
    std::string body;
    int status;
  };
  // Starts from a valid body with command id abc123 and applies the changes. A null value removes
  // the key and any other value replaces it. For example, {"command_id": null} gives the same body
  // with no command_id.
  auto body = [&](nlohmann::json changes) {
    auto value = nlohmann::json::parse(shutdown_body(*service, "abc123"));
    for (auto& [key, v] : changes.items()) {
      if (v.is_null())
        value.erase(key);
      else
        value[key] = v;
    }
    return value.dump();
  };
  // Conflicts with this service's identity or version expect 409. Malformed input, such as a
  // missing or path-like command id, a non-array project list, a body that is not JSON or a JSON
  // array, expects 400.
  const std::vector<Case> cases{
      {"another service", body({{"service_id", "svc-someone-else"}}), 409},
      {"another version", body({{"expected_version", "0.1.0"}}), 409},
      {"no command id", body({{"command_id", nullptr}}), 400},
      {"a command id that is a path", body({{"command_id", "../x"}}), 400},
      {"project ids not an array", body({{"project_ids", "demo"}}), 400},
      {"not JSON", "command_id=abc", 400},
      {"a JSON array", "[]", 400},
  };
  for (const auto& c : cases) {
    const auto response = http_post(service->port(), "/api/v1/service/shutdown", service->token(), c.body);
    ASSERT_TRUE(response.ok()) << c.what;
    EXPECT_EQ(response->status, c.status) << c.what;
    // Every refusal must leave the service running, with no shutdown started.
    EXPECT_EQ(status_of(*service)["phase"], "running") << c.what;
  }

  // Once a shutdown runs, another command id is refused; the same one is not.
  const auto first = http_post(service->port(), "/api/v1/service/shutdown", service->token(),
                               shutdown_body(*service, "first"));
  ASSERT_TRUE(first.ok());
  EXPECT_LT(first->status, 300);
  const auto again = http_post(service->port(), "/api/v1/service/shutdown", service->token(),
                               shutdown_body(*service, "first"));
  ASSERT_TRUE(again.ok());
  // Repeating the running command's id is accepted again, so a retried shutdown does not fail.
  EXPECT_LT(again->status, 300);
  const auto other = http_post(service->port(), "/api/v1/service/shutdown", service->token(),
                               shutdown_body(*service, "second"));
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->status, 409);
  // The refused second command leaves the recorded shutdown pointing at the first.
  EXPECT_EQ(status_of(*service)["shutdown"]["command_id"], "first");
}

TEST(ServiceLifecycle, NeedsAttentionReportsUnconfirmedConversations) {
  Options options;
  // This test-variant option makes the hand-off stop in needs_attention instead of ready_to_exit.
  options.env = {{"KESTRUNE_WEB_TEST_NEEDS_ATTENTION", "1"}};
  auto service = start_ready(options);
  ASSERT_TRUE(service);
  const auto request = http_post(service->port(), "/api/v1/service/shutdown", service->token(),
                                 shutdown_body(*service, "cafe01"));
  ASSERT_TRUE(request.ok());
  ASSERT_LT(request->status, 300);

  const auto phases = phases_until_not(*service, "stopping");
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.back(), "needs_attention");
  const auto status = status_of(*service);
  const auto& shutdown = status["shutdown"];
  ASSERT_TRUE(shutdown.is_object());
  EXPECT_EQ(shutdown["command_id"], "cafe01");
  ASSERT_TRUE(shutdown["projects"].is_array());
  int unconfirmed = 0;
  int confirmed_paused = 0;
  for (const auto& record : shutdown["projects"]) {
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record["project_id"], service->project());
    EXPECT_TRUE(record.contains("conversation_id"));
    EXPECT_TRUE(record.contains("error_code"));
    const bool confirmed = record["closure"] == "confirmed" && record["paused"] == true;
    (confirmed ? confirmed_paused : unconfirmed)++;
  }
  EXPECT_GE(unconfirmed, 1);
  EXPECT_GE(confirmed_paused, 1);

  // The desktop does not finish here; unacknowledged, a finish is refused.
  const auto finish = http_post(service->port(), "/api/v1/service/shutdown/cafe01/finish",
                                service->token(), finish_body(*service, false));
  ASSERT_TRUE(finish.ok());
  EXPECT_EQ(finish->status, 409);

  // Closing standard input still ends the service cleanly from needs_attention. The journal shows
  // no accepted finish.
  service->close_stdin();
  const auto exit = service->wait_exit(10s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->clean());
  const auto events = service->journal_events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "finish_accepted"), 0);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "listener_closed");
}

TEST(ServiceLifecycle, WrongCommandLinesAreRefusedAndWriteNothing) {
  // A fresh root, separate from any service, so only_logs_in sees only what the refused runs
  // wrote.
  auto root = stand_in::Root::create();
  ASSERT_TRUE(root.ok());
  const fs::path base = (*root)->path();
  const fs::path ready = base / "state" / "web-ready-desktop-0123456789abcdef0123456789abcdef.json";
  // The positions that with and without use refer to this vector. Going by the case labels, 1 is
  // the workspace, 5 the project id, 7 the web directory, 9 the port and 12 --parent-stdin.
  const auto good = stand_in::standard_arguments(base, "demo", ready);
  // Returns a copy of the good arguments with one position replaced.
  auto with = [&](std::size_t index, std::string value) {
    auto args = good;
    args[index] = std::move(value);
    return args;
  };
  // Returns a copy of the good arguments with one position removed, which shifts the later
  // positions down by one.
  auto without = [&](std::size_t index) {
    auto args = good;
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(index));
    return args;
  };
  // Returns a copy of the good arguments with one extra argument appended.
  auto plus = [&](std::string extra) {
    auto args = good;
    args.push_back(std::move(extra));
    return args;
  };
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
  };
  // Every case must end with exit code 2, write something to standard error, and leave nothing but
  // logs. The misspelt and badly valued options are refused here by the test variant, while the
  // installed service ran with them unchanged.
  const std::vector<Case> cases{
      {"no arguments", {}, {}},
      {"--help", {"--help"}, {}},
      {"--version with more", {"--version", "--smoke"}, {}},
      {"no --parent-stdin", without(12), {}},
      {"a fixed port", with(9, "8080"), {}},
      {"a bad project id", with(5, "../demo"), {}},
      {"an extra flag", plus("--smoke"), {}},
      {"a misspelt test option", good, {{"KESTRUNE_WEB_TEST_NO_REDY", "1"}}},
      {"a test option with a bad value", good, {{"KESTRUNE_WEB_TEST_READY_DELAY_MS", "soon"}}},
      {"a missing workspace", with(1, (base / "nowhere").string()), {}},
      {"a missing web directory", with(7, (base / "no-web").string()), {}},
      {"a workspace that is not UTF-8", with(1, (base / "w\xFF").string()), {}},
  };
  for (const auto& c : cases) {
    Options options;
    options.root = base;
    options.arguments = c.args;
    options.env = c.env;
    // These runs use start instead of start_ready, because none of them is expected ever to become
    // ready.
    auto started = StandIn::start(options);
    ASSERT_TRUE(started.ok()) << c.what;
    auto& service = **started;
    const auto status = service.wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << c.what;
    EXPECT_TRUE(status->exited) << c.what;
    EXPECT_EQ(status->code, 2) << c.what;  // a usage error, as documented
    EXPECT_FALSE(service.captured_stderr().empty()) << c.what;
    EXPECT_TRUE(only_logs_in(base)) << c.what;
  }

  // --version on its own is the one short command line that is accepted. It gives a clean exit,
  // this exact line on standard output, and no files written.
  Options version;
  version.root = base;
  version.arguments = std::vector<std::string>{"--version"};
  auto started = StandIn::start(version);
  ASSERT_TRUE(started.ok());
  const auto status = (*started)->wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->clean());
  EXPECT_EQ((*started)->captured_stdout(), "kestrune-web 0.2.12\n");
  EXPECT_TRUE(only_logs_in(base));
}

// The companion succeeds only with --version, printing a line that begins with its name. Running
// it with no arguments or with --serve must fail and write to standard error.
TEST(ServiceLifecycle, TheCompanionOnlyAnswersVersion) {
  auto root = stand_in::Root::create();
  ASSERT_TRUE(root.ok());
  struct Case {
    std::vector<std::string> args;
    bool clean;
  };
  for (const auto& c : std::vector<Case>{{{"--version"}, true}, {{}, false}, {{"--serve"}, false}}) {
    Options options;
    options.root = (*root)->path();
    options.executable = fs::path(KESTRUNE_APP_DIR) / "kestrune-bridge";
    options.arguments = c.args;
    auto started = StandIn::start(options);
    ASSERT_TRUE(started.ok());
    const auto status = (*started)->wait_exit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->clean(), c.clean);
    if (c.clean) {
      // rfind with a start position of 0 can only match at the front, so comparing the result with
      // 0 tests for a prefix.
      EXPECT_EQ((*started)->captured_stdout().rfind("kestrune-bridge ", 0), 0u);
    } else {
      EXPECT_FALSE((*started)->captured_stderr().empty());
    }
  }
}

TEST(ServiceLifecycle, TheTokenAppearsInNoOutput) {
  auto service = start_ready();
  ASSERT_TRUE(service);
  // Exercise the paths that could log: refusals, an upload, a hand-off.
  (void)http_get(service->port(), "/api/v1/service", std::string("0000"));
  (void)http_get(service->port(), "/missing", std::nullopt);
  (void)http_post(service->port(), "/api/v1/projects/" + service->project() + "/attachments?name=a.txt",
                  service->token(), "data", "application/octet-stream");
  (void)http_post(service->port(), "/api/v1/service/shutdown", service->token(),
                  shutdown_body(*service, "beef"));
  (void)phases_until_not(*service, "stopping");
  (void)http_post(service->port(), "/api/v1/service/shutdown/beef/finish", service->token(),
                  finish_body(*service, false));
  // Standard input stays open, so this exit depends on the finish having ended the hand-off.
  const auto status = service->wait_exit(10s);
  ASSERT_TRUE(status.has_value());

  const std::string& token = service->token();
  // Standard output, standard error and the journal file are each searched for the exact token
  // string.
  EXPECT_EQ(service->captured_stdout().find(token), std::string::npos);
  EXPECT_EQ(service->captured_stderr().find(token), std::string::npos);
  EXPECT_EQ(read_text(service->journal_file()).find(token), std::string::npos);
}

TEST(ServiceLifecycle, ReadinessFaults) {
  {
    Options options;
    // The option keeps the process alive but never ready, so the 1.5 s wait fails while the
    // process is still running.
    options.env = {{"KESTRUNE_WEB_TEST_NO_READY", "1"}};
    auto started = StandIn::start(options);
    ASSERT_TRUE(started.ok());
    auto& service = **started;
    EXPECT_FALSE(service.wait_ready(1500ms).ok());
    EXPECT_FALSE(service.exit_status().has_value());  // still running, just never ready
    EXPECT_FALSE(fs::exists(service.ready_file()));
    EXPECT_FALSE(fs::exists(service.anchor_file()));
    service.close_stdin();
    const auto status = service.wait_exit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->clean());
  }
  {
    Options options;
    // Exits with code 3 before becoming ready. No ready file or anchor file may be left behind.
    options.env = {{"KESTRUNE_WEB_TEST_EXIT_BEFORE_READY", "3"}};
    auto started = StandIn::start(options);
    ASSERT_TRUE(started.ok());
    auto& service = **started;
    const auto status = service.wait_exit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 3);
    EXPECT_FALSE(fs::exists(service.ready_file()));
    EXPECT_FALSE(fs::exists(service.anchor_file()));
  }
  {
    Options options;
    // A 300 ms delay before readiness must still fall within what start_ready waits for.
    options.env = {{"KESTRUNE_WEB_TEST_READY_DELAY_MS", "300"}};
    auto service = start_ready(options);
    ASSERT_TRUE(service);
    EXPECT_EQ(status_of(*service)["phase"], "running");
  }
  {
    Options options;
    // The run is ended by SIGKILL 100 ms after becoming ready. Because the signal ends it, exited
    // is false and signal carries the number.
    options.env = {{"KESTRUNE_WEB_TEST_CRASH_AFTER_READY_MS", "100"}};
    auto service = start_ready(options);
    ASSERT_TRUE(service);
    const auto status = service->wait_exit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->exited);
    EXPECT_EQ(status->signal, SIGKILL);
    // A crash cleans nothing up.
    EXPECT_TRUE(fs::exists(service->ready_file()));
    EXPECT_TRUE(fs::exists(service->anchor_file()));
  }
}

TEST(ServiceLifecycle, IgnoringStandardInputsEndKeepsItRunning) {
  Options options;
  // With this option the end of standard input is ignored. The service must still be running after
  // 500 ms, and SIGTERM then ends it cleanly.
  options.env = {{"KESTRUNE_WEB_TEST_IGNORE_STDIN_EOF", "1"}};
  auto service = start_ready(options);
  ASSERT_TRUE(service);
  service->close_stdin();
  EXPECT_FALSE(service->wait_exit(500ms).has_value());
  EXPECT_EQ(status_of(*service)["phase"], "running");
  // A termination signal still ends it cleanly.
  ::kill(service->pid(), SIGTERM);
  const auto status = service->wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->clean());
  EXPECT_FALSE(fs::exists(service->ready_file()));
}

// An end as any other, with the chosen exit code.
TEST(ServiceLifecycle, ARegularEndCanCarryAnotherExitCode) {
  // The end follows the normal path, with listener_closed last and both files removed. The only
  // difference is that the exit code is 7.
  Options options;
  options.env = {{"KESTRUNE_WEB_TEST_END_EXIT_CODE", "7"}};
  auto service = start_ready(options);
  ASSERT_TRUE(service);
  service->close_stdin();
  const auto status = service->wait_exit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 7);
  EXPECT_EQ(service->journal_events().back(), "listener_closed");
  EXPECT_FALSE(fs::exists(service->ready_file()));
  EXPECT_FALSE(fs::exists(service->anchor_file()));
}

// Each case starts a fresh service with its own environment, requests one target with the token,
// and hands the response to its check.
TEST(ServiceLifecycle, AnswerFaults) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> env;
    std::string target;
    std::function<void(const stand_in::HttpResponse&, const StandIn&)> check;
  };
  const std::vector<Case> cases{
      {"status identity overrides",
       {{"KESTRUNE_WEB_TEST_STATUS_SERVICE_ID", "svc-x"},
        {"KESTRUNE_WEB_TEST_STATUS_PROJECT_ID", "other"},
        {"KESTRUNE_WEB_TEST_STATUS_WORKSPACE", "/elsewhere"},
        {"KESTRUNE_WEB_TEST_PHASE", "exiting"},
        {"KESTRUNE_WEB_TEST_VERSION", "9.0.0"}},
       "/api/v1/service",
       [](const stand_in::HttpResponse& r, const StandIn&) {
         // Every identity field and the phase in the status reflect the overrides exactly.
         const auto body = nlohmann::json::parse(r.body);
         EXPECT_EQ(body["service_id"], "svc-x");
         EXPECT_EQ(body["project_id"], "other");
         EXPECT_EQ(body["workspace"], "/elsewhere");
         EXPECT_EQ(body["phase"], "exiting");
         EXPECT_EQ(body["version"], "9.0.0");
       }},
      {"status padding",
       {{"KESTRUNE_WEB_TEST_STATUS_PAD_BYTES", "70000"}},
       "/api/v1/service",
       [](const stand_in::HttpResponse& r, const StandIn&) {
         // The padding field alone is exactly 70000 characters, so the whole body, with its other
         // fields, must be longer than that.
         EXPECT_GT(r.body.size(), 70000u);
         EXPECT_EQ(nlohmann::json::parse(r.body)["padding"].get<std::string>().size(), 70000u);
       }},
      {"status redirect",
       {{"KESTRUNE_WEB_TEST_STATUS_REDIRECT", "http://127.0.0.1:9/elsewhere"}},
       "/api/v1/service",
       [](const stand_in::HttpResponse& r, const StandIn&) {
         // The client returns the 302 itself, with the Location header exactly as configured,
         // instead of following it.
         EXPECT_EQ(r.status, 302);
         EXPECT_EQ(r.header("location"), "http://127.0.0.1:9/elsewhere");
       }},
      {"status delay",
       {{"KESTRUNE_WEB_TEST_STATUS_DELAY_MS", "200"}},
       "/api/v1/service",
       [](const stand_in::HttpResponse& r, const StandIn&) { EXPECT_EQ(r.status, 200); }},
      {"build 404",
       {{"KESTRUNE_WEB_TEST_BUILD_404", "1"}},
       "/api/v1/service/build",
       [](const stand_in::HttpResponse& r, const StandIn&) { EXPECT_EQ(r.status, 404); }},
      {"status body",
       {{"KESTRUNE_WEB_TEST_STATUS_JSON", "{}"}},
       "/api/v1/service",
       [](const stand_in::HttpResponse& r, const StandIn&) {
         EXPECT_EQ(r.status, 200);
         // The configured body replaces the status body verbatim, even though it lacks every usual
         // field.
         EXPECT_EQ(r.body, "{}");
       }},
      {"build 500",
       {{"KESTRUNE_WEB_TEST_BUILD_STATUS", "500"}},
       "/api/v1/service/build",
       [](const stand_in::HttpResponse& r, const StandIn&) {
         EXPECT_EQ(r.status, 500);
         // The error body must not contain the svc- prefix that the service ids in this file
         // carry.
         EXPECT_EQ(r.body.find("svc-"), std::string::npos);
       }},
      {"build body",
       {{"KESTRUNE_WEB_TEST_BUILD_JSON", R"({"service_id":"svc-y","schema_version":2})"}},
       "/api/v1/service/build",
       [](const stand_in::HttpResponse& r, const StandIn&) {
         EXPECT_EQ(r.status, 200);
         // The configured build body is returned byte for byte.
         EXPECT_EQ(r.body, R"({"service_id":"svc-y","schema_version":2})");
       }},
      {"index content type",
       {{"KESTRUNE_WEB_TEST_INDEX_CONTENT_TYPE", "application/xhtml+xml"}},
       "/",
       [](const stand_in::HttpResponse& r, const StandIn&) {
         EXPECT_EQ(r.status, 200);
         // Only the content type changes. The body is still the default index page.
         EXPECT_EQ(r.header("content-type"), "application/xhtml+xml");
         EXPECT_EQ(r.body, stand_in::kDefaultIndexHtml);
       }},
      {"static validators",
       {{"KESTRUNE_WEB_TEST_STATIC_VALIDATORS", "1"}},
       "/",
       [](const stand_in::HttpResponse& r, const StandIn&) {
         EXPECT_EQ(r.status, 200);
         // A fixed-length HTTP date is 29 characters and ends in "GMT" at offset 26.
         EXPECT_EQ(r.header("last-modified").size(), 29u) << r.header("last-modified");
         EXPECT_EQ(r.header("last-modified").substr(26), "GMT");
         // The etag must begin with a double quote, which means the quoted form is used.
         EXPECT_EQ(r.header("etag").rfind('"', 0), 0u) << r.header("etag");
         EXPECT_EQ(r.body, stand_in::kDefaultIndexHtml);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Options options;
    options.env = c.env;
    auto service = start_ready(options);
    ASSERT_TRUE(service);
    const auto response = http_get(service->port(), c.target, service->token());
    ASSERT_TRUE(response.ok()) << response.error();
    c.check(*response, *service);
  }
}
