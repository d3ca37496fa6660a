// A real drag, end to end: a file dragged from another process's window over
// the program's main window (the program's own setup in a real application
// under a virtual display) reaches the page as "desktop:drop-hover", and
// dropped, as "desktop:drop-files" with the file's workspace-relative path.
//
// No service lies beside the test program, so the supervisor shows an error;
// the drop handling only needs a connection in its cell, which the test puts
// there with a stand-in's values (nothing is uploaded: the file lies in the
// page's workspace).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "drag_drop/drag_drop.hpp"
#include "program/program_harness.hpp"
#include "shell_state/shell_state.hpp"
// Last: X11's macros (None, Bool) would clobber names in the headers above.
#include "platform/xtest_drag.hpp"

namespace kestrune::test {
namespace {

[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ProgramEnvironment());

using namespace std::chrono_literals;

Json page_events(const Program& p) { return p.run("return window.__drops;"); }

TEST(DropEndToEnd, ARealDragReachesThePageAsHoverThenFiles) {
  // One program a process, kept to the end as the program keeps its own.
  static Program& p = *new Program(start_program({}));
  ASSERT_TRUE(p.main);
  ASSERT_TRUE(page_ready(p));
  // The supervisor has settled on its error (no service beside the test).
  Json reply;
  spin_until([&] {
    reply = p.invoke("desktop_bootstrap_state");
    return reply.contains("ok") && reply["ok"]["connection"]["state"] == "error";
  }, 10s);
  ASSERT_EQ(reply["ok"]["capabilities"]["drop"], true) << reply.dump();
  ASSERT_TRUE(spin_until([&] { return p.main->is_visible().value_or(false); }, 5s));
  ASSERT_TRUE(p.main->set_outer_position(platform::PhysicalPosition{0, 0}));

  auto drops = p.app.state<ShellAppState>()->drop_state;
  ASSERT_TRUE(drops);
  {
    auto guard = drops->connection->mutex.lock();
    drops->connection->value = ServiceConnection{
        "http://127.0.0.1:9/#token=" + std::string(64, 'a'), std::string(64, 'a'), "svc-1"};
  }

  platform::test::TempDir workspace;
  const auto file = std::filesystem::canonical(workspace.path()) / "notes" / "today.md";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "# today\n";
  reply = p.invoke("desktop_set_drop_context",
                   {{"context",
                     {{"projectId", "demo"},
                      {"workspace", workspace.path().string()},
                      {"canAttachFiles", true}}}});
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  ASSERT_EQ(p.run("window.__drops = [];"
                  "for (const name of ['desktop:drop-hover', 'desktop:drop-files']) {"
                  "  await window.__KESTRUNE_IPC__.listen(name,"
                  "      (e) => window.__drops.push({event: e.event, payload: e.payload}));"
                  "}"
                  "return true;"),
            Json(true));

  platform::test::FileDragSource source(1500, 100);
  ASSERT_TRUE(source.started());
  ASSERT_TRUE(source.set_paths({file}));
  platform::test::XTestDrag drag;
  ASSERT_TRUE(drag.available());
  ASSERT_TRUE(drag.begin(source));
  int turns = 0;
  ASSERT_TRUE(drag.hover(640, 400, [&] {
    // Asking the page runs the loop itself: not on every stir of the pointer.
    return ++turns % 8 == 0 && page_events(p).size() >= 1;
  })) << page_events(p).dump();
  EXPECT_EQ(page_events(p)[0],
            (Json{{"event", "desktop:drop-hover"},
                  {"payload", {{"active", true}, {"kind", "files"}, {"count", 1}}}}));

  ASSERT_TRUE(drag.drop(source, [&] { return page_events(p).size() >= 3; }))
      << page_events(p).dump();
  const Json events = page_events(p);
  EXPECT_EQ(events[1], (Json{{"event", "desktop:drop-hover"}, {"payload", {{"active", false}}}}));
  EXPECT_EQ(events[2], (Json{{"event", "desktop:drop-files"},
                             {"payload",
                              {{"workspaceFiles", Json::array({"notes/today.md"})},
                               {"uploaded", Json::array()},
                               {"errors", Json::array()}}}}));
  EXPECT_TRUE(spin_until([&] { return drops->in_flight->load() == 0; }, 5s));
}

}  // namespace
}  // namespace kestrune::test
