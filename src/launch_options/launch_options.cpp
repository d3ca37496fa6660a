#include "launch_options/launch_options.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

namespace kestrune {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUsage =
    "支持 --workspace、--private-state、--project、--agent-config-root 或独立的 --smoke。";
constexpr std::string_view kMissingValue = "启动参数缺少值。";
constexpr std::string_view kDuplicate = "启动参数重复。";
constexpr std::string_view kSmokeAlone = "--smoke 必须单独使用，不能连接真实工作区。";
constexpr std::string_view kSmokeRootFailed = "无法创建临时验收目录。";
constexpr std::string_view kProjectNotText = "Project 标识必须是有效文本。";
constexpr std::string_view kProjectRule =
    "Project 标识须为 1–64 位字母、数字、横线或下划线，并以字母或数字开头。";
constexpr std::string_view kAgentConfigNotAbsolute = "渠道目录必须是没有上级跳转的绝对路径。";
constexpr std::string_view kCreateFailed = "无法创建工作区或私有状态目录。";
constexpr std::string_view kParentNotSecured = "无法设置私有状态父目录权限。";
constexpr std::string_view kPrivateStateNotReal = "私有状态目录必须是常规目录，不能是符号链接。";
constexpr std::string_view kAgentConfigNotSecured = "无法设置渠道配置目录权限。";
constexpr std::string_view kWorkspaceUnresolved = "无法解析工作区目录。";
constexpr std::string_view kPrivateStateUnresolved = "无法解析私有状态目录。";
constexpr std::string_view kProgramDirUnknown = "无法定位桌面程序目录。";
constexpr std::string_view kResourcesMissing =
    "桌面服务或 Web 资源缺失，请先运行 npm --prefix desktop run prepare:app。";

constexpr std::string_view kSmokeRootPrefix = "kestrune-desktop-smoke-";
constexpr std::string_view kDefaultProject = "first-trune";
constexpr std::string_view kSmokeProject = "desktop-smoke";
constexpr std::size_t kProjectMaxLength = 64;

// The version that older builds put into window titles.
constexpr std::string_view kVersionedTitle = "Kestrune 0.2.12";
constexpr std::string_view kPlainTitle = "Kestrune";

platform::Error fail(std::string_view message) { return platform::fail(std::string(message)); }

// Owns a descriptor and closes it on every path.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Strict UTF-8 check: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
    } else if (lead == 0xE0) {
      extra = 2;
      low = 0xA0;
    } else if (lead == 0xED) {
      extra = 2;
      high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
      extra = 2;
    } else if (lead == 0xF0) {
      extra = 3;
      low = 0x90;
    } else if (lead == 0xF4) {
      extra = 3;
      high = 0x8F;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      extra = 3;
    } else {
      return false;
    }
    if (text.size() - i <= extra) {
      return false;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      const unsigned char min = k == 1 ? low : 0x80;
      const unsigned char max = k == 1 ? high : 0xBF;
      if (next < min || next > max) {
        return false;
      }
    }
    i += extra + 1;
  }
  return true;
}

// The components of a path as written, the way a lexical comparison sees them:
// repeated separators and "." components are dropped, ".." is kept as it stands.
struct Components {
  bool absolute = false;
  std::vector<std::string> parts;
};

Components components_of(std::string_view text) {
  Components result;
  result.absolute = !text.empty() && text.front() == '/';
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const std::string_view part = text.substr(pos, end - pos);
    if (!part.empty() && part != ".") {
      result.parts.emplace_back(part);
    }
    pos = end + 1;
  }
  return result;
}

// True when `path` begins with `prefix`, component by component (equal paths count).
bool starts_with_components(const Components& path, const Components& prefix) {
  if (path.absolute != prefix.absolute || path.parts.size() < prefix.parts.size()) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.parts.size(); ++i) {
    if (path.parts[i] != prefix.parts[i]) {
      return false;
    }
  }
  return true;
}

// The parent directory of a path as written, or nothing for "/" and "".
std::optional<Components> parent_of(const Components& path) {
  if (path.parts.empty()) {
    return std::nullopt;
  }
  Components parent = path;
  parent.parts.pop_back();
  return parent;
}

std::string join_components(const Components& path) {
  std::string text = path.absolute ? "/" : "";
  for (std::size_t i = 0; i < path.parts.size(); ++i) {
    if (i > 0) {
      text += '/';
    }
    text += path.parts[i];
  }
  return text;
}

bool is_directory_following_links(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool is_directory_not_following_links(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Creates the directory and every missing parent, each new one with `mode`
// (less the umask). An existing directory, or a link to one, is no error.
bool create_directories(const fs::path& path, mode_t mode) {
  if (path.empty()) {
    return false;
  }
  if (::mkdir(path.c_str(), mode) == 0) {
    return true;
  }
  if (errno == ENOENT) {
    const fs::path parent = path.parent_path();
    if (parent.empty() || parent == path) {
      return false;
    }
    if (!create_directories(parent, mode)) {
      return false;
    }
    if (::mkdir(path.c_str(), mode) == 0) {
      return true;
    }
  }
  // Someone else may have created it in between, or it existed all along.
  return is_directory_following_links(path);
}

std::optional<fs::path> canonical_path(const fs::path& path) {
  std::error_code error;
  fs::path result = fs::canonical(path, error);
  if (error) {
    return std::nullopt;
  }
  return result;
}

// Removes what `parent_fd` holds under `name`, never following a symbolic link:
// links are removed as links, and every directory is entered through a
// descriptor opened with O_NOFOLLOW relative to its parent's.
void remove_tree_at(int parent_fd, const char* name) {
  if (::unlinkat(parent_fd, name, 0) == 0 || (errno != EISDIR && errno != EPERM)) {
    return;
  }
  const int fd =
      ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  // Read the whole listing before removing anything: entries removed while a
  // directory stream is open may or may not show up in it.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..") {
      names.emplace_back(entry_name);
    }
  }
  for (const auto& entry_name : names) {
    remove_tree_at(::dirfd(dir), entry_name.c_str());
  }
  ::closedir(dir);
  ::unlinkat(parent_fd, name, AT_REMOVEDIR);
}

fs::path system_temporary_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && *tmpdir != '\0') {
    return fs::path(tmpdir);
  }
  return fs::path("/tmp");
}

enum class Valued { workspace, private_state, project, agent_config_root };

struct ValuedOption {
  std::string_view name;
  Valued key;
};

constexpr std::array<ValuedOption, 4> kValuedOptions{{
    {"--workspace", Valued::workspace},
    {"--private-state", Valued::private_state},
    {"--project", Valued::project},
    {"--agent-config-root", Valued::agent_config_root},
}};

struct ParsedArguments {
  bool smoke = false;
  std::array<std::optional<std::string>, kValuedOptions.size()> values;

  const std::optional<std::string>& value(Valued key) const {
    return values[static_cast<std::size_t>(key)];
  }
  bool any_value() const {
    for (const auto& value : values) {
      if (value) {
        return true;
      }
    }
    return false;
  }
};

// A value that itself looks like an option means the option's value was left
// out. Replacing invalid UTF-8 never touches a leading "--", so the bytes can
// be tested as they are.
bool looks_like_option(std::string_view value) {
  return value.size() >= 2 && value.substr(0, 2) == "--";
}

platform::Result<ParsedArguments> parse_arguments(const std::vector<std::string>& arguments) {
  ParsedArguments parsed;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--smoke") {
      if (parsed.smoke) {
        return fail(kUsage);
      }
      parsed.smoke = true;
      continue;
    }
    const ValuedOption* option = nullptr;
    for (const auto& candidate : kValuedOptions) {
      if (argument == candidate.name) {
        option = &candidate;
        break;
      }
    }
    if (option == nullptr) {
      return fail(kUsage);
    }
    if (i + 1 >= arguments.size()) {
      return fail(kMissingValue);
    }
    const std::string& value = arguments[++i];
    if (looks_like_option(value)) {
      return fail(kMissingValue);
    }
    auto& slot = parsed.values[static_cast<std::size_t>(option->key)];
    if (slot) {
      return fail(kDuplicate);
    }
    slot = value;
  }
  return parsed;
}

bool is_absolute_without_parent_steps(const std::string& path) {
  if (path.empty() || path.front() != '/') {
    return false;
  }
  for (const auto& part : components_of(path).parts) {
    if (part == "..") {
      return false;
    }
  }
  return true;
}

// Whether the private state's parent is one of the program's own directories,
// which it may lock down. Lexical, component by component; a parent that climbs
// back out of the root with ".." does not lie inside it.
std::optional<fs::path> parent_inside_root(const fs::path& private_state, const fs::path& root) {
  const auto parent = parent_of(components_of(private_state.native()));
  if (!parent) {
    return std::nullopt;
  }
  const Components root_parts = components_of(root.native());
  if (!starts_with_components(*parent, root_parts)) {
    return std::nullopt;
  }
  for (std::size_t i = root_parts.parts.size(); i < parent->parts.size(); ++i) {
    if (parent->parts[i] == "..") {
      return std::nullopt;
    }
  }
  return fs::path(join_components(*parent));
}

// Only what can be seen counts as there: a path that cannot be looked at
// (a parent without search permission, a component that is a file or a loop
// of links, a name too long) is left alone like a missing one. The shell never
// creates this directory, so one it cannot reach is not its to lock down, and
// refusing to start over it would only lock the user out.
bool something_exists_at(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

bool inside(const fs::path& child, const fs::path& parent) {
  return starts_with_components(components_of(child.native()), components_of(parent.native()));
}

}  // namespace

platform::Result<std::unique_ptr<TemporaryDirectory>> TemporaryDirectory::create(
    const fs::path& parent, std::string_view prefix) {
  std::string pattern = (parent / std::string(prefix)).native();
  pattern += "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(kSmokeRootFailed);
  }
  // A relative parent (TMPDIR=tmp) would make every path below the root
  // relative too, which the directory rules refuse, and its removal would
  // depend on the working directory at the time. The directory exists now,
  // so its real absolute path can be taken.
  std::error_code error;
  fs::path absolute = fs::canonical(fs::path(pattern), error);
  if (error) {
    ::rmdir(pattern.c_str());
    return fail(kSmokeRootFailed);
  }
  return std::unique_ptr<TemporaryDirectory>(new TemporaryDirectory(std::move(absolute)));
}

TemporaryDirectory::~TemporaryDirectory() { remove_now(); }

void TemporaryDirectory::remove_now() {
  if (removed_.exchange(true)) return;
  const fs::path parent = path_.has_parent_path() ? path_.parent_path() : fs::path(".");
  const FileDescriptor parent_fd(
      ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!parent_fd.valid()) {
    return;
  }
  remove_tree_at(parent_fd.get(), path_.filename().c_str());
}

fs::path default_workspace_dir(const fs::path& root, std::string_view project) {
  return root / "workspaces" / std::string(project);
}

fs::path default_private_state_dir(const fs::path& root, std::string_view project) {
  return root / "state" / std::string(project);
}

platform::Result<void> secure_private_dir(const fs::path& path, const std::string& message) {
  const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    return platform::fail(message);
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return platform::fail(message);
  }
  int changed = 0;
  do {
    changed = ::fchmod(fd.get(), 0700);
  } while (changed != 0 && errno == EINTR);
  if (changed != 0) {
    return platform::fail(message);
  }
  return platform::success();
}

bool is_valid_identifier(std::string_view text, std::size_t max_length) {
  if (text.empty() || text.size() > max_length) {
    return false;
  }
  const auto is_alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!is_alnum(text.front())) {
    return false;
  }
  for (const char c : text) {
    if (!is_alnum(c) && c != '-' && c != '_') {
      return false;
    }
  }
  return true;
}

platform::Result<LaunchOptions> resolve_launch_options(const std::vector<std::string>& arguments,
                                                       const fs::path& data_dir) {
  auto parsed_result = parse_arguments(arguments);
  if (!parsed_result) {
    return platform::fail(parsed_result.error());
  }
  const ParsedArguments parsed = std::move(parsed_result).value();
  if (parsed.smoke && parsed.any_value()) {
    return fail(kSmokeAlone);
  }

  fs::path root = data_dir / "Kestrune";
  std::shared_ptr<TemporaryDirectory> smoke_root;
  if (parsed.smoke) {
    auto created = TemporaryDirectory::create(system_temporary_dir(), kSmokeRootPrefix);
    if (!created) {
      return fail(kSmokeRootFailed);
    }
    smoke_root = std::move(created).value();
    root = smoke_root->path();
  }

  std::string project(parsed.smoke ? kSmokeProject : kDefaultProject);
  if (const auto& given = parsed.value(Valued::project)) {
    project = *given;
  }
  if (!is_valid_utf8(project)) {
    return fail(kProjectNotText);
  }
  if (!is_valid_identifier(project, kProjectMaxLength)) {
    return fail(kProjectRule);
  }

  const auto& given_workspace = parsed.value(Valued::workspace);
  const fs::path workspace =
      given_workspace ? fs::path(*given_workspace) : default_workspace_dir(root, project);
  const auto& given_private_state = parsed.value(Valued::private_state);
  const fs::path private_state = given_private_state ? fs::path(*given_private_state)
                                                     : default_private_state_dir(root, project);
  const auto& given_agent_config = parsed.value(Valued::agent_config_root);
  const fs::path agent_config_root =
      given_agent_config ? fs::path(*given_agent_config) : root / "agent-config";

  if (!is_absolute_without_parent_steps(agent_config_root.native())) {
    return fail(kAgentConfigNotAbsolute);
  }

  if (!create_directories(workspace, 0777) || !create_directories(private_state, 0700)) {
    return fail(kCreateFailed);
  }

  if (const auto parent = parent_inside_root(private_state, root)) {
    if (auto secured = secure_private_dir(*parent, std::string(kParentNotSecured)); !secured) {
      return platform::fail(secured.error());
    }
  }
  if (auto secured = secure_private_dir(private_state, std::string(kPrivateStateNotReal));
      !secured) {
    return platform::fail(secured.error());
  }
  if (something_exists_at(agent_config_root)) {
    if (auto secured = secure_private_dir(agent_config_root, std::string(kAgentConfigNotSecured));
        !secured) {
      return platform::fail(secured.error());
    }
  }

  auto canonical_workspace = canonical_path(workspace);
  if (!canonical_workspace) {
    return fail(kWorkspaceUnresolved);
  }
  auto canonical_private_state = canonical_path(private_state);
  if (!canonical_private_state) {
    return fail(kPrivateStateUnresolved);
  }

  LaunchOptions options;
  options.workspace = std::move(*canonical_workspace);
  options.private_state = std::move(*canonical_private_state);
  options.project = std::move(project);
  options.agent_config_root = agent_config_root;
  options.smoke_root = std::move(smoke_root);
  options.smoke = parsed.smoke;
  return options;
}

std::string resources_missing_error() { return std::string(kResourcesMissing); }

bool is_regular_file(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

platform::Result<SidecarPaths> resolve_sidecar_paths(const fs::path& program_dir,
                                                     const fs::path& resource_dir) {
  if (program_dir.empty()) {
    return fail(kProgramDirUnknown);
  }
  const fs::path web_executable = program_dir / "kestrune-web";
  const fs::path bridge = program_dir / "kestrune-bridge";
  const fs::path web_dir = resource_dir / "web";
  const fs::path index = web_dir / "index.html";

  if (!kestrune::is_regular_file(web_executable) || !kestrune::is_regular_file(bridge) ||
      !is_directory_not_following_links(web_dir) || !kestrune::is_regular_file(index)) {
    return fail(kResourcesMissing);
  }

  // Canonicalised one after the other; the first that cannot be resolved ends the check.
  const std::array<const fs::path*, 6> to_resolve{&program_dir, &resource_dir, &web_executable,
                                                  &bridge, &web_dir, &index};
  std::array<fs::path, 6> resolved;
  for (std::size_t i = 0; i < to_resolve.size(); ++i) {
    auto canonical = canonical_path(*to_resolve[i]);
    if (!canonical) {
      return fail(kResourcesMissing);
    }
    resolved[i] = std::move(*canonical);
  }
  const auto& [canonical_program_dir, canonical_resource_dir, canonical_web_executable,
               canonical_bridge, canonical_web_dir, canonical_index] = resolved;

  if (!inside(canonical_web_executable, canonical_program_dir) ||
      !inside(canonical_bridge, canonical_program_dir) ||
      !inside(canonical_web_dir, canonical_resource_dir) ||
      !inside(canonical_index, canonical_web_dir)) {
    return fail(kResourcesMissing);
  }

  return SidecarPaths{web_executable, web_dir};
}

std::string title_without_version(std::string_view text) {
  std::string title(text);
  if (const auto at = title.find(kVersionedTitle); at != std::string::npos) {
    title.replace(at, kVersionedTitle.size(), kPlainTitle);
  }
  return title;
}

}  // namespace kestrune
