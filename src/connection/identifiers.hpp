// Random identifiers: ready-file names, shutdown command ids, prompt ids,
// close-request ids and temporary file names.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kestrune {

inline constexpr std::string_view kRandomIdError = "无法生成安全的本地启动标识。";

// 16 bytes from the kernel's random source as 32 lowercase hexadecimal digits.
// Fails with kRandomIdError when the random source fails. Safe from any thread.
platform::Result<std::string> new_random_hex_id();

// "web-ready-desktop-" + id + ".json": the name of the ready file that a
// service started by this program writes once it listens.
std::string ready_file_name(std::string_view id);

// The private-state directory joined with a ready-file name made from a fresh
// random id. Fails with kRandomIdError.
platform::Result<std::filesystem::path> new_ready_file_path(
    const std::filesystem::path& private_state);

}  // namespace kestrune
