// Drag and drop of files and folders: the hover events, what a drop of real
// files and folders yields, uploads stored by the real stand-in service, the
// guard that silences a batch when the page, the service or the program goes
// away, the limit of two batches at once, and the page's drop context.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connection/service_client.hpp"
#include "drop_test_support.hpp"
#include "ipc/desktop_commands.hpp"
#include "shell_state/shell_state.hpp"
#include "webview_policy/webview_policy.hpp"

namespace {

using namespace drop_test;
using namespace kestrune;
using Kind = platform::window_event::DragDrop::Kind;

// Builds the `desktop:drop-files` event the tests expect. All three arrays are always present,
// even when empty, and each error becomes a `name`/`message` object in the given order, so a
// comparison checks the order of errors too.
Json files_event(std::vector<std::string> workspace_files, std::vector<std::string> uploaded,
                 std::vector<std::pair<std::string, std::string_view>> errors) {
  Json payload = Json::object();
  payload["workspaceFiles"] = Json::array();
  for (auto& path : workspace_files) payload["workspaceFiles"].push_back(path);
  payload["uploaded"] = Json::array();
  for (auto& path : uploaded) payload["uploaded"].push_back(path);
  payload["errors"] = Json::array();
  for (auto& [name, message] : errors) {
    Json error = Json::object();
    error["name"] = name;
    error["message"] = std::string(message);
    payload["errors"].push_back(error);
  }
  return Json{{"event", "desktop:drop-files"}, {"payload", payload}};
}

// Builds an expected `desktop:drop-hover` event. `kind` and `count` are set only when given, so
// `hover(false)` is exactly `{"active":false}`, the form a hover end takes.
Json hover(bool active, std::optional<std::string> kind = {}, std::optional<int> count = {}) {
  Json payload = Json::object();
  payload["active"] = active;
  if (kind) payload["kind"] = *kind;
  if (count) payload["count"] = *count;
  return Json{{"event", "desktop:drop-hover"}, {"payload", payload}};
}

// A directory whose canonical path is longer than the system takes (PATH_MAX,
// 4096 bytes), reached from `from` through two short links, with "deep.txt"
// in it. Every part of the way is real, so metadata can be read through the
// links, but no canonical path can be made. Gives the short path of the
// directory; the tree is made level by level, as no single path reaches it.
fs::path directory_beyond_path_max(const fs::path& from) {
  // 24 levels of 200-byte names plus a slash each come to 4824 bytes below `from`, past the
  // 4096-byte limit, while each link target stays below it.
  const std::string name(200, 'd');
  constexpr int kLevels = 24;  // 24 × 201 bytes below `from`
  std::string first_link, second_link;
  // Each level is made and opened relative to the descriptor of the level above, so no call ever
  // needs a path longer than one name.
  int dir = ::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(dir, 0);
  // The loop also stops if a level could not be opened (`next` is -1), so it never calls `mkdirat`
  // on a closed descriptor.
  for (int level = 0; level < kLevels && dir >= 0; ++level) {
    EXPECT_EQ(::mkdirat(dir, name.c_str(), 0755), 0);
    const int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    dir = next;
    // Levels 0 to 11 make up the first link's target (12 names, 2411 bytes), and levels 12 to 22
    // make up the second's. Level 23 is left out of both and is the name the function returns.
    if (level < 12) {
      first_link += (first_link.empty() ? "" : "/") + name;
    } else if (level < kLevels - 1) {
      second_link += (second_link.empty() ? "" : "/") + name;
    }
  }
  // The file is written only when the deepest level was opened; that descriptor is closed here.
  if (dir >= 0) {
    const int file = ::openat(dir, "deep.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    EXPECT_GE(file, 0);
    EXPECT_EQ(::write(file, "deep", 4), 4);
    ::close(file);
    ::close(dir);
  }
  // Both targets are relative. `long-a` resolves to level 11, so `long-b` is made inside level 11
  // and reaches level 22 from there.
  fs::create_symlink(first_link, from / "long-a");
  fs::create_symlink(second_link, from / "long-a" / "long-b");
  return from / "long-a" / "long-b" / name;
}

using DragDropTest = DropFixture;

// Each case sends one drag event and checks what, if anything, the page hears before the next case
// is sent.
TEST_F(DragDropTest, HoverTellsKindAndCountAndEndsOnLeaveAndDrop) {
  fs::create_directories(outside() / "folder");
  fs::create_symlink(outside() / "folder", outside() / "folder-link");
  write_file(outside() / "one.txt", "1");
  std::vector<fs::path> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back(outside() / ("f" + std::to_string(i)));

  // A case pairs one event kind and its paths with the exact events the page must receive, and
  // `what` labels a failure.
  struct Case {
    const char* what;
    Kind kind;
    std::vector<fs::path> paths;
    std::vector<Json> expected;
  } cases[] = {
      {"twelve files", Kind::Enter, twelve, {hover(true, "files", 8)}},
      {"one folder", Kind::Enter, {outside() / "folder"}, {hover(true, "folder", 1)}},
      {"a link to a folder", Kind::Enter, {outside() / "folder-link"}, {hover(true, "files", 1)}},
      {"one file", Kind::Enter, {outside() / "one.txt"}, {hover(true, "files", 1)}},
      {"a path that does not exist", Kind::Enter, {outside() / "gone"}, {hover(true, "files", 1)}},
      {"a folder with a file", Kind::Enter, {outside() / "folder", outside() / "one.txt"},
       {hover(true, "files", 2)}},
      {"nothing entering", Kind::Enter, {}, {}},
      {"moving over", Kind::Over, {}, {}},
      {"leaving", Kind::Leave, {}, {hover(false)}},
      {"a drop of nothing", Kind::Drop, {}, {hover(false)}},
  };
  // `log.take()` empties the log, so each case sees only its own events. `settled()` is checked
  // first so no late event leaks into the next case.
  for (auto& c : cases) {
    send(c.kind, c.paths);
    EXPECT_TRUE(settled());
    EXPECT_EQ(log.take(), c.expected) << c.what;
  }
  // The hover always ends before anything the drop itself sends.
  accept_files();
  // A lone folder yields exactly a hover end and then the folder event, in that order.
  auto events = drop({outside() / "folder"});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], hover(false));
  EXPECT_EQ(events[1]["event"], "desktop:drop-folder");
}

// What one drop yields, for a table of real files and folders. Each case
// uses names of its own, so the service never has to rename an upload.
TEST_F(DragDropTest, DropOutcomes) {
  // The table below covers each refusal the drop reports: links, FIFOs, mixed folders, size,
  // emptiness, missing files, unresolvable paths, the eight-item limit and the absence of a
  // context.
  const fs::path out = outside();
  const fs::path ws = workspace();
  const auto stored = [&](const std::string& name) { return (attachments() / name).string(); };
  fs::create_directories(out / "real" / "project");
  // `via` is a link to `real`, so `via/project` has a canonical path different from the path
  // dropped.
  fs::create_symlink(out / "real", out / "via");
  fs::create_directories(out / "plain-folder");
  write_file(out / "target.txt", "t");
  fs::create_symlink(out / "target.txt", out / "link.txt");
  fs::create_symlink(out / "real", out / "folder-link");
  ASSERT_EQ(::mkfifo((out / "pipe").c_str(), 0600), 0);
  write_file(out / "with-folder.txt", "beside a folder");
  write_file(out / "with-link.txt", "beside a link");
  // 26214400 is 25 × 1024 × 1024, exactly 25 MiB; `over.bin` is one byte more.
  sparse_file(out / "exact.bin", 26214400);
  sparse_file(out / "over.bin", 26214401);
  sparse_file(ws / "big.bin", 26214401);
  write_file(ws / "dir" / "sub" / "file.txt", "deep");
  write_file(ws / "empty-in.txt", "");
  write_file(out / "empty-out.txt", "");
  std::vector<fs::path> eleven;
  for (int i = 0; i < 11; ++i) {
    eleven.push_back(ws / ("w" + std::to_string(i) + ".txt"));
    write_file(eleven.back(), "w");
  }
  // Nine files are one past the limit of eight, so the "too many" message reports one ignored.
  std::vector<fs::path> nine(eleven.begin(), eleven.begin() + 9);
  // `workspace-link` lets a case give the workspace by a linked path, so files under it must be
  // matched after resolving the link.
  fs::create_symlink(ws, out / "workspace-link");
  write_file(ws / "through-link.txt", "x");
  // `\xff` is not valid UTF-8, so the name reported for this folder has the replacement character
  // in its place.
  fs::create_directories(out / "bad\xff-folder");
  const fs::path too_deep = directory_beyond_path_max(out);

  // `None` stores no context, `Files` a context that takes attachments, `NoAttach` one that does
  // not, and `WorkspaceLink` one whose workspace path is the link made above.
  enum class Context { None, Files, NoAttach, WorkspaceLink };
  struct Case {
    const char* what;
    Context context;
    std::vector<fs::path> paths;
    Json expected;
  } cases[] = {
      {"one folder, reached through a link, is offered by its canonical path", Context::None,
       {out / "via" / "project"},
       Json{{"event", "desktop:drop-folder"},
            {"payload", {{"path", (out / "real" / "project").string()}}}}},
      {"one link to a file", Context::Files, {out / "link.txt"},
       files_event({}, {}, {{"link.txt", kDropSymlink}})},
      {"one link to a folder", Context::Files, {out / "folder-link"},
       files_event({}, {}, {{"folder-link", kDropSymlink}})},
      {"a FIFO", Context::Files, {out / "pipe"}, files_event({}, {}, {{"pipe", kDropNotRegular}})},
      {"a folder with a file", Context::Files, {out / "plain-folder", out / "with-folder.txt"},
       files_event({}, {stored("with-folder.txt")}, {{"plain-folder", kDropMixedFolder}})},
      {"a link with a file", Context::Files, {out / "link.txt", out / "with-link.txt"},
       files_event({}, {stored("with-link.txt")}, {{"link.txt", kDropSymlink}})},
      {"25 MiB passes, one byte more does not", Context::Files, {out / "exact.bin", out / "over.bin"},
       files_event({}, {stored("exact.bin")}, {{"over.bin", kDropTooLarge}})},
      {"too large inside the workspace too", Context::Files, {ws / "big.bin"},
       files_event({}, {}, {{"big.bin", kDropTooLarge}})},
      {"workspace files by relative path, empty ones too; an empty outside file is refused",
       Context::Files, {ws / "dir" / "sub" / "file.txt", ws / "empty-in.txt", out / "empty-out.txt"},
       files_event({"dir/sub/file.txt", "empty-in.txt"}, {}, {{"empty-out.txt", kDropEmpty}})},
      {"a workspace given through a link", Context::WorkspaceLink, {ws / "through-link.txt"},
       files_event({"through-link.txt"}, {}, {})},
      {"a file that is gone", Context::Files, {out / "gone.txt"},
       files_event({}, {}, {{"gone.txt", kDropNoMetadata}})},
      {"one folder whose path is no UTF-8 text", Context::None, {out / "bad\xff-folder"},
       files_event({}, {}, {{"bad\xEF\xBF\xBD-folder", kDropFolderUnresolved}})},
      {"one folder without a canonical path", Context::None, {too_deep},
       files_event({}, {}, {{std::string(200, 'd'), kDropFolderUnresolved}})},
      {"a file without a canonical path, then one with", Context::Files,
       {too_deep / "deep.txt", ws / "through-link.txt"},
       files_event({"through-link.txt"}, {}, {{"deep.txt", kDropFileUnresolved}})},
      {"eleven files: only eight are examined", Context::Files, eleven,
       files_event({"w0.txt", "w1.txt", "w2.txt", "w3.txt", "w4.txt", "w5.txt", "w6.txt", "w7.txt"},
                   {}, {{"", "一次最多拖入 8 个文件，已忽略其余 3 个。"}})},
      {"no context", Context::None, {out / "with-folder.txt", out / "pipe"},
       files_event({}, {}, {{"", kDropNoContext}})},
      {"a context without attachments", Context::NoAttach, {out / "with-folder.txt"},
       files_event({}, {}, {{"", kDropNoContext}})},
      {"no context and too many", Context::None, nine,
       files_event({}, {}, {{"", "一次最多拖入 8 个文件，已忽略其余 1 个。"}, {"", kDropNoContext}})},
      {"one folder without a context that takes files", Context::NoAttach, {out / "plain-folder"},
       Json{{"event", "desktop:drop-folder"}, {"payload", {{"path", (out / "plain-folder").string()}}}}},
  };
  // The context is set afresh for each case, so no case depends on the one before it.
  for (auto& c : cases) {
    switch (c.context) {
      case Context::None:
        store_drop_context(*state, std::nullopt);
        break;
      case Context::Files:
        accept_files();
        break;
      case Context::NoAttach:
        accept_files("demo-project", std::nullopt, false);
        break;
      case Context::WorkspaceLink:
        accept_files("demo-project", (out / "workspace-link").string());
        break;
    }
    // Every case yields exactly a hover end and then one result event, whatever the outcome.
    const auto events = drop(c.paths);
    ASSERT_EQ(events.size(), 2u) << c.what;
    EXPECT_EQ(events[0], hover(false)) << c.what;
    EXPECT_EQ(events[1], c.expected) << c.what;
  }
  // Only what was reported as uploaded reached the service.
  std::vector<std::string> names;
  // Only the three files reported as uploaded may be in the attachments directory. Refused files
  // (too large, empty, links) and workspace files must not be there.
  for (const auto& entry : fs::directory_iterator(attachments())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"exact.bin", "with-folder.txt", "with-link.txt"}));
  // The file at exactly the limit is stored whole, not cut.
  EXPECT_EQ(fs::file_size(attachments() / "exact.bin"), 26214400u);
}

TEST_F(DragDropTest, UploadsAreStoredByTheServiceUnderTheirNames) {
  // The names hold a space, a plus sign, an accented letter and CJK characters. The binary content
  // is built with an explicit length of 10, so its leading NUL and the `\xff` byte are kept.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a b+c é.txt", "first file\n"},
      {"报告.md", "# 标题\n"},
      {"data.bin", std::string("\0\x01\xff binary", 10)},
  };
  std::vector<fs::path> paths;
  for (const auto& [name, bytes] : files) {
    paths.push_back(outside() / name);
    write_file(paths.back(), bytes);
  }
  accept_files();
  const auto events = drop(paths);
  ASSERT_EQ(events.size(), 2u);
  // `events[0]` is the hover end, and the result is the second event.
  const Json& payload = events[1]["payload"];
  EXPECT_EQ(payload["workspaceFiles"], Json::array());
  EXPECT_EQ(payload["errors"], Json::array());
  // Uploads are reported in the order the files were dropped, which the index loop below depends
  // on.
  ASSERT_EQ(payload["uploaded"].size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path path = payload["uploaded"][i].get<std::string>();
    EXPECT_EQ(path, attachments() / files[i].first);
    // The stored bytes must match the originals exactly, including the NUL.
    EXPECT_EQ(read_file(path), files[i].second) << path;
  }
}

// Each refused id is tried with a workspace file and an outside file dropped together. The
// workspace file is still reported by its relative path, and only the outside file gets the
// not-ready error.
TEST_F(DragDropTest, OutsideFilesNeedAValidProjectIdWhileWorkspaceFilesDoNot) {
  write_file(workspace() / "in.txt", "inside");
  // The ids are too long (129), begin with a dash, hold a dot, are empty, hold a space, or are
  // absent.
  const std::optional<std::string> ids[] = {std::string(129, 'a'), "-abc", "a.b", "", "p q",
                                            std::nullopt};
  int n = 0;
  for (const auto& id : ids) {
    // A fresh file name per id keeps each case apart.
    const std::string name = "out-" + std::to_string(n++) + ".txt";
    write_file(outside() / name, "outside");
    accept_files(id);
    EXPECT_EQ(drop({workspace() / "in.txt", outside() / name}),
              (std::vector<Json>{hover(false), files_event({"in.txt"}, {}, {{name, kDropNotReady}})}))
        << id.value_or("(none)");
  }
  // 128 characters are a valid id (the service takes no more than it is sent).
  const std::string longest(128, 'b');
  // A project id of 128 characters is accepted, so the upload goes through with no error.
  write_file(outside() / "fine.txt", "fine");
  accept_files(longest);
  const auto events = drop({outside() / "fine.txt"});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["payload"]["errors"], Json::array()) << events[1].dump();
}

// An upload the service refuses (it takes no control characters in a name)
// reaches the page with the client's text; the batch goes on with the next file.
TEST_F(DragDropTest, ServiceRefusalIsReportedPerFile) {
  // `\x01` is a control character, so the service refuses this name while `good.txt` after it is
  // still stored.
  write_file(outside() / "bad\x01name.txt", "refused");
  write_file(outside() / "good.txt", "taken");
  accept_files();
  EXPECT_EQ(drop({outside() / "bad\x01name.txt", outside() / "good.txt"}),
            (std::vector<Json>{hover(false),
                               files_event({}, {(attachments() / "good.txt").string()},
                                           {{"bad\x01name.txt", kUploadFailed}})}));
}

// In each case a whole drag sequence gets no event at all, not even a hover end, and no batch
// starts (`in_flight` stays 0).
TEST_F(DragDropTest, EventsAreIgnoredWholeWhenThePageOrServiceIsNotThere) {
  write_file(outside() / "x.txt", "x");
  accept_files();
  // Swapping in a window labelled `other` makes the events come from a window other than main.
  auto other = std::make_shared<FakeWindow>("other");
  struct Case {
    const char* what;
    std::function<void()> apply;
    std::function<void()> undo;
  } cases[] = {
      {"no service connected", [&] { disconnect(); }, [&] { connect(); }},
      {"the program is exiting", [&] { state->exiting->store(true); },
       [&] { state->exiting->store(false); }},
      {"a window other than main", [&] { std::swap(window, other); },
       [&] { std::swap(window, other); }},
      {"another page in the window", [&] { window->set_url("http://127.0.0.1:9/"); },
       [&] { window->set_url(kAppPage); }},
      {"an address that cannot be read", [&] { window->set_url(std::nullopt); },
       [&] { window->set_url(kAppPage); }},
  };
  // Each case is undone before the next, so every case fails for its own reason only.
  for (auto& c : cases) {
    c.apply();
    send(Kind::Enter, {outside() / "x.txt"});
    send(Kind::Over);
    send(Kind::Leave);
    send(Kind::Drop, {outside() / "x.txt"});
    EXPECT_EQ(state->in_flight->load(), 0u) << c.what;
    EXPECT_TRUE(settled());
    EXPECT_EQ(log.take(), std::vector<Json>{}) << c.what;
    c.undo();
  }
  // A connection cell left poisoned by a failed holder counts as no service.
  auto good_cell = state->connection;
  state->connection = std::make_shared<ConnectionCell>();
  state->connection->value = connection;
  state->connection->mutex.poison();
  send(Kind::Drop, {outside() / "x.txt"});
  EXPECT_TRUE(settled());
  EXPECT_EQ(log.take(), std::vector<Json>{});
  state->connection = good_cell;
  // The file would be in the attachments directory had any of the guarded drops gone through.
  EXPECT_FALSE(fs::exists(attachments() / "x.txt")) << "nothing was uploaded";
}

// A batch stops before its next item once the page navigates, the service
// goes away or the program starts to quit, and the page hears nothing. The
// change is made while the batch checks the second file, once the first is
// stored: an upload under way is never cut, what follows is.
TEST_F(DragDropTest, ABatchStopsSilentlyWhenThePageTheServiceOrTheProgramGoes) {
  // Each case drops three files and makes its change while the batch reads the page's address once
  // the first file is stored.
  accept_files();
  struct Case {
    const char* what;
    std::function<void()> apply;
    std::function<void()> undo;
  } cases[] = {
      {"navigation", [&] { state->page_generation->fetch_add(1); }, [] {}},
      {"disconnect", [&] { disconnect(); }, [&] { connect(); }},
      {"exiting", [&] { state->exiting->store(true); }, [&] { state->exiting->store(false); }},
  };
  for (auto& c : cases) {
    // The stem is made from the case's name, so every case uploads files the others never touch.
    const std::string stem = std::string("mid-") + c.what + "-";
    std::vector<fs::path> paths;
    for (int i = 0; i < 3; ++i) {
      paths.push_back(outside() / (stem + std::to_string(i) + ".txt"));
      write_file(paths.back(), "bytes " + std::to_string(i));
    }
    // `applied` makes the change happen only once per batch, on the first address read after
    // `first` exists, which keeps the page's and the service's state from flipping more than once.
    auto applied = std::make_shared<std::atomic<bool>>(false);
    const fs::path first = attachments() / paths[0].filename();
    window->on_url_read([&, applied, first] {
      if (!applied->load() && fs::exists(first)) {
        applied->store(true);
        c.apply();
      }
    });
    // Only the hover end reaches the page: a batch stopped this way sends no result event.
    EXPECT_EQ(drop(paths), std::vector<Json>{hover(false)}) << c.what;
    // Clearing the hook keeps it from firing during the next case or after `c` is gone.
    window->on_url_read({});
    EXPECT_TRUE(applied->load()) << c.what;
    // The first upload finished whole before the stop.
    EXPECT_EQ(read_file(first), "bytes 0") << c.what;
    // The third file was never stored.
    EXPECT_FALSE(fs::exists(attachments() / paths[2].filename())) << c.what;
    c.undo();
  }
  // The drop state works on afterwards, on the new page.
  write_file(outside() / "after.txt", "after");
  const auto events = drop({outside() / "after.txt"});
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["payload"]["uploaded"].size(), 1u) << events[1].dump();
}

// Four files are used: two to fill both slots, one to be refused while they run, and one to show a
// slot is free again afterwards.
TEST_F(DragDropTest, AThirdBatchIsRefusedWhileTwoRunAndAdmittedOnceOneEnds) {
  accept_files();
  for (const char* name : {"one.txt", "two.txt", "three.txt", "four.txt"}) {
    write_file(outside() / name, name);
  }
  // With the gate closed, a batch blocks at its first page check, so the two drops stay in flight.
  window->close_gate();
  send(Kind::Drop, {outside() / "one.txt"});
  send(Kind::Drop, {outside() / "two.txt"});
  // Both workers wait at their first check of the page.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The wait is polled with a deadline so a broken limit fails the test instead of hanging it.
  while (window->waiting() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(window->waiting(), 2);
  EXPECT_EQ(state->in_flight->load(), 2u);
  // Each drop still sends its hover end at once, before its batch does any work.
  EXPECT_EQ(log.take(), (std::vector<Json>{hover(false), hover(false)}));

  send(Kind::Drop, {outside() / "three.txt"});
  // The busy refusal comes right away, with an empty name, and the count of running batches is
  // left at 2.
  EXPECT_EQ(log.take(), (std::vector<Json>{hover(false), files_event({}, {}, {{"", kDropBusy}})}));
  EXPECT_EQ(state->in_flight->load(), 2u);

  window->open_gate();
  ASSERT_TRUE(settled());
  // The two batches may finish in either order, so the paths they upload are sorted before they
  // are compared.
  auto results = log.take();
  ASSERT_EQ(results.size(), 2u);
  std::vector<std::string> uploaded;
  for (const auto& event : results) {
    EXPECT_EQ(event["event"], "desktop:drop-files");
    for (const auto& path : event["payload"]["uploaded"]) uploaded.push_back(path);
  }
  std::sort(uploaded.begin(), uploaded.end());
  EXPECT_EQ(uploaded, (std::vector<std::string>{(attachments() / "one.txt").string(),
                                                (attachments() / "two.txt").string()}));
  // The refused batch uploaded nothing, even after slots became free.
  EXPECT_FALSE(fs::exists(attachments() / "three.txt"));

  EXPECT_EQ(drop({outside() / "four.txt"}),
            (std::vector<Json>{hover(false),
                               files_event({}, {(attachments() / "four.txt").string()}, {})}));
}

// The page's context is copied when the drop arrives: a later change, or a
// navigation that clears it, does not reach a batch already running.
TEST_F(DragDropTest, ABatchKeepsTheContextItWasDroppedWith) {
  write_file(outside() / "kept.txt", "kept");
  accept_files();
  window->close_gate();
  send(Kind::Drop, {outside() / "kept.txt"});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waiting until the worker is blocked makes sure the drop has already taken its context before
  // it is cleared below.
  while (window->waiting() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(window->waiting(), 1);
  store_drop_context(*state, std::nullopt);
  window->open_gate();
  ASSERT_TRUE(settled());
  // The upload still happens with the old context, although the stored one is now none.
  EXPECT_EQ(log.take(),
            (std::vector<Json>{hover(false),
                               files_event({}, {(attachments() / "kept.txt").string()}, {})}));
}

// The bytes of a file cannot be read: here because the process may open no
// more files, a limit that holds for root too. Nothing before the read needs a
// new descriptor (metadata, canonical path), so only the read fails. The batch
// runs on the test's own thread, and the limit is low only while it runs; the
// next file, a workspace file, needs no reading and is still reported.
TEST(DropUnreadable, AFileThatCannotBeReadIsReportedAndTheBatchGoesOn) {
  // A temporary root is made with `mkdtemp` and made canonical, so the workspace path matches the
  // canonical paths the batch compares against.
  std::string pattern = (fs::temp_directory_path() / "kestrune-drop-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = fs::canonical(pattern);
  write_file(root / "outside" / "a.txt", "outside");
  write_file(root / "workspace" / "in.txt", "inside");
  // Needs no service: nothing is uploaded.
  auto connection = std::make_shared<ConnectionCell>();
  // The address and token are placeholders; no request is ever made with them.
  connection->value = ServiceConnection{"http://127.0.0.1:9/#token=" + std::string(64, 'a'),
                                        std::string(64, 'a'), "svc-1"};
  EventLog log;
  const auto window = std::make_shared<FakeWindow>();
  // The batch is built by hand instead of through a drag event, so `process_dropped_paths` can run
  // on this thread while the descriptor limit is low.
  const DropBatch batch{DropWindow{window, log.emitter()},
                        {root / "outside" / "a.txt", root / "workspace" / "in.txt"},
                        0,
                        std::make_shared<std::atomic<std::uint64_t>>(0),
                        std::make_shared<std::atomic<bool>>(false),
                        connection,
                        std::make_shared<std::atomic<std::uint32_t>>(1),
                        DropContext{"demo-project", (root / "workspace").string(), true}};

  // Opening and closing a descriptor finds the lowest free number. With the soft limit set to that
  // number, every lower descriptor is in use and no new one can be opened.
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none_left = saved;
  none_left.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none_left), 0);
  process_dropped_paths(batch);
  // The limit is put back before any assertion, so gtest and the cleanup can open files again.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  // No hover end appears, since `process_dropped_paths` sends only the batch's result. The
  // workspace file is reported although the outside file could not be read.
  EXPECT_EQ(log.take(), std::vector<Json>{files_event({"in.txt"}, {}, {{"a.txt", kDropUnreadable}})});
  fs::remove_all(root);
}

// The page's texts, byte for byte as the user reads them.
TEST(DropTexts, AreTheUsersOwnWords) {
  // The argument is the number of items dropped, and the message counts those past eight: 9 gives
  // 1 ignored and 108 gives 100.
  const std::string one_ignored = too_many_paths_message(9);
  const std::string hundred_ignored = too_many_paths_message(108);
  const std::pair<std::string_view, std::string_view> texts[] = {
      {kDropBusy, "上一个拖放操作仍在处理中，请稍后再试。"},
      {kDropFolderUnresolved, "无法解析文件夹路径。"},
      {kDropSymlink, "不支持拖入符号链接。"},
      {kDropNoContext, "当前页面暂不支持直接拖入文件，请先进入项目对话。"},
      {kDropNoMetadata, "无法读取文件信息。"},
      {kDropMixedFolder, "同时拖入多项时仅支持文件；打开工作区请单独拖入一个文件夹。"},
      {kDropNotRegular, "仅支持常规文件。"},
      {kDropTooLarge, "文件超过 25 MiB 大小限制。"},
      {kDropFileUnresolved, "无法解析文件路径。"},
      {kDropEmpty, "不支持上传空文件。"},
      {kDropUnreadable, "无法读取文件内容。"},
      {kDropNotReady, "本地服务或当前 Project 尚未就绪，无法上传附件。"},
      {one_ignored, "一次最多拖入 8 个文件，已忽略其余 1 个。"},
      {hundred_ignored, "一次最多拖入 8 个文件，已忽略其余 100 个。"},
      {kDropHoverEvent, "desktop:drop-hover"},
      {kDropFilesEvent, "desktop:drop-files"},
      {kDropFolderEvent, "desktop:drop-folder"},
  };
  // A change to any of these constants makes this test fail.
  for (const auto& [text, expected] : texts) EXPECT_EQ(text, expected);
}

// The value is copied out while the guard is held, so the copy cannot be torn by a store running
// at the same time.
std::optional<DropContext> stored_context(DragDropState& state) {
  auto guard = state.context->mutex.lock();
  return state.context->value;
}

// The page sets the context through its command; a poisoned lock keeps what
// was there and reads as no context. (Every allowed navigation clears it:
// tests/main/web_view_hooks_test.cpp.)
TEST(DropContext, SetByThePageKeptUnderAPoisonedLock) {
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The drop state and the app state share the generation counter, as the shell wires them.
  auto drops = new_drag_drop_state(generation, std::make_shared<ConnectionCell>(),
                                   std::make_shared<std::atomic<bool>>(false));
  ShellAppHandles handles;
  handles.page_generation = generation;
  auto app_state =
      new_shell_app_state(std::move(handles), SavedAppearance{}, "/nonexistent", drops, false);
  auto window = std::make_shared<FakeWindow>();
  const CommandCaller caller{platform::App(), window, true};
  const DropContext context{"p1", "/w", true};
  // A context and then none are set through the command, and each time the stored value is read
  // back.
  ASSERT_TRUE(desktop_set_drop_context(caller, *app_state, context));
  EXPECT_EQ(stored_context(*drops), context);
  ASSERT_TRUE(desktop_set_drop_context(caller, *app_state, std::nullopt));
  EXPECT_EQ(stored_context(*drops), std::nullopt);

  // Smoke mode has no drop state: the command answers and keeps nothing.
  auto smoke_state = new_shell_app_state(ShellAppHandles{}, SavedAppearance{}, "/nonexistent",
                                         nullptr, true);
  // With a null drop state the command still reports success.
  EXPECT_TRUE(desktop_set_drop_context(caller, *smoke_state, context));

  store_drop_context(*drops, context);
  drops->context->mutex.poison();
  // This store, made while the lock is poisoned, is dropped, and the context from before the
  // poison stays in place.
  store_drop_context(*drops, DropContext{"p2", std::nullopt, false});
  EXPECT_EQ(drops->context->value, context);
}

TEST(DropContext, APoisonedContextReadsAsNone) {
  // Needs no service: the batch stops at the context before any upload.
  auto connection = std::make_shared<ConnectionCell>();
  connection->value = ServiceConnection{"http://127.0.0.1:9/#token=" + std::string(64, 'a'),
                                        std::string(64, 'a'), "svc-1"};
  // The drop state shares this connection cell, so only the poisoned context can stop the batch.
  auto drops = new_drag_drop_state(std::make_shared<std::atomic<std::uint64_t>>(0), connection,
                                   std::make_shared<std::atomic<bool>>(false));
  store_drop_context(*drops, DropContext{"p", std::nullopt, true});
  drops->context->mutex.poison();
  auto window = std::make_shared<FakeWindow>();
  EventLog log;
  on_drag_drop_event(*drops, DropWindow{window, log.emitter()},
                     platform::window_event::DragDrop{Kind::Drop, {"/nonexistent/a.txt"}, {}});
  // Waiting for two events covers the hover end and the no-context result. The loop after it waits
  // for `in_flight` to reach 0, so the worker has finished before the log is taken.
  ASSERT_TRUE(log.wait_for(2));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (drops->in_flight->load() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(log.take(), (std::vector<Json>{hover(false), files_event({}, {}, {{"", kDropNoContext}})}));
}

TEST(DroppedItemName, LastNormalComponentWithInvalidBytesReplaced) {
  // Trailing slashes and `.` are skipped, but a last `..` or a path with no normal component gives
  // an empty name. Each invalid byte, or each cut-short UTF-8 sequence, becomes one replacement
  // character.
  const std::pair<std::string, std::string> cases[] = {
      {"/tmp/a/report.pdf", "report.pdf"},
      {"/tmp/a/folder/", "folder"},
      {"/tmp/a/folder/.", "folder"},
      {"/tmp/a/..", ""},
      {"/", ""},
      {"", ""},
      {"/tmp/bad\xff\xfe.txt", "bad\xEF\xBF\xBD\xEF\xBF\xBD.txt"},
      {"/tmp/cut\xE6\x8A.txt", "cut\xEF\xBF\xBD.txt"},
      {"/tmp/报告.md", "报告.md"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(dropped_item_name(path), name) << path;
}

TEST(DropPayloads, KeysInOrderAndAbsentMembersLeftOut) {
  // A default hover payload drops `kind` and `count` and keeps only `active`.
  EXPECT_EQ(to_json(DropHoverPayload{}).dump(), R"({"active":false})");
  EXPECT_EQ(to_json(DropHoverPayload{true, DropKind::Files, 3}).dump(),
            R"({"active":true,"kind":"files","count":3})");
  // The payload is filled through its push helpers. The dumped text must keep the key order
  // `workspaceFiles`, `uploaded`, `errors`, with the empty array still present.
  DropFilesPayload files;
  push_uploaded_path(files, "/s/a.txt");
  push_drop_error(files, "b", kDropEmpty);
  EXPECT_EQ(to_json(files).dump(),
            R"({"workspaceFiles":[],"uploaded":["/s/a.txt"],"errors":[{"name":"b","message":"不支持上传空文件。"}]})");
  EXPECT_EQ(to_json(DropFolderPayload{"/w"}).dump(), R"({"path":"/w"})");
}

}  // namespace
