// What the current page accepts as dropped files, as the page tells it
// ("desktop_set_drop_context").
#pragma once

#include <optional>
#include <string>

namespace kestrune {

struct DropContext {
  std::optional<std::string> project_id;
  std::optional<std::string> workspace;
  bool can_attach_files = false;
  friend bool operator==(const DropContext&, const DropContext&) = default;
};

}  // namespace kestrune
