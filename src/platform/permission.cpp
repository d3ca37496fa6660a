/*
 * Compiles window-label glob patterns and keeps, per command name, a list of grants that each pair
 * a pattern with an execution context. allows looks the command up in the map and accepts when any
 * of its grants admits both the window label and the caller's origin. grant replaces a command's
 * whole list, and a command never granted is refused.
 */
#include "platform/permission.hpp"

#include <algorithm>

namespace platform {

Result<WindowPattern> WindowPattern::compile(std::string_view pattern) {
  if (pattern.empty()) return fail("a window pattern must not be empty");
  return WindowPattern(std::string(pattern));
}

bool WindowPattern::matches(std::string_view label) const {
  // Glob matching with one backtracking point: the last "*" seen.
  const std::string_view pattern = text_;
  std::size_t p = 0, l = 0;
  std::size_t star = std::string_view::npos, star_label = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_label = l;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++star_label;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

void PermissionGrant::grant(std::string command, std::vector<CommandGrant> grants) {
  grants_.insert_or_assign(std::move(command), std::move(grants));
}

bool PermissionGrant::allows(std::string_view command, std::string_view window_label,
                             bool from_app_origin) const {
  auto found = grants_.find(command);
  if (found == grants_.end()) return false;
  return std::any_of(found->second.begin(), found->second.end(), [&](const CommandGrant& g) {
    const bool context_ok = g.context == ExecutionContext::Remote || from_app_origin;
    return context_ok && g.window.matches(window_label);
  });
}

std::vector<std::string> PermissionGrant::commands() const {
  std::vector<std::string> out;
  out.reserve(grants_.size());
  for (const auto& entry : grants_) out.push_back(entry.first);
  return out;
}

}  // namespace platform
