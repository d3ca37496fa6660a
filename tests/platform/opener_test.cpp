// The opener hands a URL to the desktop's default handler. There is no
// browser here: a recorder script, registered as the default handler of
// https in temporary XDG directories, stands in for it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/app.hpp"
#include "window_test_support.hpp"

namespace platform {
namespace {

// GLib reads the XDG directories once, so they are set before anything asks.
class XdgEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = std::make_unique<test::TempDir>();
    const auto& root = root_->path();
    std::filesystem::create_directories(root / "data/applications");
    std::filesystem::create_directories(root / "config");
    std::filesystem::create_directories(root / "home");
    record_ = root / "record.txt";

    const auto recorder = root / "recorder.sh";
    std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" << record_.string()
                            << ".tmp' && mv '" << record_.string() << ".tmp' '"
                            << record_.string() << "'\n";
    std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
    std::ofstream(root / "data/applications/kestrune-test-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << recorder.string()
        << " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n";
    std::ofstream(root / "config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=kestrune-test-recorder.desktop\n";

    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("HOME", (root / "home").c_str(), 1);
  }
  void TearDown() override { root_.reset(); }

  static std::filesystem::path record_;

 private:
  std::unique_ptr<test::TempDir> root_;
};

std::filesystem::path XdgEnvironment::record_;

[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new XdgEnvironment());

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Opener, HandsTheUrlToTheDefaultHandler) {
  AppBuilder builder;
  builder.opener();
  auto app = builder.build(AppContext{});
  ASSERT_TRUE(app) << app.error();

  const std::string url = "https://example.com/docs?q=a%20b&x=1#part";
  auto opened = app->open_url(url);
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(test::spin_until(
      [&] { return std::filesystem::exists(XdgEnvironment::record_); }));
  EXPECT_EQ(read_file(XdgEnvironment::record_), url + "\n");
}

TEST(Opener, RefusesWhenNotEnabled) {
  AppBuilder builder;
  auto app = builder.build(AppContext{});
  ASSERT_TRUE(app) << app.error();
  auto opened = app->open_url("https://example.com/");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "the opener is not enabled");
}

TEST(Paths, DataDirFollowsTheEnvironment) {
  AppBuilder builder;
  auto app = builder.build(AppContext{});
  ASSERT_TRUE(app) << app.error();
  auto data = app->data_dir();
  ASSERT_TRUE(data) << data.error();
  EXPECT_EQ(*data, std::filesystem::path(std::getenv("XDG_DATA_HOME")));

  auto exe_dir = app->executable_dir();
  ASSERT_TRUE(exe_dir);
  EXPECT_TRUE(std::filesystem::exists(*exe_dir / "platform_opener"));
  auto resources = app->resource_dir();
  ASSERT_TRUE(resources);
  EXPECT_EQ(*resources, *exe_dir) << "not installed under <prefix>/bin";
}

}  // namespace
}  // namespace platform
