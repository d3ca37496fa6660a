// The window title for the connected service's mode, with the version; the
// title bar shows it through title_without_version.
#pragma once

#include <string>

#include "window_close/close_types.hpp"

namespace kestrune {

// "Kestrune 0.2.12", followed by " — 已连接现有后台" for an existing service
// or " — 使用版本未匹配的现有后台" for one kept despite another build.
std::string window_title(ConnectionMode mode);

}  // namespace kestrune
