/*
 * Holds the text rules the service applies to identifiers and UTF-8, and parses the fixed argument
 * list the service is started with. parse_command_line reads the flags in one fixed order through
 * a table of slots and checks each value with is_valid_utf8. Only after that does it check the
 * port and, with is_valid_identifier, the project id.
 */
#include "command_line.hpp"

#include <array>

namespace kestrune::web {

// Example: "proj-1_a" passes with max_length 64; "-proj", "" and "proj.1" do not.
bool is_valid_identifier(std::string_view text, std::size_t max_length) {
  if (text.empty() || text.size() > max_length) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(text.front())) return false;
  for (char c : text) {
    if (!alnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// Walks one encoded character at a time. The lead byte fixes the length and the allowed range of
// the second byte, and every later byte must be 0x80 to 0xBF. Example: E0 80 80 is refused because
// after E0 the second byte must be at least A0.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    unsigned char low = 0x80;  // allowed range of the second byte
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      // Refuses continuation bytes used as leads, C0 and C1, which could only start overlong
      // forms, and F5 and above.
      return false;
    }
    // A sequence cut short by the end of the text is refused.
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto byte = static_cast<unsigned char>(text[i + k]);
      if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

const char* usage_text() {
  return "usage: kestrune-web --workspace <dir> --private-state <dir> --project <id> "
         "--web-dir <dir> --port 0 --ready-file <file> --parent-stdin "
         "--agent-config-root <dir>\n"
         "       kestrune-web --version";
}

platform::Result<CommandLine> parse_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  // "--version" followed by anything else reaches the slot walk below and fails there, because it
  // is not "--workspace".
  if (args.size() == 1 && args[0] == "--version") {
    line.version_only = true;
    return line;
  }

  // Each slot: the flag expected at this position and where its value goes
  // (nullptr for "--parent-stdin", which takes none, and for "--port", whose
  // only accepted value is "0").
  ServiceArguments& out = line.arguments;
  std::string port;
  std::string workspace, private_state, web_dir, ready_file, agent_root;
  struct Slot {
    const char* flag;
    std::string* value;
  };
  const std::array<Slot, 8> slots{{{"--workspace", &workspace},
                                   {"--private-state", &private_state},
                                   {"--project", &out.project},
                                   {"--web-dir", &web_dir},
                                   {"--port", &port},
                                   {"--ready-file", &ready_file},
                                   {"--parent-stdin", nullptr},
                                   {"--agent-config-root", &agent_root}}};

  // i is the index of the next argument to read; error messages report it 1-based.
  std::size_t i = 0;
  for (const Slot& slot : slots) {
    if (i >= args.size()) return platform::fail(std::string("missing ") + slot.flag);
    if (args[i] != slot.flag)
      return platform::fail("expected " + std::string(slot.flag) + " at argument " +
                            std::to_string(i + 1));
    ++i;
    // "--parent-stdin" takes no value, so the argument after it must be the next flag.
    if (slot.value == nullptr) continue;
    if (i >= args.size()) return platform::fail(std::string(slot.flag) + " needs a value");
    if (args[i].empty()) return platform::fail(std::string(slot.flag) + " needs a non-empty value");
    // The values go into the ready file, the anchor and the status, which are
    // JSON text: a value that is not UTF-8 could not be written there.
    if (!is_valid_utf8(args[i])) return platform::fail(std::string(slot.flag) + " is not valid UTF-8");
    *slot.value = args[i];
    ++i;
  }
  // Anything after the value of "--agent-config-root" is refused.
  if (i != args.size()) return platform::fail("unexpected argument " + std::to_string(i + 1));
  // "--port" is read like any other slot and checked only here, so a missing or misplaced flag is
  // reported first.
  if (port != "0") return platform::fail("--port must be 0");
  if (!is_valid_identifier(out.project, 64)) return platform::fail("--project is not a valid project id");

  // The paths are copied only after every check has passed; the project id was written in place
  // during the walk.
  out.workspace = workspace;
  out.private_state = private_state;
  out.web_dir = web_dir;
  out.ready_file = ready_file;
  out.agent_config_root = agent_root;
  return line;
}

}  // namespace kestrune::web
