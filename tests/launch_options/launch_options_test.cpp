// Launch options, private directories and service paths, against real
// directories under a temporary root. The data directory, TMPDIR and the
// working directory all point into that root; nothing touches the real home.
#include "launch_options/launch_options.hpp"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using kestrune::LaunchOptions;
using kestrune::resolve_launch_options;

namespace {

const std::string kUsage =
    "支持 --workspace、--private-state、--project、--agent-config-root 或独立的 --smoke。";
const std::string kMissingValue = "启动参数缺少值。";
const std::string kDuplicate = "启动参数重复。";
const std::string kSmokeAlone = "--smoke 必须单独使用，不能连接真实工作区。";
const std::string kSmokeRootFailed = "无法创建临时验收目录。";
const std::string kProjectNotText = "Project 标识必须是有效文本。";
const std::string kProjectRule =
    "Project 标识须为 1–64 位字母、数字、横线或下划线，并以字母或数字开头。";
const std::string kAgentConfigPath = "渠道目录必须是没有上级跳转的绝对路径。";
const std::string kCreateFailed = "无法创建工作区或私有状态目录。";
const std::string kParentNotSecured = "无法设置私有状态父目录权限。";
const std::string kPrivateStateNotReal = "私有状态目录必须是常规目录，不能是符号链接。";
const std::string kAgentConfigNotSecured = "无法设置渠道配置目录权限。";
const std::string kProgramDirUnknown = "无法定位桌面程序目录。";
const std::string kResourcesMissing =
    "桌面服务或 Web 资源缺失，请先运行 npm --prefix desktop run prepare:app。";

// Uses lstat, so a symbolic link counts as present even when it dangles, and the link is never
// followed to its target.
bool present(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// Returns the permission, setuid, setgid and sticky bits of the entry itself, not of a link
// target. When lstat fails it returns a value that no 07777 mask can produce, so a comparison with
// any expected mode fails instead of passing by accident.
unsigned mode_of(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    return 0xFFFFFFFFu;
  }
  return status.st_mode & 07777u;
}

// The chmod after creation makes the mode exact, because the umask would otherwise narrow it. Only
// the last component gets the mode, and directories created on the way keep the umask default. A
// failing ASSERT returns from this helper only, not from the calling test.
void make_dir(const fs::path& path, mode_t mode) {
  fs::create_directories(path);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// The stream is a temporary that is flushed and closed at the end of its statement, so the check
// below sees a written file. Parent directories are created first.
void write_file(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "content";
  ASSERT_TRUE(fs::is_regular_file(path)) << path;
}

// With the fixture's umask of 022, the requested 0600 stays 0600. A later test relies on that
// exact mode to show that nothing chmods the pipe.
void make_fifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // The old value is read before it is overwritten so the destructor can restore it. An unset
  // variable is kept as an empty optional, so afterwards it is removed again rather than left set
  // to an empty string.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      saved_ = old;
    }
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object. The tests pass string literals.
  const char* name_;
  std::optional<std::string> saved_;
};

class ScopedWorkingDirectory {
 public:
  // The current directory is saved before it is changed. A test that moves elsewhere inside the
  // scope, as the relative TMPDIR test does, is still put back where it began.
  explicit ScopedWorkingDirectory(const fs::path& path) : saved_(fs::current_path()) {
    fs::current_path(path);
  }
  ~ScopedWorkingDirectory() { fs::current_path(saved_); }
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

 private:
  fs::path saved_;
};

// A fresh temporary root per test, a known umask, and a data directory inside
// the root that does not exist yet.
class TempRootTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, which is why the pattern is a mutable string. canonical
  // resolves any links in the system temp path, so expectations match paths that the code
  // canonicalises. The umask is fixed at 022 so that default directory modes are predictably 0755.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kestrune-launch-test-XXXXXX").native();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    tmp_ = fs::canonical(pattern);
    saved_umask_ = ::umask(022);
  }
  // The error_code overload keeps TearDown from throwing if something in the tree cannot be
  // removed.
  void TearDown() override {
    ::umask(saved_umask_);
    std::error_code ignored;
    fs::remove_all(tmp_, ignored);
  }

  const fs::path& tmp() const { return tmp_; }
  // SetUp never creates this directory. Several tests check that it is still absent after a
  // refused or fully specified start.
  fs::path data_dir() const { return tmp_ / "data"; }
  fs::path root() const { return data_dir() / "Kestrune"; }

  // Passing data_dir() as the data directory keeps every default path inside the temporary root.
  platform::Result<LaunchOptions> resolve(const std::vector<std::string>& arguments) const {
    return resolve_launch_options(arguments, data_dir());
  }

 private:
  fs::path tmp_;
  mode_t saved_umask_ = 022;
};

using LaunchOptionsTest = TempRootTest;

// An empty argument list selects the default project and lays out all four paths below root().
TEST_F(LaunchOptionsTest, DefaultsLayOutTheProjectUnderTheDataDirectory) {
  auto options = resolve({});
  ASSERT_TRUE(options.ok()) << options.error();

  EXPECT_EQ(options->workspace, root() / "workspaces" / "first-trune");
  EXPECT_EQ(options->private_state, root() / "state" / "first-trune");
  EXPECT_EQ(options->project, "first-trune");
  EXPECT_EQ(options->agent_config_root, root() / "agent-config");
  EXPECT_FALSE(options->smoke);
  EXPECT_EQ(options->smoke_root, nullptr);

  // Private directories are owner-only, the workspace keeps the usual modes.
  EXPECT_EQ(mode_of(root() / "state"), 0700u);
  EXPECT_EQ(mode_of(root() / "state" / "first-trune"), 0700u);
  // The root and the workspace chain stay at 0755, the umask default. Only the private state and
  // its parent are tightened.
  EXPECT_EQ(mode_of(root()), 0755u);
  EXPECT_EQ(mode_of(root() / "workspaces"), 0755u);
  EXPECT_EQ(mode_of(root() / "workspaces" / "first-trune"), 0755u);
  // The agents' configuration is only a path: the shell never creates it.
  EXPECT_FALSE(present(root() / "agent-config"));
}

// Existing directories start with loose modes: state 0777, the project state and agent-config
// 0755, and the workspace 0750. Only the private ones are forced to 0700. The workspace keeps
// 0750, so its mode is never rewritten. An existing agent-config is secured even though an absent
// one is never created.
TEST_F(LaunchOptionsTest, ExistingPrivateDirectoriesAreForcedToOwnerOnly) {
  make_dir(root() / "state", 0777);
  make_dir(root() / "state" / "first-trune", 0755);
  make_dir(root() / "agent-config", 0755);
  make_dir(root() / "workspaces" / "first-trune", 0750);

  auto options = resolve({});
  ASSERT_TRUE(options.ok()) << options.error();
  EXPECT_EQ(mode_of(root() / "state"), 0700u);
  EXPECT_EQ(mode_of(root() / "state" / "first-trune"), 0700u);
  EXPECT_EQ(mode_of(root() / "agent-config"), 0700u);
  EXPECT_EQ(mode_of(root() / "workspaces" / "first-trune"), 0750u);
}

// The private state's parent is locked down only when it is one of the
// program's own directories under the root.
TEST_F(LaunchOptionsTest, PrivateStateParentIsSecuredOnlyInsideTheRoot) {
  struct Case {
    const char* name;
    std::string private_state;  // relative to the temporary root
    std::string parent;         // the directory whose mode is checked
    unsigned expected_mode;
  };
  // The parent counts as inside the root only by whole path components, after "." and repeated
  // separators are normalised. "Kestrune-other" shares characters but not a component. "../.."
  // climbs out to data/outside. Both keep 0755. When the private state sits directly in the root,
  // the root itself becomes 0700, unlike the default layout where it stays 0755.
  const std::vector<Case> cases = {
      {"default parent", "data/Kestrune/state/p", "data/Kestrune/state", 0700},
      {"the root itself", "data/Kestrune/p", "data/Kestrune", 0700},
      {"dot components", "data/Kestrune/./state/./p", "data/Kestrune/state", 0700},
      {"repeated separators", "data/Kestrune//state//p", "data/Kestrune/state", 0700},
      {"outside the root", "elsewhere/p", "elsewhere", 0755},
      {"sibling sharing a name prefix", "data/Kestrune-other/p", "data/Kestrune-other", 0755},
      {"climbing out of the root", "data/Kestrune/state/../../outside/p", "data/outside", 0755},
  };
  fs::create_directories(root() / "state");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each parent is made 0755 just before the call, so a 0700 afterwards can only come from
    // resolve_launch_options.
    make_dir(tmp() / c.parent, 0755);
    // The workspace is given outside the root so that only the private state's location varies
    // between cases.
    auto options = resolve({"--private-state", (tmp() / c.private_state).native(), "--workspace",
                            (tmp() / "ws").native()});
    ASSERT_TRUE(options.ok()) << options.error();
    EXPECT_EQ(mode_of(tmp() / c.parent), c.expected_mode);
    EXPECT_EQ(mode_of(options->private_state), 0700u);
    // The mode is reset because several cases share the same parent directory. Without the reset,
    // a case could see the 0700 left by an earlier one and pass for the wrong reason.
    ASSERT_EQ(::chmod((tmp() / c.parent).c_str(), 0755), 0);
  }
}

TEST_F(LaunchOptionsTest, DirectoriesThatAreNotRealDirectoriesAreRefused) {
  struct Case {
    const char* name;
    // Prepares the temporary root and returns the arguments.
    std::function<std::vector<std::string>(const fs::path&)> arrange;
    std::string message;
    // A directory that must keep its mode 0755 (nothing changed through a link).
    std::string untouched;
  };
  const std::vector<Case> cases = {
      {"private state is a link to a directory",
       [](const fs::path& t) {
         make_dir(t / "real", 0755);
         fs::create_directory_symlink(t / "real", t / "state-link");
         return std::vector<std::string>{"--private-state", (t / "state-link").native()};
       },
       kPrivateStateNotReal, "real"},
      {"private state is a regular file",
       [](const fs::path& t) {
         write_file(t / "state-file");
         return std::vector<std::string>{"--private-state", (t / "state-file").native()};
       },
       kCreateFailed, ""},
      {"private state below a regular file",
       [](const fs::path& t) {
         write_file(t / "file");
         return std::vector<std::string>{"--private-state", (t / "file" / "state").native()};
       },
       kCreateFailed, ""},
      {"workspace is a regular file",
       [](const fs::path& t) {
         write_file(t / "ws-file");
         return std::vector<std::string>{"--workspace", (t / "ws-file").native()};
       },
       kCreateFailed, ""},
      {"parent of the private state inside the root is a link",
       [](const fs::path& t) {
         make_dir(t / "outside-state", 0755);
         fs::create_directories(t / "data" / "Kestrune");
         // No arguments are given, so the default layout is used, and its state parent inside the
         // root is a link to an outside directory. The start is refused and the outside directory
         // keeps 0755.
         fs::create_directory_symlink(t / "outside-state", t / "data" / "Kestrune" / "state");
         return std::vector<std::string>{};
       },
       kParentNotSecured, "outside-state"},
      {"agent configuration is a regular file",
       [](const fs::path& t) {
         write_file(t / "agents");
         return std::vector<std::string>{"--agent-config-root", (t / "agents").native()};
       },
       kAgentConfigNotSecured, ""},
      {"agent configuration is a link to a directory",
       [](const fs::path& t) {
         make_dir(t / "agents-real", 0755);
         fs::create_directory_symlink(t / "agents-real", t / "agents");
         return std::vector<std::string>{"--agent-config-root", (t / "agents").native()};
       },
       kAgentConfigNotSecured, "agents-real"},
      {"agent configuration is a dangling link",
       [](const fs::path& t) {
         // A dangling link is refused, although a path with nothing at it is accepted unchanged,
         // as the defaults test shows for agent-config.
         fs::create_symlink(t / "nowhere", t / "agents");
         return std::vector<std::string>{"--agent-config-root", (t / "agents").native()};
       },
       kAgentConfigNotSecured, ""},
      {"agent configuration is a named pipe",
       [](const fs::path& t) {
         make_fifo(t / "agents");
         return std::vector<std::string>{"--agent-config-root", (t / "agents").native()};
       },
       kAgentConfigNotSecured, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path case_root = tmp() / "case";
    fs::create_directory(case_root);
    auto arguments = c.arrange(case_root);
    // The data directory is per case, so the default layout used by the no-argument case stays
    // inside case_root. case_root is removed at the end of each iteration, so the next case starts
    // empty.
    auto options = resolve_launch_options(arguments, case_root / "data");
    ASSERT_FALSE(options.ok());
    EXPECT_EQ(options.error(), c.message);
    if (!c.untouched.empty()) {
      EXPECT_EQ(mode_of(case_root / c.untouched), 0755u);
    }
    fs::remove_all(case_root);
  }
}

// An agent-configuration root that cannot even be looked at is neither
// secured nor a reason to refuse the start: only what is seen to be there is
// locked down. Each case makes the look-up fail with another error, one that
// holds for root as well (mode bits do not stop root).
TEST_F(LaunchOptionsTest, AgentConfigurationRootThatCannotBeLookedAtIsLeftAlone) {
  struct Case {
    const char* name;
    // Prepares the case's directory and returns the agent-configuration root.
    std::function<fs::path(const fs::path&)> arrange;
  };
  const std::vector<Case> cases = {
      {"a component is a regular file (ENOTDIR)",
       [](const fs::path& t) {
         write_file(t / "file");
         return t / "file" / "agents";
       }},
      {"a component is a loop of links (ELOOP)",
       [](const fs::path& t) {
         fs::create_symlink(t / "loop", t / "loop");
         return t / "loop" / "agents";
       }},
      {"a component is longer than a name may be (ENAMETOOLONG)",
       [](const fs::path& t) { return t / std::string(300, 'a') / "agents"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path case_root = tmp() / "case";
    fs::create_directory(case_root);
    const fs::path agents = c.arrange(case_root);
    struct stat status {};
    // Checks that the case really produces a non-ENOENT failure here, so the test exercises what
    // it claims. errno is copied immediately, before any other call can change it.
    const int looked = ::lstat(agents.c_str(), &status);
    const int error = errno;
    ASSERT_NE(looked, 0);
    ASSERT_NE(error, ENOENT) << "the case must fail otherwise than with a missing path";
    auto options = resolve_launch_options({"--agent-config-root", agents.native()},
                                          case_root / "data");
    // The start must succeed and return the unexamined path exactly as given.
    ASSERT_TRUE(options.ok()) << options.error();
    EXPECT_EQ(options->agent_config_root, agents);
    fs::remove_all(case_root);
  }
}

// The same for a parent without search permission (EACCES), which needs an
// unprivileged user: run as root, the look-up and the start happen in a child
// process that has given up root for "nobody".
TEST_F(LaunchOptionsTest, AgentConfigurationRootBehindAParentWithoutSearchPermission) {
  constexpr uid_t kNobody = 65534;
  const bool as_root = ::geteuid() == 0;
  const fs::path case_root = tmp() / "case";
  fs::create_directory(case_root);
  // As root, the temporary root becomes 0711 so the unprivileged child can pass through it without
  // listing it. The case directory is handed to that user so the child can create directories in
  // it.
  if (as_root) {
    // The child must reach and write its directory.
    ASSERT_EQ(::chmod(tmp().c_str(), 0711), 0);
    ASSERT_EQ(::chown(case_root.c_str(), kNobody, kNobody), 0);
  }
  const fs::path locked = case_root / "locked";
  const fs::path agents = locked / "agents";

  // 0: started and left the directory as it was; 1: refused or touched it;
  // 2: the look-up did not fail with EACCES; 3: could not give up root.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // Supplementary groups and the gid are dropped before the uid. Once setuid succeeds, the
    // process may no longer change its groups.
    if (as_root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 ||
                    ::setuid(kNobody) != 0)) {
      ::_exit(3);
    }
    // agents is created first and then locked loses its search bit. After that, agents can no
    // longer be looked at, though it exists with mode 0755.
    if (::mkdir(locked.c_str(), 0700) != 0 || ::mkdir(agents.c_str(), 0755) != 0 ||
        ::chmod(locked.c_str(), 0600) != 0) {
      ::_exit(1);
    }
    struct stat status {};
    if (::lstat(agents.c_str(), &status) == 0 || errno != EACCES) ::_exit(2);
    auto options = resolve_launch_options({"--agent-config-root", agents.native()},
                                          case_root / "data");
    // The outcome is captured while locked is still closed. locked then regains 0700, so mode_of
    // can see that agents still has 0755 and TearDown can remove the tree.
    const bool ok = options.ok() && options->agent_config_root == agents;
    ::chmod(locked.c_str(), 0700);
    ::_exit(ok && mode_of(agents) == 0755u ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit code 3 means the environment refused the identity change. That is reported as a skip
  // rather than a failure.
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "root could not become an unprivileged user here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Relative arguments are resolved against the temporary root, set as the working directory below.
// The workspace link resolves to its real target and "rel/./state" is normalised. The agent root
// keeps its "/./" byte for byte.
TEST_F(LaunchOptionsTest, CommandLinePathsAreCanonicalisedButTheAgentRootIsKept) {
  make_dir(tmp() / "real-ws", 0755);
  fs::create_directory_symlink(tmp() / "real-ws", tmp() / "ws-link");
  const ScopedWorkingDirectory cwd(tmp());

  const std::string agents = (tmp() / "a" / "." / "agents").native();
  auto options = resolve({"--workspace", "ws-link", "--private-state", "rel/./state",
                          "--agent-config-root", agents, "--project", "p"});
  ASSERT_TRUE(options.ok()) << options.error();
  EXPECT_EQ(options->workspace, tmp() / "real-ws");
  EXPECT_EQ(options->private_state, tmp() / "rel" / "state");
  EXPECT_EQ(options->agent_config_root.native(), agents);
  // Private-state parents made on the way are owner-only too; nothing is made
  // under the data directory when every path is given.
  EXPECT_EQ(mode_of(tmp() / "rel"), 0700u);
  // All four paths are given, so the data directory is never created.
  EXPECT_FALSE(present(data_dir()));
}

TEST_F(LaunchOptionsTest, SmokeModeWorksUnderItsOwnTemporaryRoot) {
  const fs::path tmpdir = tmp() / "tmpdir";
  fs::create_directory(tmpdir);
  // TMPDIR is pointed into the temporary root so the smoke root is created where the test can
  // inspect it.
  const ScopedEnv env("TMPDIR", tmpdir.native());
  make_dir(tmp() / "outside-dir", 0755);
  write_file(tmp() / "outside-dir" / "keep");
  write_file(tmp() / "outside-file");

  fs::path smoke_root;
  {
    auto options = resolve({"--smoke"});
    ASSERT_TRUE(options.ok()) << options.error();
    ASSERT_NE(options->smoke_root, nullptr);
    EXPECT_TRUE(options->smoke);
    EXPECT_EQ(options->project, "desktop-smoke");

    // The path is copied out because smoke_root owns the directory, and the tree disappears once
    // options goes out of scope at the closing brace.
    smoke_root = options->smoke_root->path();
    EXPECT_EQ(smoke_root.parent_path(), tmpdir);
    const std::string name = smoke_root.filename().native();
    EXPECT_EQ(name.rfind("kestrune-desktop-smoke-", 0), 0u) << name;
    // The name is the fixed prefix plus six generated characters, matching the length of an XXXXXX
    // template.
    EXPECT_EQ(name.size(), std::string("kestrune-desktop-smoke-").size() + 6);

    EXPECT_EQ(options->workspace, smoke_root / "workspaces" / "desktop-smoke");
    EXPECT_EQ(options->private_state, smoke_root / "state" / "desktop-smoke");
    EXPECT_EQ(mode_of(smoke_root / "state"), 0700u);
    EXPECT_EQ(mode_of(options->private_state), 0700u);
    EXPECT_EQ(options->agent_config_root, smoke_root / "agent-config");
    EXPECT_FALSE(present(smoke_root / "agent-config"));
    EXPECT_FALSE(present(data_dir()));

    // What a run leaves behind, including links that point out of the root.
    write_file(options->private_state / "nested" / "deep" / "file");
    fs::create_directory_symlink(tmp() / "outside-dir", options->workspace / "dir-link");
    fs::create_symlink(tmp() / "outside-file", options->workspace / "file-link");
  }
  // After the scope ends the smoke root is gone, while both link targets outside it survive.
  EXPECT_FALSE(present(smoke_root));
  EXPECT_TRUE(fs::is_regular_file(tmp() / "outside-dir" / "keep"));
  EXPECT_TRUE(fs::is_regular_file(tmp() / "outside-file"));
}

TEST_F(LaunchOptionsTest, SmokeRootUnderARelativeTemporaryDirectoryIsAbsolute) {
  fs::create_directories(tmp() / "work" / "tmpdir");
  const ScopedWorkingDirectory cwd(tmp() / "work");
  // Path equality compares element by element, so "../work/tmpdir" passes only if the code
  // normalises the directory, not merely makes it absolute.
  for (const std::string relative : {"tmpdir", "./tmpdir", "../work/tmpdir"}) {
    const ScopedEnv env("TMPDIR", relative);
    fs::path smoke_root;
    {
      auto options = resolve({"--smoke"});
      ASSERT_TRUE(options.ok()) << relative << ": " << options.error();
      smoke_root = options->smoke_root->path();
      EXPECT_EQ(smoke_root.parent_path(), tmp() / "work" / "tmpdir") << relative;
      EXPECT_EQ(options->agent_config_root, smoke_root / "agent-config");
      EXPECT_EQ(options->private_state, smoke_root / "state" / "desktop-smoke");
      // Removal must not depend on the working directory of the moment.
      fs::current_path(tmp());
    }
    EXPECT_FALSE(present(smoke_root)) << relative;
    // Moves back for the next iteration. The ScopedWorkingDirectory restores the original
    // directory when the test ends.
    fs::current_path(tmp() / "work");
  }
}

TEST_F(LaunchOptionsTest, SmokeRootThatCannotBeCreatedIsReported) {
  // TMPDIR names a directory that does not exist, so creating the smoke root fails.
  const ScopedEnv env("TMPDIR", (tmp() / "missing").native());
  auto options = resolve({"--smoke"});
  ASSERT_FALSE(options.ok());
  EXPECT_EQ(options.error(), kSmokeRootFailed);
}

// Refusals that come before any directory is made, in their order of precedence.
TEST_F(LaunchOptionsTest, RefusedCommandLinesCreateNothing) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // Parsing errors win over the smoke rule: a repeated --smoke is a usage error and a --project
  // without its value is a missing value. --smoke with any other option is refused whichever comes
  // first. Any value starting with "--" counts as missing, even "--" itself. Names must match
  // exactly, so "=" forms, short forms, capitals and trailing spaces are refused. The whole line
  // is parsed before the project is checked, and the project rule comes before the agent-root
  // rule.
  const std::vector<Case> cases = {
      {{"--smoke", "--project", "abc"}, kSmokeAlone},
      {{"--project", "abc", "--smoke"}, kSmokeAlone},
      {{"--smoke", "--agent-config-root", "/x"}, kSmokeAlone},
      {{"--smoke", "--smoke"}, kUsage},
      {{"--smoke", "bogus"}, kUsage},
      {{"--smoke", "--project"}, kMissingValue},
      {{"--project"}, kMissingValue},
      {{"--project", "--smoke"}, kMissingValue},
      {{"--workspace", "--"}, kMissingValue},
      {{"--workspace", "--anything"}, kMissingValue},
      {{"--project", "a", "--project", "b"}, kDuplicate},
      {{"--project", "a", "--project", "a"}, kDuplicate},
      {{"--project", "a", "--project"}, kMissingValue},
      {{"--project", "bad.id", "--bogus"}, kUsage},
      {{"--workspace=/x"}, kUsage},
      {{"-w", "/x"}, kUsage},
      {{"--Project", "a"}, kUsage},
      {{"--project ", "a"}, kUsage},
      {{"positional"}, kUsage},
      {{""}, kUsage},
      {{"--project", "a", "extra"}, kUsage},
      {{"\xff--smoke"}, kUsage},
      {{"--project", "\xff"}, kProjectNotText},
      {{"--project", "ab\xc3"}, kProjectNotText},
      {{"--project", "\xc0\xaf"}, kProjectNotText},
      {{"--project", "\xed\xa0\x80"}, kProjectNotText},
      // A lone hyphen or hyphen-letter is a value, not a missing one.
      {{"--project", "-"}, kProjectRule},
      {{"--project", "-a"}, kProjectRule},
      {{"--project", "bad.id", "--agent-config-root", "relative"}, kProjectRule},
      {{"--agent-config-root", "relative/agents"}, kAgentConfigPath},
  };
  for (const auto& c : cases) {
    // Each argument is bracketed so empty strings and trailing spaces show up in the failure
    // trace.
    std::string shown;
    for (const auto& argument : c.arguments) {
      shown += "[" + argument + "]";
    }
    SCOPED_TRACE(shown);
    auto options = resolve(c.arguments);
    ASSERT_FALSE(options.ok());
    EXPECT_EQ(options.error(), c.message);
    EXPECT_FALSE(present(data_dir()));
  }
}

TEST_F(LaunchOptionsTest, ProjectIdentifiers) {
  struct Case {
    std::string project;
    bool accepted;
  };
  // Boundaries: 64 characters pass and 65 fail. The first character must be a letter or digit, so
  // "-a" and "_a" fail while "9lives" passes. Non-ASCII letters are valid text but still break the
  // rule, so they get the rule message rather than the not-text one.
  const std::vector<Case> cases = {
      {"a", true},
      {std::string(64, 'a'), true},
      {"Z9_-x", true},
      {"9lives", true},
      {"", false},
      {std::string(65, 'a'), false},
      {"-a", false},
      {"_a", false},
      {"a.b", false},
      {"a/b", false},
      {"..", false},
      {"a b", false},
      {"caf\xc3\xa9", false},
      {"\xc3\xa9t\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("project [" + c.project + "]");
    auto options = resolve({"--project", c.project});
    if (c.accepted) {
      ASSERT_TRUE(options.ok()) << options.error();
      EXPECT_EQ(options->project, c.project);
      EXPECT_EQ(options->workspace, root() / "workspaces" / c.project);
      EXPECT_EQ(options->private_state, root() / "state" / c.project);
    } else {
      ASSERT_FALSE(options.ok());
      EXPECT_EQ(options.error(), kProjectRule);
    }
  }
}

// The maximum length comes from the caller, as the 128/129 and 3/4 pairs show. The rule itself
// admits only ASCII letters, digits, "-" and "_".
TEST(IdentifierRule, LengthLimitIsTheCallersAndOnlyAsciiIsAllowed) {
  struct Case {
    std::string text;
    std::size_t max;
    bool valid;
  };
  // The string with an embedded NUL is built with an explicit length of 3. Otherwise the literal
  // would end at the NUL and the test would check "a".
  const std::vector<Case> cases = {
      {std::string(128, 'f'), 128, true},  {std::string(129, 'f'), 128, false},
      {"abc", 3, true},                    {"abcd", 3, false},
      {"A-_0", 4, true},                   {std::string("a\0b", 3), 8, false},
      {"a\xff", 8, false},                 {"a~", 8, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kestrune::is_valid_identifier(c.text, c.max), c.valid) << c.text << " / " << c.max;
  }
}

TEST_F(LaunchOptionsTest, AgentConfigurationRootMustBeAbsoluteWithoutParentSteps) {
  struct Case {
    std::string path;  // "@" stands for the temporary root
    bool accepted;
  };
  // Only ".." as a whole component is refused, anywhere, including at the end. "..agents" and
  // "agents.." are ordinary names. "." and doubled separators are accepted and kept verbatim.
  // "/../agents" is refused even though at the filesystem root it names the same place. Empty and
  // relative paths fail.
  const std::vector<Case> cases = {
      {"@/a/./agents", true},     {"@//agents//", true},     {"@/..agents", true},
      {"@/agents..", true},       {"relative", false},       {"./agents", false},
      {"", false},                {"@/a/../agents", false},  {"@/agents/..", false},
      {"/../agents", false},
  };
  for (const auto& c : cases) {
    std::string path = c.path;
    // "@" is replaced by the temporary root so that accepted paths are real absolute paths inside
    // it.
    if (!path.empty() && path[0] == '@') {
      path = tmp().native() + path.substr(1);
    }
    SCOPED_TRACE("agent root [" + path + "]");
    auto options = resolve({"--agent-config-root", path});
    if (c.accepted) {
      ASSERT_TRUE(options.ok()) << options.error();
      EXPECT_EQ(options->agent_config_root.native(), path);
      // Accepting a path never creates it.
      EXPECT_FALSE(present(path));
    } else {
      ASSERT_FALSE(options.ok());
      EXPECT_EQ(options.error(), kAgentConfigPath);
    }
  }
}

using SecurePrivateDirTest = TempRootTest;

// A real directory is tightened from 0777 to 0700. Every other kind of entry, and a missing path,
// fails with exactly the message the caller passed. The link's target and the pipe keep their
// modes.
TEST_F(SecurePrivateDirTest, OnlyARealDirectoryIsSecured) {
  make_dir(tmp() / "dir", 0777);
  ASSERT_TRUE(kestrune::secure_private_dir(tmp() / "dir", "unused").ok());
  EXPECT_EQ(mode_of(tmp() / "dir"), 0700u);

  make_dir(tmp() / "target", 0755);
  fs::create_directory_symlink(tmp() / "target", tmp() / "link");
  write_file(tmp() / "file");
  // A named pipe must be refused without waiting for a writer.
  make_fifo(tmp() / "pipe");
  for (const char* name : {"link", "file", "pipe", "missing"}) {
    SCOPED_TRACE(name);
    auto secured = kestrune::secure_private_dir(tmp() / name, "the caller's message");
    ASSERT_FALSE(secured.ok());
    EXPECT_EQ(secured.error(), "the caller's message");
  }
  EXPECT_EQ(mode_of(tmp() / "target"), 0755u);
  EXPECT_EQ(mode_of(tmp() / "pipe"), 0600u);
}

using TemporaryDirectoryTest = TempRootTest;

// TemporaryDirectory::create makes a uniquely named directory under the given parent. Destroying
// the result removes the whole tree, including a read-only directory, a pipe and links. Link
// targets are never followed.
TEST_F(TemporaryDirectoryTest, ReleaseRemovesTheTreeButNothingALinkPointsTo) {
  make_dir(tmp() / "outside", 0755);
  write_file(tmp() / "outside" / "keep");

  fs::path made;
  {
    auto created = kestrune::TemporaryDirectory::create(tmp(), "prefix-");
    ASSERT_TRUE(created.ok()) << created.error();
    // The path is copied out before the owning object is destroyed at the closing brace.
    made = (*created)->path();
    EXPECT_EQ(made.parent_path(), tmp());
    EXPECT_EQ(made.filename().native().size(), std::string("prefix-").size() + 6);
    EXPECT_TRUE(fs::is_directory(made));

    write_file(made / "a" / "b" / "c" / "file");
    make_dir(made / "a" / "locked", 0500);
    fs::create_directory_symlink(tmp() / "outside", made / "a" / "to-outside");
    fs::create_symlink(tmp() / "outside" / "keep", made / "file-link");
    make_fifo(made / "pipe");
  }
  EXPECT_FALSE(present(made));
  EXPECT_TRUE(fs::is_regular_file(tmp() / "outside" / "keep"));

  // Two directories from the same prefix never collide.
  auto first = kestrune::TemporaryDirectory::create(tmp(), "same-");
  auto second = kestrune::TemporaryDirectory::create(tmp(), "same-");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE((*first)->path(), (*second)->path());

  // A parent directory that does not exist makes create fail instead of creating it.
  EXPECT_FALSE(kestrune::TemporaryDirectory::create(tmp() / "missing", "x-").ok());
}

// A program directory holding both service executables and a resource
// directory holding web/index.html, then one thing broken per case.
class SidecarPathsTest : public TempRootTest {
 protected:
  // An "outside" tree repeats the installation's names so the link cases can point at real,
  // well-formed files outside it.
  void SetUp() override {
    TempRootTest::SetUp();
    write_file(program_dir() / "kestrune-web");
    write_file(program_dir() / "kestrune-bridge");
    write_file(resource_dir() / "web" / "index.html");
    make_dir(tmp() / "outside" / "web", 0755);
    write_file(tmp() / "outside" / "web" / "index.html");
    write_file(tmp() / "outside" / "kestrune-web");
  }
  fs::path program_dir() const { return tmp() / "app" / "bin"; }
  fs::path resource_dir() const { return tmp() / "app" / "res"; }
};

// Returned paths are joined lexically from the arguments. Directory links are accepted and are not
// resolved.
TEST_F(SidecarPathsTest, ACompleteInstallationGivesTheJoinedPaths) {
  auto paths = kestrune::resolve_sidecar_paths(program_dir(), resource_dir());
  ASSERT_TRUE(paths.ok()) << paths.error();
  EXPECT_EQ(paths->web_executable, program_dir() / "kestrune-web");
  EXPECT_EQ(paths->web_dir, resource_dir() / "web");

  // Directories reached through links are fine; the paths stay as joined.
  fs::create_directory_symlink(program_dir(), tmp() / "bin-link");
  fs::create_directory_symlink(resource_dir(), tmp() / "res-link");
  paths = kestrune::resolve_sidecar_paths(tmp() / "bin-link", tmp() / "res-link");
  ASSERT_TRUE(paths.ok()) << paths.error();
  EXPECT_EQ(paths->web_executable, tmp() / "bin-link" / "kestrune-web");
  EXPECT_EQ(paths->web_dir, tmp() / "res-link" / "web");
}

TEST_F(SidecarPathsTest, MissingOrMisplacedFilesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& bin, const fs::path& res, const fs::path& outside)> arrange;
  };
  // Removes whatever is at the path and puts a symbolic link to target in its place.
  const auto replace_with_link = [](const fs::path& path, const fs::path& target) {
    fs::remove_all(path);
    fs::create_symlink(target, path);
  };
  // Every case breaks one entry and expects the same message. The executables and the index must
  // be regular files themselves and the web entry a real directory, even when a link points inside
  // the installation. The companion executable is required although no returned field names it.
  const std::vector<Case> cases = {
      {"service executable missing",
       [](const fs::path& bin, const fs::path&, const fs::path&) {
         fs::remove(bin / "kestrune-web");
       }},
      {"service executable is a link to a file inside",
       [&](const fs::path& bin, const fs::path&, const fs::path&) {
         fs::rename(bin / "kestrune-web", bin / "real-web");
         replace_with_link(bin / "kestrune-web", bin / "real-web");
       }},
      {"service executable is a link to a file outside",
       [&](const fs::path& bin, const fs::path&, const fs::path& outside) {
         replace_with_link(bin / "kestrune-web", outside / "kestrune-web");
       }},
      {"service executable is a directory",
       [](const fs::path& bin, const fs::path&, const fs::path&) {
         fs::remove(bin / "kestrune-web");
         fs::create_directory(bin / "kestrune-web");
       }},
      {"companion missing",
       [](const fs::path& bin, const fs::path&, const fs::path&) {
         fs::remove(bin / "kestrune-bridge");
       }},
      {"companion is a link",
       [&](const fs::path& bin, const fs::path&, const fs::path& outside) {
         replace_with_link(bin / "kestrune-bridge", outside / "kestrune-web");
       }},
      {"web directory missing",
       [](const fs::path&, const fs::path& res, const fs::path&) { fs::remove_all(res / "web"); }},
      {"web directory is a link to a directory inside",
       [&](const fs::path&, const fs::path& res, const fs::path&) {
         fs::rename(res / "web", res / "real-web");
         replace_with_link(res / "web", res / "real-web");
       }},
      {"web directory is a link to a directory outside",
       [&](const fs::path&, const fs::path& res, const fs::path& outside) {
         replace_with_link(res / "web", outside / "web");
       }},
      {"web directory is a file",
       [](const fs::path&, const fs::path& res, const fs::path&) {
         fs::remove_all(res / "web");
         write_file(res / "web");
       }},
      {"index missing",
       [](const fs::path&, const fs::path& res, const fs::path&) {
         fs::remove(res / "web" / "index.html");
       }},
      {"index is a link to a file outside",
       [&](const fs::path&, const fs::path& res, const fs::path& outside) {
         replace_with_link(res / "web" / "index.html", outside / "web" / "index.html");
       }},
      {"index is a directory",
       [](const fs::path&, const fs::path& res, const fs::path&) {
         fs::remove(res / "web" / "index.html");
         fs::create_directory(res / "web" / "index.html");
       }},
      {"resource directory missing",
       [](const fs::path&, const fs::path& res, const fs::path&) { fs::remove_all(res); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = tmp() / "case";
    fs::create_directory(base);
    // Each case gets a fresh copy of both trees, so one case's damage never carries into the next.
    fs::copy(tmp() / "app", base / "app", fs::copy_options::recursive);
    fs::copy(tmp() / "outside", base / "outside", fs::copy_options::recursive);
    c.arrange(base / "app" / "bin", base / "app" / "res", base / "outside");
    auto paths = kestrune::resolve_sidecar_paths(base / "app" / "bin", base / "app" / "res");
    ASSERT_FALSE(paths.ok());
    EXPECT_EQ(paths.error(), kResourcesMissing);
    fs::remove_all(base);
  }
}

// An empty program directory is reported before the resources are examined, even though the
// resource directory does not exist either.
TEST_F(SidecarPathsTest, UnknownProgramDirectoryIsReportedFirst) {
  auto paths = kestrune::resolve_sidecar_paths(fs::path(), tmp() / "nowhere");
  ASSERT_FALSE(paths.ok());
  EXPECT_EQ(paths.error(), kProgramDirUnknown);
  EXPECT_EQ(kestrune::resources_missing_error(), kResourcesMissing);
}

// This test makes its own temporary directory rather than using the fixture.
// kestrune::is_regular_file does not follow links, and a path below a regular file yields false
// rather than an error.
TEST(IsRegularFile, OnlyARegularFileItselfCounts) {
  std::string pattern = (fs::temp_directory_path() / "kestrune-regular-XXXXXX").native();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir(pattern);
  write_file(dir / "file");
  fs::create_symlink(dir / "file", dir / "link");
  make_fifo(dir / "pipe");

  EXPECT_TRUE(kestrune::is_regular_file(dir / "file"));
  EXPECT_FALSE(kestrune::is_regular_file(dir / "link"));
  EXPECT_FALSE(kestrune::is_regular_file(dir / "pipe"));
  EXPECT_FALSE(kestrune::is_regular_file(dir));
  EXPECT_FALSE(kestrune::is_regular_file(dir / "missing"));
  EXPECT_FALSE(kestrune::is_regular_file(dir / "file" / "below"));
  fs::remove_all(dir);
}

TEST(TitleWithoutVersion, DropsTheFirstVersionedProductName) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Only the first occurrence of the exact versioned name is shortened. A second occurrence and
  // other version numbers are left as they are, and an empty title stays empty.
  const std::vector<Case> cases = {
      {"Kestrune 0.2.12 — 已连接现有后台", "Kestrune — 已连接现有后台"},
      {"Kestrune 0.2.12", "Kestrune"},
      {"Kestrune 0.2.12 / Kestrune 0.2.12", "Kestrune / Kestrune 0.2.12"},
      {"前缀 Kestrune 0.2.12 后缀", "前缀 Kestrune 后缀"},
      {"Kestrune — 后台版本需要核对", "Kestrune — 后台版本需要核对"},
      {"Kestrune 0.2.13", "Kestrune 0.2.13"},
      {"Kestrune 0.2.1", "Kestrune 0.2.1"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kestrune::title_without_version(c.input), c.expected) << c.input;
  }
}

}  // namespace
