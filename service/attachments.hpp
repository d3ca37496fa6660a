// Attachments uploaded to a project: stored as plain files in
// <workspace>/.kestrune/attachments/<project id>/, never outside it and never
// over an existing file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kestrune::web {

// The largest attachment: 25 MiB. Exactly this many bytes are accepted.
inline constexpr std::size_t kMaxAttachmentBytes = 26'214'400;

// A stored name is at most this many bytes, which leaves room for a " (n)"
// suffix within the 255-byte name limit of the file systems in use.
inline constexpr std::size_t kMaxAttachmentNameBytes = 180;

// Strict percent-decoding ("%" and two hex digits; "+" stays "+", as the
// desktop encodes a space as "%20"). Nothing on a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);

// The raw (still encoded) value of the one query parameter `key` in a request
// target. Nothing when it is missing or given more than once.
std::optional<std::string> single_query_value(std::string_view target, std::string_view key);

// Reduces a decoded upload name to a plain file name: its last "/"-separated
// component, cut to kMaxAttachmentNameBytes keeping a short extension and whole
// UTF-8 characters. Fails for a name that is not valid UTF-8, for one holding a
// control character (C0 with NUL, DEL, C1) and for a last component that is
// empty, "." or "..".
platform::Result<std::string> attachment_file_name(std::string_view decoded);

// "<stem> (n)<extension>": the name tried when `name` is taken.
std::string numbered_file_name(const std::string& name, unsigned n);

// The folder of a project's attachments under the workspace.
std::filesystem::path attachment_folder(const std::filesystem::path& workspace,
                                        const std::string& project);

// Stores the bytes under the plain `name` (from attachment_file_name) in the
// project's folder, creating the folders (mode 0700; a link on the way is
// refused), with the next free " (n)" name when the name is taken. The file is
// created exclusively, mode 0600. Returns the stored absolute path; on failure
// nothing is left behind.
platform::Result<std::filesystem::path> store_attachment(const std::filesystem::path& workspace,
                                                         const std::string& project,
                                                         const std::string& name,
                                                         std::string_view bytes);

}  // namespace kestrune::web
