// The build-time generator run on directories made for the purpose: what it
// writes for scripts, pages with inline scripts and unusual names, and what
// it refuses.

#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "packaging/asset_test_support.hpp"

namespace fs = std::filesystem;

namespace {

class Generator : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kestrune-generator-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place in a writable buffer, so pattern then names the new
    // directory. A null result stops the test before any file is written.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    web_ = root_ / "web";
    fs::create_directories(web_);
  }
  // Removes the scratch tree, including the generator's output and stderr file, after every test.
  void TearDown() override { fs::remove_all(root_); }

  void write(const std::string& relative, const std::string& content) {
    const fs::path path = web_ / relative;
    // Missing parent directories are created, so tests can name nested paths directly.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  // Runs the generator; returns its exit code and leaves its output in `output`.
  int run() {
    const fs::path output_file = root_ / "table.cpp";
    // The executable and both paths are single-quoted for the shell. stderr goes to a file inside
    // the scratch tree so run can read it once the command has ended.
    const std::string command = std::string("'") + KESTRUNE_ASSET_TABLE_EXE + "' '" +
                                web_.string() + "' '" + output_file.string() + "' 2>'" +
                                (root_ / "stderr").string() + "'";
    const int status = std::system(command.c_str());
    // When the generator leaves no output file, output is empty. The refusal test relies on this.
    output = fs::exists(output_file) ? packaging_test::file_text(output_file.string()) : "";
    errors = packaging_test::file_text((root_ / "stderr").string());
    // A process ended by a signal has no exit code, so it reports -1, which no test expects.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The string literals of one generated array.
  std::vector<std::string> array_items(const std::string& name) const {
    std::vector<std::string> items;
    // The search runs from "name[] = {" to the next "};", or to the end of output if there is
    // none. An absent array yields an empty list.
    const std::size_t start = output.find(name + "[] = {");
    if (start == std::string::npos) {
      return items;
    }
    const std::string body = output.substr(start, output.find("};", start) - start);
    // Each capture is a literal's text as written, escapes included. For kPageHashes this gives
    // the page keys, because the per-page array names in that array are not quoted.
    const std::regex literal("\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), literal);
         it != std::sregex_iterator(); ++it) {
      items.push_back((*it)[1].str());
    }
    return items;
  }

  fs::path root_;
  fs::path web_;
  std::string output;
  std::string errors;
};

TEST_F(Generator, HashesEveryScriptModuleAndInlineScriptAndKeysEveryFile) {
  write("index.html", "<!doctype html><script src=\"/boot.js\"></script><div id=\"root\"></div>");
  write("help.html", "<p>help</p><script>window.help = 1;</script><script>go()</script>");
  write("boot.js", "document.documentElement.dataset.theme = 'dark';");
  write("assets/pdf.worker-1a2b3c4d.mjs", "self.onmessage = () => {};");
  write("assets/index-0f0f0f0f.css", "body { margin: 0 }");
  // The length 9 is given explicitly so the leading NUL bytes are written, not cut off.
  write("nested/deep/data.bcmap", std::string("\0\1\2binary", 9));
  write("LICENSE", "licence text");
  ASSERT_EQ(run(), 0) << errors;

  std::vector<std::string> expected_scripts = {
      packaging_test::sha256_source("document.documentElement.dataset.theme = 'dark';"),
      packaging_test::sha256_source("self.onmessage = () => {};"),
  };
  // The comparison depends on order, so the expected hashes are sorted. Only the .js and .mjs
  // files are expected here: CSS, HTML and data files add no script hash.
  std::sort(expected_scripts.begin(), expected_scripts.end());
  EXPECT_EQ(array_items("kScriptHashes"), expected_scripts);

  // Pages are listed in key order: "/help.html" (0) has two inline scripts,
  // "/index.html" (1) none.
  EXPECT_EQ(array_items("kPage0Hashes"),
            (std::vector<std::string>{packaging_test::sha256_source("window.help = 1;"),
                                      packaging_test::sha256_source("go()")}));
  EXPECT_EQ(array_items("kPageHashes"), (std::vector<std::string>{"/help.html", "/index.html"}));
  // A page without inline scripts still gets an entry, with an empty list.
  EXPECT_NE(output.find("{\"/index.html\", {}}"), std::string::npos);

  const std::vector<std::string> keys = array_items("kEntries");
  // Keys compare bytewise, so "/LICENSE" comes before "/assets/..." because uppercase ASCII
  // letters sort before lowercase ones.
  EXPECT_EQ(keys, (std::vector<std::string>{"/LICENSE", "/assets/index-0f0f0f0f.css",
                                            "/assets/pdf.worker-1a2b3c4d.mjs", "/boot.js",
                                            "/help.html", "/index.html",
                                            "/nested/deep/data.bcmap"}));
}

TEST_F(Generator, NamesThatNeedEscapingStayIntact) {
  write("中文 \"quoted\" ?.txt", "x");
  ASSERT_EQ(run(), 0) << errors;
  // Every byte outside printable ASCII is an octal escape, and quotes and
  // question marks are escaped, so the key reads back exactly.
  EXPECT_NE(output.find(R"("/\344\270\255\346\226\207 \"quoted\" \?.txt")"), std::string::npos)
      << output.substr(0, 600);
}

TEST_F(Generator, AnEmptyDirectoryMakesAnEmptyTable) {
  ASSERT_EQ(run(), 0) << errors;
  // With no files, the entry list is empty but the map still points at a slot array.
  EXPECT_NE(output.find("kFrontendAssetMap{{}, kSlots}"), std::string::npos);
  EXPECT_TRUE(array_items("kScriptHashes").empty());
}

TEST_F(Generator, RefusesLinksAndMissingDirectoriesAndLeavesNoOutput) {
  write("index.html", "<p>");
  std::ofstream(root_ / "outside.txt") << "secret";
  // The link points outside the web directory. The whole run must fail, even though index.html is
  // valid.
  fs::create_symlink(root_ / "outside.txt", web_ / "link.txt");
  EXPECT_EQ(run(), 1);
  EXPECT_NE(errors.find("link.txt"), std::string::npos) << errors;
  EXPECT_TRUE(output.empty());

  // A second run with no input directory at all must also fail and leave no output.
  fs::remove_all(web_);
  EXPECT_EQ(run(), 1);
  EXPECT_NE(errors.find("cannot read"), std::string::npos) << errors;
  EXPECT_TRUE(output.empty());
}

}  // namespace
