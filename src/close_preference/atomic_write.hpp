// Replacing a small state file in one step, so that a reader (or the next
// start after a crash) sees either the old content or the new, never a part.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result.hpp"

namespace kestrune {

// The text of the failure when something other than a regular file (a
// symbolic link, a directory, a device) stands at the destination.
inline constexpr std::string_view kNotRegularDestination =
    "destination is not a supported regular file";

// Creates the destination's parent directories when missing, writes the bytes
// to a new temporary file beside the destination (its file name, ".", 32 random
// hex digits, ".tmp"), flushes it to the device and renames it over the
// destination. Fails with kNotRegularDestination when the destination exists
// and is not a regular file, with the random-id message when no name can be
// made, otherwise with the system's text of the failed step. On every failure
// the destination is left untouched and the temporary file is removed.
platform::Result<void> write_file_atomically(const std::filesystem::path& destination,
                                             std::string_view bytes);

}  // namespace kestrune
