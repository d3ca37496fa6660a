/*
 * Builds the product name and version, then adds a suffix for an existing or mismatched service;
 * an owned service gets no suffix.
 */
#include "window_close/window_title.hpp"

#include "config/app_configuration.hpp"

namespace kestrune {

std::string window_title(ConnectionMode mode) {
  std::string title = std::string(kProductName) + " " + std::string(kVersion);
  switch (mode) {
    case ConnectionMode::Owned:
      break;
    case ConnectionMode::Existing:
      title += " — 已连接现有后台";
      break;
    case ConnectionMode::ExistingUnverified:
      title += " — 使用版本未匹配的现有后台";
      break;
  }
  return title;
}

}  // namespace kestrune
