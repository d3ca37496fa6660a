// The command line of "kestrune-web": exactly the one the desktop shell gives
// it, or "--version" alone.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace kestrune::web {

struct ServiceArguments {
  std::filesystem::path workspace;
  std::filesystem::path private_state;
  std::string project;
  std::filesystem::path web_dir;
  std::filesystem::path ready_file;
  std::filesystem::path agent_config_root;
};

struct CommandLine {
  bool version_only = false;  // "--version" alone
  ServiceArguments arguments;  // filled unless version_only
};

// The identifier rule: 1 to max_length bytes, the first an ASCII letter or
// digit, every other an ASCII letter, digit, "-" or "_".
bool is_valid_identifier(std::string_view text, std::size_t max_length);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF). Paths and names end up in JSON records, which carry
// text only.
bool is_valid_utf8(std::string_view text);

// Reads the arguments after the program name. Fails with a one-line reason when
// the shape, order or a value is wrong; nothing is touched on disk.
platform::Result<CommandLine> parse_command_line(const std::vector<std::string>& args);

// The usage text printed after a refusal.
const char* usage_text();

}  // namespace kestrune::web
