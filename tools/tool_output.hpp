// Writing the generated files of the build-time tools.
#pragma once

#include <filesystem>
#include <string>

#include "src/platform/result.hpp"

namespace kestrune::tools {

// Replaces `path` in one step (a temporary file beside it, then a rename), so
// an interrupted build leaves no half file. The temporary file is removed on
// failure; the message names the file that could not be written or replaced.
platform::Result<void> write_atomically(const std::filesystem::path& path, const std::string& text);

}  // namespace kestrune::tools
