// The stand-in service's handling of what a client sends: the request head's
// end and its control characters, the static files' request paths, the
// attachment upload's target and name down to the stored file, the test
// faults' environment and the command line.
//
// Input: one letter, then its bytes:
// "h" a request head as it arrives; "s" a static file's request path;
// "u" an upload's request target, "\n", then the file's bytes;
// "t" environment lines "NAME=value"; "c" arguments separated by NUL bytes.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "attachments.hpp"
#include "command_line.hpp"
#include "connections.hpp"
#include "fuzz_support.hpp"
#include "static_files.hpp"
#include "test_options.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrune::web;

void head(std::string_view bytes) {
  const std::size_t end = request_head_end(bytes);
  if (end == std::string_view::npos) return;
  fuzz::require(end >= 3 && end <= bytes.size() && bytes.substr(end - 3, 3) == "\n\r\n",
                "a head that does not end in a blank line");
  // Searching on from any point before the end finds the same end.
  for (std::size_t from : {std::size_t{0}, (end - 3) / 2, end - 3}) {
    fuzz::require(request_head_end(bytes, from) == end,
                  "a head end that depends on where the search began");
  }
  (void)head_has_control_characters(bytes.substr(0, end));
}

const fs::path& web_dir() {
  static const fs::path dir = [] {
    const fs::path root = fuzz::scratch() / "web-root";
    fuzz::reset_dir(root / "web" / "assets");
    fuzz::write_file(root / "web" / "index.html", "<!doctype html>");
    fuzz::write_file(root / "web" / "assets" / "app.js", "1");
    fuzz::write_file(root / "secret.txt", "outside");
    fs::create_symlink(root / "secret.txt", root / "web" / "escape.txt");
    fs::create_symlink(root / "web" / "index.html", root / "web" / "inside.html");
    fs::create_directory_symlink(root, root / "web" / "up");
    return fs::canonical(root / "web");
  }();
  return dir;
}

void static_path(std::string_view path) {
  const auto file = resolve_static_file(web_dir(), path);
  if (!file) return;
  fuzz::require(path_contains(web_dir(), *file) && fs::is_regular_file(*file),
                "a static file outside the web directory");
  (void)content_type_for(*file);
}

void upload(std::string_view input) {
  const std::string_view target = fuzz::take_field(input);
  const auto raw = single_query_value(target, "name");
  if (!raw) return;
  const auto decoded = percent_decode(*raw);
  if (!decoded) return;
  const auto name = attachment_file_name(*decoded);
  if (!name) return;
  fuzz::require(!name->empty() && *name != "." && *name != ".." &&
                    name->find('/') == std::string::npos && name->find('\0') == std::string::npos &&
                    name->size() <= kMaxAttachmentNameBytes && is_valid_utf8(*name),
                "an attachment name that is not a plain file name");
  const std::string numbered = numbered_file_name(*name, 9999);
  fuzz::require(numbered.size() <= 255 && is_valid_utf8(numbered),
                "a numbered attachment name over the file name limit");
  const fs::path workspace = fuzz::scratch() / "workspace";
  fuzz::reset_dir(workspace);
  const auto stored = store_attachment(workspace, "demo-project", *name, input);
  fuzz::require(stored.ok(), "a plain attachment name that cannot be stored");
  fuzz::require(stored->parent_path() == attachment_folder(workspace, "demo-project"),
                "an attachment stored outside its folder");
}

void environment(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> variables;
  for (const std::string& line : fuzz::split_all(text, '\n')) {
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    variables.emplace_back(line.substr(0, equals), line.substr(equals + 1));
  }
  const auto options = read_test_options(variables);
  if (!options) {
    // The refusal names a variable, never its value: a short fixed text, then
    // one of the names.
    const std::string_view error = options.error();
    bool names_one = false;
    for (const auto& variable : variables) {
      const std::string& name = variable.first;
      if (error.size() >= name.size() && error.size() - name.size() <= 32 &&
          error.substr(error.size() - name.size()) == name) {
        names_one = true;
      }
    }
    fuzz::require(names_one, "a refusal that is not a short text naming a variable");
  }
}

void command_line(std::string_view text) {
  const auto parsed = parse_command_line(fuzz::split_all(text, '\0'));
  if (!parsed || parsed->version_only) return;
  const ServiceArguments& arguments = parsed->arguments;
  fuzz::require(is_valid_identifier(arguments.project, 64), "a command line without its project");
  for (const fs::path* path : {&arguments.workspace, &arguments.private_state, &arguments.web_dir,
                               &arguments.ready_file, &arguments.agent_config_root}) {
    fuzz::require(is_valid_utf8(path->native()), "a path that is not text");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes = fuzz::as_text(data + 1, size - 1);
  switch (data[0]) {
    case 'h':
      head(bytes);
      break;
    case 's':
      static_path(bytes);
      break;
    case 'u':
      upload(bytes);
      break;
    case 't':
      environment(bytes);
      break;
    case 'c':
      command_line(bytes);
      break;
    default:
      break;
  }
  return 0;
}
