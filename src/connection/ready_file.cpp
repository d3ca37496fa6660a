/*
 * Turns a service's ready file into a ServiceConnection, after checking where the file lies and
 * what it names. read_ready_file first checks the path text: it must be absolute and have no
 * parent component. It then resolves the parent directory with realpath and walks that resolved
 * path upward until it meets the private-state directory. Only then does it read the bytes through
 * read_service_record, parse them with read_ready_record, match the service, project and
 * workspace, and accept the url through read_service_address.
 */
#include "connection/ready_file.hpp"

#include <climits>
#include <cstdlib>
#include <ostream>

#include "connection/files.hpp"
#include "connection/service_records.hpp"
#include "connection/service_url.hpp"

namespace kestrune {

namespace {

// Wraps a fixed text as a failure, so each refusal below names only its constant.
platform::Error error(std::string_view text) { return platform::fail(std::string(text)); }

// The parent directory of a path, by text: trailing "/"s are dropped first, so
// the parent of "/a/b/" is "/a". Nothing for "/" or a path without a "/".
std::optional<std::string> parent_text(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path == "/") return std::nullopt;
  // The special case keeps the root: for "/a" the only slash is at 0, so the parent is "/" rather
  // than an empty string.
  return std::string(slash == 0 ? std::string_view("/") : path.substr(0, slash));
}

std::optional<std::string> canonical_directory(const std::string& path) {
  char resolved[PATH_MAX];
  // realpath resolves symbolic links, "." and ".." in the directory, so a directory reached
  // through a link is judged by its target; a directory that cannot be resolved gives nothing and
  // the caller refuses.
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

// Compares the resolved directory and each of its text parents with private_state, e.g. "/p/s/x",
// then "/p/s", "/p", "/"; the loop ends after "/" because parent_text gives nothing there.
bool lies_within(const std::string& canonical_dir, const std::filesystem::path& private_state) {
  std::optional<std::string> current = canonical_dir;
  while (current) {
    if (same_absolute_path(*current, private_state)) return true;
    current = parent_text(*current);
  }
  return false;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ServiceConnection& connection) {
  return out << "ServiceConnection{origin=" << url_origin_string(connection)
             << ", service_id=" << connection.service_id << ", token=<redacted>}";
}

std::string url_origin_string(const ServiceConnection& connection) {
  const auto url = parse_web_url(connection.url);
  // A url that does not parse prints "null" instead of failing, so the stream form always
  // succeeds.
  return url ? web_origin(*url) : std::string("null");
}

std::string record_format_error() { return std::string(kRecordFormatError); }

platform::Result<std::optional<std::string>> read_service_record(
    const std::filesystem::path& path) {
  // Of the open failures, only a missing file is not an error.
  auto file = open_regular_file(path);
  if (!file) {
    switch (file.error().kind) {
      case IoError::Kind::not_found:
        return std::optional<std::string>{};
      case IoError::Kind::not_regular:
        return error(kRecordUnsupportedFile);
      case IoError::Kind::other:
        return error(kRecordUnreadable);
    }
  }
  const auto size = file_size(*file);
  if (!size) return error(kRecordUnreadable);
  // The size from the open descriptor is checked before reading, so an oversized file is refused
  // without reading it.
  if (size.value() > kRecordLimit) return error(kRecordUnsupportedFile);
  // One byte more than the limit tells a file that grew since its size was read.
  auto bytes = read_at_most(*file, kRecordLimit + 1);
  if (!bytes) return error(kRecordUnreadable);
  if (bytes.value().size() > kRecordLimit) return error(kRecordTooLarge);
  return std::optional<std::string>(std::move(bytes.value()));
}

platform::Result<std::optional<ServiceConnection>> read_ready_file(
    const std::filesystem::path& path, const LaunchOptions& options,
    const std::optional<std::string>& expected_service_id) {
  const std::string& text = path.native();
  // Refused from the text alone, before any filesystem call is made.
  if (text.empty() || text.front() != '/' || has_parent_component(text)) {
    return error(kReadyFileOutsidePrivateState);
  }
  const auto parent = parent_text(text);
  // Only the directory is resolved here; the file name itself is left as given and is judged when
  // it is opened below.
  const auto canonical_parent = parent ? canonical_directory(*parent) : std::nullopt;
  if (!canonical_parent || !lies_within(*canonical_parent, options.private_state)) {
    return error(kReadyFileOutsidePrivateState);
  }

  auto bytes = read_service_record(path);
  if (!bytes) return platform::fail(bytes.error());
  // A ready file that does not exist yet gives nothing rather than an error.
  if (!bytes.value()) return std::optional<ServiceConnection>{};
  const auto ready = read_ready_record(*bytes.value());
  if (!ready) return platform::fail(record_format_error());

  // The service id must be an identifier of at most 128 characters; the expected id is compared
  // only when one is given.
  if (!is_valid_identifier(ready->service_id, 128) || ready->project_id != options.project ||
      !same_absolute_path(ready->workspace, options.workspace) ||
      (expected_service_id && ready->service_id != *expected_service_id)) {
    return error(kReadyFileMismatch);
  }

  const auto address = read_service_address(ready->url);
  if (const auto* refused = std::get_if<ServiceAddressError>(&address)) {
    switch (*refused) {
      case ServiceAddressError::unparsable:
        return error(kServiceUrlInvalid);
      case ServiceAddressError::bad_token:
        return error(kServiceTokenInvalid);
      case ServiceAddressError::not_loopback:
        return error(kServiceAddressNotLoopback);
    }
  }
  // Safe to take once no ServiceAddressError was returned above, since the variant then holds the
  // address.
  const auto& accepted = std::get<ServiceAddress>(address);

  ServiceConnection connection;
  // The url and token come from read_service_address, not from the raw text of the file.
  connection.url = accepted.url;
  connection.token = accepted.token;
  connection.service_id = ready->service_id;
  return std::optional<ServiceConnection>(std::move(connection));
}

}  // namespace kestrune
