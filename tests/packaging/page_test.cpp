// The page as it is shipped: index.html's shape under the policy, the
// content-hashed names of its bundle, finding inline scripts, and the
// first-paint theme script run in JavaScriptCore against a stand-in document.

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include "packaging/asset_test_support.hpp"
#include "tools/inline_scripts.hpp"

namespace {

using packaging_test::file_text;
using packaging_test::web_dir;

class IndexPage : public ::testing::Test {
 protected:
  // Read afresh for each test. file_text throws if index.html is missing, which fails the test.
  const std::string html = file_text(web_dir() + "/index.html");
};

TEST_F(IndexPage, HasNoInlineScriptAndNoInlineStyle) {
  EXPECT_TRUE(kestrune::tools::inline_scripts(html).empty());
  EXPECT_EQ(html.find("<style"), std::string::npos);
  // The leading \s requires whitespace before the attribute name, so a name like data-style does
  // not match. icase also catches STYLE=.
  EXPECT_FALSE(std::regex_search(html, std::regex(R"(\sstyle\s*=)", std::regex::icase)));
  // on[a-z]+ covers every lower-case handler name such as onclick or onload, in any case because
  // of icase.
  EXPECT_FALSE(std::regex_search(html, std::regex(R"(\son[a-z]+\s*=)", std::regex::icase)))
      << "event-handler attributes are inline scripts too";
  EXPECT_EQ(html.find("javascript:"), std::string::npos);
}

TEST_F(IndexPage, LoadsTheThemeScriptFirstThenTheBundleAndMountsOnRoot) {
  EXPECT_TRUE(std::regex_search(html, std::regex(R"(<html[^>]*\slang="zh-CN")")));
  EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_TRUE(std::regex_search(html, std::regex(R"(<meta name="theme-color" content="#[0-9A-Fa-f]{6}">)")));

  // The \b after "script" keeps tags like <scripts> out. Group 1 is the attribute text up to the
  // first ">".
  const std::regex script(R"(<script\b([^>]*)>)");
  std::vector<std::string> scripts;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), script); it != std::sregex_iterator(); ++it) {
    scripts.push_back((*it)[1].str());
  }
  ASSERT_EQ(scripts.size(), 2u);
  // With no type="module", this is a classic script.
  EXPECT_EQ(scripts[0], R"( src="/boot-theme.js")") << "a classic script, before anything else";
  EXPECT_TRUE(std::regex_match(scripts[1], std::regex(R"( type="module" src="/assets/index-[0-9a-f]{8}\.js")")))
      << scripts[1];
  // Compares positions in the text, so the theme script must be referenced before the stylesheet
  // link.
  EXPECT_LT(html.find("/boot-theme.js"), html.find("rel=\"stylesheet\""));
  EXPECT_TRUE(std::regex_search(html, std::regex(R"(<link rel="stylesheet" href="/assets/index-[0-9a-f]{8}\.css">)")));
}

// The bundle's names carry the first 8 hex digits of their content's SHA-256
// (tools/rehash-web-assets.sh keeps them so), and every file the page refers
// to exists.
TEST_F(IndexPage, ReferencesExistingFilesNamedAfterTheirContent) {
  // The re( ) delimiter is needed because the pattern itself contains )". Only root-absolute paths
  // in src or href are captured.
  const std::regex reference(R"re((?:src|href)="(/[^"]*)")re");
  int hashed = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), reference); it != std::sregex_iterator(); ++it) {
    const std::string key = (*it)[1].str();
    // A referenced file that does not exist makes file_text throw, failing the test. This is how
    // existence is checked.
    const std::string content = file_text(web_dir() + key);
    std::smatch name;
    // Example: "/assets/index-0f0f0f0f.js" captures "0f0f0f0f", which must equal the first 8 hex
    // digits of that file's SHA-256.
    if (std::regex_match(key, name, std::regex(R"(/assets/index-([0-9a-f]{8})\.(js|css))"))) {
      EXPECT_EQ(name[1].str(), packaging_test::sha256_hex(content).substr(0, 8))
          << key << " was edited without tools/rehash-web-assets.sh";
      ++hashed;
    }
  }
  // Exactly the bundle's one script and one stylesheet must carry content hashes.
  EXPECT_EQ(hashed, 2);
}

TEST(InlineScripts, FindsTheTextOfEveryScriptWithoutSource) {
  using Scripts = std::vector<std::string>;
  struct Case {
    std::string html;
    Scripts scripts;
  };
  // The cases cover these points. Tag names match in any case. A data-src attribute is not src,
  // while an unquoted SRC is. A ">" inside a quoted value does not end the tag. An empty script
  // yields one empty string. Commented-out scripts are skipped. "<p>" inside script text does not
  // end it. An unterminated script runs to the end of the input.
  const std::vector<Case> cases = {
      {"<p>no scripts</p>", {}},
      {"<script>a()</script>", {"a()"}},
      {"<script src=\"/x.js\"></script>", {}},
      {"<script type=\"module\" src='/x.js'></script><script>b()</script>", {"b()"}},
      {"<SCRIPT>c()</SCRIPT>", {"c()"}},
      {"<script\n  type=\"module\"\n>\n  d()\n</script >", {"\n  d()\n"}},
      {"<script data-src=\"/x.js\">e()</script>", {"e()"}},
      {"<script SRC=/x.js></script>", {}},
      {"<script data-x=\"a>b\">f()</script>", {"f()"}},
      {"<script></script>", {""}},
      {"<!-- <script>commented()</script> --><script>g()</script>", {"g()"}},
      {"<scripts>not a script</scripts>", {}},
      {"<script>h(\"<p>\")</script><script>i()</script>", {"h(\"<p>\")", "i()"}},
      {"<script>unterminated()", {"unterminated()"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kestrune::tools::inline_scripts(c.html), c.scripts) << c.html;
  }
}

// boot-theme.js in a bare JavaScript context: a stand-in window with
// localStorage and matchMedia, and a document with the root element and the
// theme-colour meta element, enough for what the script touches.
class BootTheme : public ::testing::Test {
 protected:
  // One engine for the whole run, never torn down: the engine's own teardown
  // trips the sanitizer build's type checks on its RTTI-less objects.
  static JSCVirtualMachine* virtual_machine() {
    // A function-local static is created once, on first call, and shared by every test in the run.
    static JSCVirtualMachine* const machine = jsc_virtual_machine_new();
    return machine;
  }

  struct Outcome {
    std::string theme;
    std::string preference;
    std::string color_scheme;
    std::string theme_color;
  };

  // `storage` is a JS object literal of the stored texts; `system_dark` a JS
  // expression (or "undefined" for a window without matchMedia).
  Outcome run(const std::string& storage, const std::string& system_dark,
              bool storage_throws = false) {
    // Each call gets a fresh context on the shared machine, so globals set by one case never reach
    // the next.
    JSCContext* context = jsc_context_new_with_virtual_machine(virtual_machine());
    // In the prelude, getItem returns null for absent keys and throws when storageThrows is set.
    // matchMedia exists only when systemDark is defined, and it matches only the exact dark-scheme
    // query. querySelector answers only the theme-colour meta selector, and that element starts
    // with the light colour.
    const std::string prelude =
        "var window = globalThis;\n"
        "var stored = " + storage + ";\n"
        "var storageThrows = " + (storage_throws ? "true" : "false") + ";\n"
        "window.localStorage = { getItem: function (key) {\n"
        "  if (storageThrows) { throw new Error('SecurityError'); }\n"
        "  return Object.prototype.hasOwnProperty.call(stored, key) ? stored[key] : null; } };\n"
        "var systemDark = " + system_dark + ";\n"
        "if (systemDark !== undefined) {\n"
        "  window.matchMedia = function (query) {\n"
        "    return { matches: query === '(prefers-color-scheme: dark)' && systemDark }; };\n"
        "}\n"
        "function element(attributes) {\n"
        "  return { attributes: attributes, style: {},\n"
        "    setAttribute: function (n, v) { this.attributes[n] = String(v); },\n"
        "    getAttribute: function (n) { return this.attributes[n]; } };\n"
        "}\n"
        "var themeColor = element({ name: 'theme-color', content: '#FCFCFD' });\n"
        "var document = { documentElement: element({ lang: 'zh-CN' }),\n"
        "  querySelector: function (s) { return s === 'meta[name=\"theme-color\"]' ? themeColor : null; } };\n";
    const std::string script = file_text(web_dir() + "/boot-theme.js");
    // Reads back the two attributes, the colour scheme and the meta content as one JSON array, so
    // a single string carries all four.
    const std::string report =
        "JSON.stringify([document.documentElement.getAttribute('data-theme'),\n"
        "  document.documentElement.getAttribute('data-theme-preference'),\n"
        "  document.documentElement.style.colorScheme, themeColor.getAttribute('content')])";

    Outcome outcome;
    for (const std::string* code : {&prelude, &script}) {
      JSCValue* value = jsc_context_evaluate(context, code->c_str(), static_cast<gssize>(code->size()));
      g_object_unref(value);
      if (JSCException* exception = jsc_context_get_exception(context)) {
        ADD_FAILURE() << "script threw: " << jsc_exception_report(exception);
        // The exception is cleared so the next evaluation, and the report, do not see a stale one.
        jsc_context_clear_exception(context);
      }
    }
    JSCValue* result = jsc_context_evaluate(context, report.c_str(), static_cast<gssize>(report.size()));
    char* text = jsc_value_to_string(result);
    const std::string json = text;
    g_free(text);
    g_object_unref(result);
    g_object_unref(context);

    std::smatch parts;
    // Each field must be a quoted string. An attribute that was never set makes getAttribute
    // return undefined, which JSON.stringify writes as null. The match then fails and the case is
    // reported, with every field left empty.
    if (!std::regex_match(json, parts, std::regex(R"re(\["([^"]*)","([^"]*)","([^"]*)","([^"]*)"\])re"))) {
      ADD_FAILURE() << "unexpected outcome " << json;
      return outcome;
    }
    return Outcome{parts[1], parts[2], parts[3], parts[4]};
  }
};

TEST_F(BootTheme, SetsTheStoredThemeOrFollowsTheSystem) {
  struct Case {
    const char* name;
    std::string storage;
    std::string system_dark;
    std::string theme;
    std::string preference;
  };
  // The keys are JS string literals, because they are spliced into the object-literal text passed
  // to run.
  const std::string appearance = "'kestrune:appearance'";
  const std::string preferences = "'kestrune:preferences:v1'";
  // Each case lists the stored texts, whether the system is dark, and the expected theme and
  // preference. Example: "stored system" on a dark desktop keeps preference "system" and resolves
  // the theme to "dark".
  const std::vector<Case> cases = {
      {"nothing stored, light desktop", "{}", "false", "light", "system"},
      {"nothing stored, dark desktop", "{}", "true", "dark", "system"},
      {"stored dark", "{" + appearance + ": '{\"preference\":\"dark\",\"resolved\":\"dark\"}'}",
       "false", "dark", "dark"},
      {"stored light on a dark desktop", "{" + appearance + ": '{\"preference\":\"light\"}'}",
       "true", "light", "light"},
      {"stored system", "{" + appearance + ": '{\"preference\":\"system\"}'}", "true", "dark",
       "system"},
      {"bare text", "{" + appearance + ": '\"dark\"'}", "false", "dark", "dark"},
      {"appearance among the preferences",
       "{" + preferences + ": '{\"appearance\":{\"preference\":\"dark\"}}'}", "false", "dark",
       "dark"},
      {"theme among the preferences", "{" + preferences + ": '{\"theme\":\"light\"}'}", "true",
       "light", "light"},
      {"appearance wins over the preferences",
       "{" + appearance + ": '{\"preference\":\"light\"}', " + preferences +
           ": '{\"theme\":\"dark\"}'}",
       "true", "light", "light"},
      {"malformed appearance falls through to the preferences",
       "{" + appearance + ": '{\"preference\":', " + preferences + ": '{\"theme\":\"dark\"}'}",
       "false", "dark", "dark"},
      {"both malformed", "{" + appearance + ": 'dark', " + preferences + ": '[1,'}", "true", "dark",
       "system"},
      {"unknown preference", "{" + appearance + ": '{\"preference\":\"sepia\"}'}", "false", "light",
       "system"},
      {"wrong types", "{" + appearance + ": '{\"preference\":1}', " + preferences + ": 'null'}",
       "true", "dark", "system"},
      {"no matchMedia", "{}", "undefined", "light", "system"},
  };
  for (const Case& c : cases) {
    // Names the failing case in any message from the expectations below.
    SCOPED_TRACE(c.name);
    const Outcome outcome = run(c.storage, c.system_dark);
    EXPECT_EQ(outcome.theme, c.theme);
    EXPECT_EQ(outcome.preference, c.preference);
    // The colour scheme must always equal the theme, and the meta colour must be one of two values
    // chosen by it.
    EXPECT_EQ(outcome.color_scheme, c.theme);
    EXPECT_EQ(outcome.theme_color, c.theme == "dark" ? "#0E0E10" : "#FCFCFD");
  }
}

TEST_F(BootTheme, StorageThatRefusesAccessFallsBackToTheSystem) {
  // getItem throws here. The script must handle that itself, or run reports the exception as a
  // failure.
  const Outcome outcome = run("{}", "true", /*storage_throws=*/true);
  EXPECT_EQ(outcome.theme, "dark");
  EXPECT_EQ(outcome.preference, "system");
}

}  // namespace
