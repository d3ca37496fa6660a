// The permission grant of the built-in commands: which command a page may call,
// per window label and per execution context.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace platform {

enum class ExecutionContext {
  Local,  // only pages of the application's own origin
  Remote,  // any origin
};

// A wildcard pattern over window labels: "*" matches any run, "?" one byte;
// a pattern without wildcards matches only itself.
class WindowPattern {
 public:
  static Result<WindowPattern> compile(std::string_view pattern);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  explicit WindowPattern(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct CommandGrant {
  WindowPattern window;
  ExecutionContext context;
};

class PermissionGrant {
 public:
  // Adds (or replaces) the grants of one built-in command ("window:minimize").
  void grant(std::string command, std::vector<CommandGrant> grants);
  bool allows(std::string_view command, std::string_view window_label, bool from_app_origin) const;
  std::vector<std::string> commands() const;

 private:
  std::map<std::string, std::vector<CommandGrant>, std::less<>> grants_;
};

}  // namespace platform
