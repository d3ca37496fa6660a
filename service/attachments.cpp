/*
 * Takes an upload's name from the request target, reduces it to a plain file name, and writes the
 * bytes to a new file in the project's attachment folder. percent_decode and single_query_value
 * read the raw target, and attachment_file_name checks and shortens the decoded name.
 * store_attachment then walks the folders one level at a time through directory descriptors and
 * tries the plain name first, then numbered_file_name variants. attachment_folder builds the same
 * path that store_attachment walks, so the path it returns names the file just created.
 */
#include "attachments.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "command_line.hpp"
#include "service_files.hpp"

namespace kestrune::web {
namespace {

// Gives the value of one hex digit in either case, or -1 for anything else; percent_decode treats
// -1 as a malformed escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The extension kept when a name is cut or numbered: from the last "." that
// is not the first byte, at most 16 bytes long.
std::size_t extension_start(const std::string& name) {
  // Example: "notes.tar.gz" keeps ".gz". ".profile" has its dot at 0, and a dot followed by more
  // than 15 bytes does not count, so in both cases the whole name is stem.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name.size() - dot > 16) return name.size();
  return dot;
}

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// C0 controls, DEL and (in valid UTF-8, as U+0080 to U+009F) the C1 controls.
bool holds_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // A C1 control is encoded as 0xC2 followed by 0x80 to 0x9F. In valid UTF-8 the byte after 0xC2
    // is never below 0x80, so checking the upper bound is enough.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

// Creates (if needed) and opens the directory `name` under `parent` without
// following a link.
UniqueFd open_child_directory(int parent, const char* name) {
  // An existing entry is accepted whatever it is. The open with O_DIRECTORY and O_NOFOLLOW then
  // fails for a symbolic link or a non-directory.
  if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return UniqueFd();
  return UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // A "%" needs two more bytes. Example: "ab%4" has i = 2 and size 4, so it is refused rather
    // than read past the end.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // Example: "%2F" gives "/" and "%00" gives a NUL byte; nothing here rejects either.
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

std::optional<std::string> single_query_value(std::string_view target, std::string_view key) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  if (const auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  std::optional<std::string> found;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    // A pair is matched on its raw text before any "=", and a bare "key" with no "=" counts as
    // present with an empty value. Example: "?name=a.txt&size=3" with key "name" gives "a.txt".
    if (pair.substr(0, eq) != key) continue;
    if (found) return std::nullopt;  // given twice: which one was meant is unknown
    found = std::string(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
  }
  return found;
}

platform::Result<std::string> attachment_file_name(std::string_view decoded) {
  // The stored path is answered as JSON text: a name that is not UTF-8 is
  // refused before anything is stored.
  if (!is_valid_utf8(decoded)) return platform::fail("the name is not valid UTF-8");
  // A control character (a NUL, a line feed, an escape...) has no place in a
  // file name that is later listed and shown.
  if (holds_control_character(decoded)) return platform::fail("the name holds a control character");
  const auto slash = decoded.rfind('/');
  // Only the last component is kept, so "../../etc/x" becomes "x". A name ending in "/" leaves an
  // empty component, which is refused next.
  std::string name(slash == std::string_view::npos ? decoded : decoded.substr(slash + 1));
  if (name.empty() || name == "." || name == "..") return platform::fail("the name is not a file name");
  if (name.size() <= kMaxAttachmentNameBytes) return name;

  const std::size_t ext_at = extension_start(name);
  const std::string extension = name.substr(ext_at);
  // The extension is at most 16 bytes, so cut is at least 164. Example: a 200-byte name ending
  // ".txt" is cut at 176 and comes back as 180 bytes.
  std::size_t cut = kMaxAttachmentNameBytes - extension.size();
  while (cut > 0 && is_utf8_continuation(name[cut])) --cut;  // keep whole characters
  if (cut == 0) return platform::fail("the name is not a file name");
  return name.substr(0, cut) + extension;
}

std::string numbered_file_name(const std::string& name, unsigned n) {
  const std::size_t ext_at = extension_start(name);
  // Example: ("report.pdf", 2) gives "report (2).pdf"; with no extension the suffix goes at the
  // end. The suffix adds up to 7 bytes, for 9999.
  return name.substr(0, ext_at) + " (" + std::to_string(n) + ")" + name.substr(ext_at);
}

std::filesystem::path attachment_folder(const std::filesystem::path& workspace,
                                        const std::string& project) {
  return workspace / ".kestrune" / "attachments" / project;
}

platform::Result<std::filesystem::path> store_attachment(const std::filesystem::path& workspace,
                                                         const std::string& project,
                                                         const std::string& name,
                                                         std::string_view bytes) {
  // Only the workspace itself is opened by path. Every folder under it is opened relative to the
  // descriptor of the folder above.
  UniqueFd dir(::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return platform::fail("the workspace cannot be opened");
  for (const std::string& part : std::array<std::string, 3>{".kestrune", "attachments", project}) {
    dir = open_child_directory(dir.get(), part.c_str());
    if (!dir.valid()) return platform::fail("the attachment folder cannot be created");
  }

  constexpr unsigned kMaxNumber = 9999;
  for (unsigned n = 0; n <= kMaxNumber; ++n) {
    const std::string candidate = n == 0 ? name : numbered_file_name(name, n);
    // O_EXCL makes creation fail with EEXIST when the name is taken, so an existing file is never
    // opened or truncated.
    UniqueFd file(::openat(dir.get(), candidate.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) {
      // Any error other than a taken name ends the search at once, without trying further numbers.
      if (errno == EEXIST) continue;
      return platform::fail("the attachment cannot be created");
    }
    const bool written = write_all(file.get(), bytes);
    // close is checked too, since it can report a failed write. On either failure the half-written
    // file is removed.
    if (!written || ::close(file.release()) != 0) {
      ::unlinkat(dir.get(), candidate.c_str(), 0);
      return platform::fail("the attachment cannot be written");
    }
    return attachment_folder(workspace, project) / candidate;
  }
  // Every name from the plain one to " (9999)" is taken.
  return platform::fail("no free name for the attachment");
}

}  // namespace kestrune::web
