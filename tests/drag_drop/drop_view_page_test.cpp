// The page's side of drag and drop, in a real window: the program's own setup
// with the real embedded front end (not a test page), and the three drop
// events sent through the shell's own emitter as the drop handling sends them.
// What the page then shows is read back from its document: the hover veil
// shown and hidden, the dropped folder's path, and a file drop's outcome,
// where every text from the shell stays plain text.
//
// No service lies beside the test program: the page shows the supervisor's
// error, which does not stop it from hearing the drop events.
#include <chrono>
#include <string>

#include "drag_drop/drag_drop.hpp"
#include "program/program_harness.hpp"

namespace kestrune::test {
namespace {

[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ProgramEnvironment());

using namespace std::chrono_literals;

// What the page shows of drops, as the person at the window would see it.
constexpr const char* kReadDropView = R"js(
  const shown = (node) => !!node && !node.hidden && getComputedStyle(node).display !== "none";
  const veil = document.querySelector(".kt-drop-veil");
  const outcome = document.querySelector(".kt-drop");
  const texts = (selector) =>
      [...outcome.querySelectorAll(selector)].map((node) => node.textContent);
  return {
    veil: shown(veil),
    veilPosition: veil ? getComputedStyle(veil).position : "",
    veilText: veil ? veil.textContent : "",
    outcome: shown(outcome),
    title: texts(".kt-drop__title").join(""),
    path: texts(".kt-drop__path").join(""),
    workspaceFiles: texts(".kt-drop__list--files li"),
    uploaded: texts(".kt-drop__list--uploaded li"),
    errors: texts(".kt-drop__list--errors li"),
    // Elements that only markup in a text could have made.
    injected: outcome ? outcome.querySelectorAll("b, img, script, i").length : -1,
    ran: window.__injectedScriptRan === true,
  };
)js";

class DropViewPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One program a process, kept to the end as the program keeps its own.
    static Program& program = *new Program(start_program({}, ProgramPage::front_end));
    p = &program;
  }

  void SetUp() override {
    ASSERT_TRUE(p->main);
    ASSERT_TRUE(spin_until([&] {
      return !webkit_web_view_is_loading(p->view()) && p->main->url().ok();
    }));
    // The page sets the connection state after its listeners are in place.
    ASSERT_TRUE(spin_until(
        [&] { return p->run("return document.documentElement.dataset.connection ?? null;").is_string(); },
        15s))
        << p->run("return document.documentElement.outerHTML;").dump();
  }

  static void send(std::string_view event, const Json& payload) {
    app_drop_emitter(p->app)(std::string(event), payload);
  }

  // Spins until the page shows what `expected` holds of its view (the keys it names).
  static Json view_once(const std::function<bool(const Json&)>& expected) {
    Json view;
    spin_until(
        [&] {
          view = p->run(kReadDropView);
          return expected(view);
        },
        5s);
    return view;
  }

  static Program* p;
};

Program* DropViewPage::p = nullptr;

TEST_F(DropViewPage, TheHoverVeilComesAndGoesWithTheDrag) {
  struct Row {
    DropHoverPayload payload;
    bool shown;
    const char* text;  // contained in the veil's text while shown
  };
  const std::vector<Row> rows = {
      {{true, DropKind::Files, 3}, true, "3 个文件"},
      {{false, std::nullopt, std::nullopt}, false, ""},
      {{true, DropKind::Folder, 1}, true, "文件夹"},
      {{true, DropKind::Files, 8}, true, "8 个文件"},
      {{false, std::nullopt, std::nullopt}, false, ""},
  };
  for (const Row& row : rows) {
    const Json payload = to_json(row.payload);
    SCOPED_TRACE(payload.dump());
    send(kDropHoverEvent, payload);
    const Json view = view_once([&](const Json& v) {
      return v.value("veil", !row.shown) == row.shown &&
             v.value("veilText", std::string()).find(row.text) != std::string::npos;
    });
    EXPECT_EQ(view["veil"], row.shown) << view.dump();
    if (row.shown) {
      EXPECT_NE(view["veilText"].get<std::string>().find(row.text), std::string::npos)
          << view.dump();
      // The veil lies over the whole page, whatever it shows beneath.
      EXPECT_EQ(view["veilPosition"], "fixed");
    }
  }
}

TEST_F(DropViewPage, ADroppedFolderIsShownByItsPath) {
  const std::string path = "/home/ada/项目 <b>one</b> & \"two\"";
  send(kDropFolderEvent, to_json(DropFolderPayload{path}));
  const Json view = view_once([&](const Json& v) { return v.value("path", "") == path; });
  EXPECT_TRUE(view["outcome"].get<bool>()) << view.dump();
  EXPECT_EQ(view["title"], "拖入的文件夹");
  EXPECT_EQ(view["path"], path);
  EXPECT_EQ(view["injected"], 0) << "the path was read as markup";
}

// A file drop's outcome in its three lists; a name or message that holds
// markup is shown as the characters it is made of, and nothing in it runs.
TEST_F(DropViewPage, AFileDropShowsItsOutcomeAsPlainText) {
  const std::string hostile_name = "<img src=x onerror=\"window.__injectedScriptRan=true\">.png";
  const std::string hostile_message = "<b>上传失败</b><script>window.__injectedScriptRan=true</script>";
  DropFilesPayload files;
  files.workspace_files = {"notes/today.md", "dir/sub/<i>file</i>.txt"};
  push_uploaded_path(files, "attachments/2026/report.pdf");
  push_drop_error(files, "", too_many_paths_message(11));
  push_drop_error(files, "empty.txt", kDropEmpty);
  push_drop_error(files, hostile_name, hostile_message);
  send(kDropFilesEvent, to_json(files));

  Json view = view_once([&](const Json& v) { return v.value("errors", Json::array()).size() == 3; });
  EXPECT_TRUE(view["outcome"].get<bool>()) << view.dump();
  EXPECT_EQ(view["title"], "拖入的文件");
  EXPECT_EQ(view["workspaceFiles"], Json::array({"notes/today.md", "dir/sub/<i>file</i>.txt"}));
  EXPECT_EQ(view["uploaded"], Json::array({"attachments/2026/report.pdf"}));
  EXPECT_EQ(view["errors"], Json::array({
                                "一次最多拖入 8 个文件，已忽略其余 3 个。",
                                "empty.txt：不支持上传空文件。",
                                hostile_name + "：" + hostile_message,
                            }));
  EXPECT_EQ(view["injected"], 0) << "a text from the shell was read as markup";
  // An image's error handler would have run by now, had one been made.
  p->run("await new Promise((done) => setTimeout(done, 200)); return true;");
  EXPECT_FALSE(p->run(kReadDropView)["ran"].get<bool>());

  // The next outcome takes the place of the last; lists it has nothing for are left out.
  DropFilesPayload busy;
  push_drop_error(busy, "", kDropBusy);
  send(kDropFilesEvent, to_json(busy));
  view = view_once([&](const Json& v) { return v.value("errors", Json::array()).size() == 1; });
  EXPECT_EQ(view["errors"], Json::array({std::string(kDropBusy)})) << view.dump();
  EXPECT_EQ(view["workspaceFiles"], Json::array());
  EXPECT_EQ(view["uploaded"], Json::array());
  EXPECT_TRUE(view["outcome"].get<bool>());

  // The person closes it.
  p->run("document.querySelector('.kt-drop button').click(); return true;");
  view = view_once([&](const Json& v) { return v.value("outcome", true) == false; });
  EXPECT_FALSE(view["outcome"].get<bool>()) << view.dump();
}

}  // namespace
}  // namespace kestrune::test
