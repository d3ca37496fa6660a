// The page's settings panel as a person sees it, in a real window: the
// program's own setup with the real embedded front end, shown at its first
// size and at its smallest. The boxes the engine laid out are read back from
// the document: every setting's text sits on the row of its own control,
// before it, one row under the other in the panel's order; and a setting this
// platform cannot offer is shown as disabled, not only said to be in a tooltip.
//
// No service lies beside the test program: the page shows the supervisor's
// error, which does not keep it from showing its settings.
#include <chrono>
#include <string>
#include <vector>

#include "program/program_harness.hpp"

namespace kestrune::test {
namespace {

[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ProgramEnvironment());

using namespace std::chrono_literals;

// Every row of the settings panel: its text's box, its control's box, and how
// the control is drawn. Null until the panel is in the document.
constexpr const char* kReadSettings = R"js(
  const panel = document.querySelector(".kt-settings");
  if (!panel) return null;
  const box = (node) => {
    const r = node.getBoundingClientRect();
    return { left: r.left, right: r.right, top: r.top, bottom: r.bottom };
  };
  const look = (node) => {
    const style = getComputedStyle(node);
    return {
      opacity: style.opacity,
      color: style.color,
      background: style.backgroundColor,
      border: style.borderTopColor,
    };
  };
  return {
    width: window.innerWidth,
    height: window.innerHeight,
    rows: [...panel.querySelectorAll("label")].map((label) => {
      const control = label.querySelector("select, input");
      const text = label.querySelector("span");
      return {
        text: text ? text.textContent : "",
        control: control ? control.type : "",
        textBox: text ? box(text) : null,
        controlBox: control ? box(control) : null,
        disabled: control ? control.disabled : false,
        look: control ? look(control) : null,
        cursor: control ? getComputedStyle(control).cursor : "",
        title: label.title,
      };
    }),
  };
)js";

double centre(const Json& box) {
  return (box["top"].get<double>() + box["bottom"].get<double>()) / 2;
}

// `inner`'s vertical centre lies within `outer`'s top and bottom.
bool centre_within(const Json& inner, const Json& outer) {
  const double c = centre(inner);
  return c >= outer["top"].get<double>() && c <= outer["bottom"].get<double>();
}

class SettingsPage : public ::testing::Test {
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
    // Laid out at a real size: the window is created hidden.
    ASSERT_TRUE(p->main->show().ok());
  }

  // The panel laid out in a window of `width` x `height` logical pixels.
  static Json settings_at(int width, int height) {
    EXPECT_TRUE(p->main->set_inner_size(
                       {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)})
                    .ok());
    Json view;
    spin_until(
        [&] {
          view = p->run(kReadSettings);
          return view.is_object() && view.value("width", 0) == width &&
                 view.value("height", 0) == height;
        },
        15s);
    return view;
  }

  static Program* p;
};

Program* SettingsPage::p = nullptr;

TEST_F(SettingsPage, EveryTextSitsOnItsOwnControlsRowBeforeIt) {
  struct Row {
    const char* text;
    const char* control;
  };
  const std::vector<Row> expected = {
      {"外观", "select-one"},     {"界面缩放", "select-one"}, {"关闭窗口时", "select-one"},
      {"窗口置顶", "checkbox"}, {"防止休眠", "select-one"},
  };
  struct Size {
    int width;
    int height;
  };
  // The window's first size and its smallest.
  for (const Size size : {Size{1280, 800}, Size{390, 540}}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    const Json view = settings_at(size.width, size.height);
    ASSERT_TRUE(view.is_object() && view["width"] == size.width) << view.dump();
    const Json& rows = view["rows"];
    ASSERT_EQ(rows.size(), expected.size()) << view.dump();
    double previous_bottom = -1e9;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const Json& row = rows[i];
      SCOPED_TRACE(row.dump());
      ASSERT_EQ(row["text"], expected[i].text);
      ASSERT_EQ(row["control"], expected[i].control);
      const Json& text = row["textBox"];
      const Json& control = row["controlBox"];
      // One row: each centre within the other's height, the two centres close.
      EXPECT_TRUE(centre_within(text, control));
      EXPECT_TRUE(centre_within(control, text));
      EXPECT_NEAR(centre(text), centre(control), 4.0);
      // The text first, then its control, both inside the window's width.
      EXPECT_GE(text["left"].get<double>(), 0.0);
      EXPECT_LE(text["right"].get<double>(), control["left"].get<double>());
      EXPECT_LE(control["right"].get<double>(), size.width);
      // Under the row before it, overlapping none.
      const double top = std::min(text["top"].get<double>(), control["top"].get<double>());
      EXPECT_GE(top, previous_bottom);
      previous_bottom =
          std::max(text["bottom"].get<double>(), control["bottom"].get<double>());
    }
  }
}

// Keep-awake is not offered on this platform: its select is disabled and
// drawn so, unlike the selects beside it, and its row says why.
TEST_F(SettingsPage, TheKeepAwakeSelectIsShownAsDisabled) {
  const Json view = settings_at(1280, 800);
  ASSERT_TRUE(view.is_object()) << view.dump();
  const Json* enabled = nullptr;
  const Json* keep_awake = nullptr;
  for (const Json& row : view["rows"]) {
    if (row["text"] == "外观") enabled = &row;
    if (row["text"] == "防止休眠") keep_awake = &row;
  }
  ASSERT_TRUE(enabled && keep_awake) << view.dump();
  EXPECT_FALSE((*enabled)["disabled"].get<bool>());
  EXPECT_TRUE((*keep_awake)["disabled"].get<bool>());
  EXPECT_NE((*keep_awake)["look"], (*enabled)["look"]) << "drawn as an enabled select";
  EXPECT_LT(std::stod((*keep_awake)["look"]["opacity"].get<std::string>()), 1.0);
  EXPECT_EQ((*keep_awake)["cursor"], "not-allowed");
  EXPECT_EQ((*keep_awake)["title"], "此平台不支持防止休眠。");
}

}  // namespace
}  // namespace kestrune::test
