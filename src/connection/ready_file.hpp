// The shell's handle on a running service, built from the service's ready
// file, and the bounded reading shared by the ready file and the anchor.
#pragma once

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "launch_options/launch_options.hpp"
#include "platform/result.hpp"

namespace kestrune {

// One running service. The token is a secret: nothing in this module writes
// it anywhere, and the stream form below shows the origin and id only.
struct ServiceConnection {
  // The ready file's url as the web's URL parser serialises it:
  // "http://127.0.0.1[:port]/#token=<token>" (":80" is left out), whatever
  // form the file gave it in. The fragment stays: the web view may be
  // navigated to this very address.
  std::string url;
  std::string token;  // 64 lowercase hexadecimal digits
  std::string service_id;  // 1 to 128 characters, an identifier
};

// Debug form without the token, e.g. for test failure output.
std::ostream& operator<<(std::ostream& out, const ServiceConnection& connection);

// "http://127.0.0.1" with ":" and the port unless it is 80; no path, no "/".
// "null" for a url without such an origin (see web_origin).
std::string url_origin_string(const ServiceConnection& connection);

inline constexpr std::size_t kRecordLimit = 65536;

inline constexpr std::string_view kRecordUnsupportedFile = "本地服务记录不是受支持的常规文件。";
inline constexpr std::string_view kRecordUnreadable = "无法读取本地服务记录。";
inline constexpr std::string_view kRecordTooLarge = "本地服务记录过大。";
inline constexpr std::string_view kRecordFormatError = "本地服务记录不完整或格式无效。";
inline constexpr std::string_view kReadyFileOutsidePrivateState = "连接文件不在本工作区的私有目录中。";
inline constexpr std::string_view kReadyFileMismatch = "连接文件与本次服务、Project 或工作区不匹配。";
inline constexpr std::string_view kServiceUrlInvalid = "服务返回了无效的本地地址。";
inline constexpr std::string_view kServiceTokenInvalid = "服务返回了无效的访问凭据。";
inline constexpr std::string_view kServiceAddressNotLoopback = "服务地址必须是本机 IPv4 回环地址。";

// The fixed text for any failure to read a record's JSON (the reader's own
// error is dropped).
std::string record_format_error();

// Opens a service record (ready file or anchor) as a regular file and reads it
// within the record limit. Nothing when the file does not exist; otherwise
// its bytes, or kRecordUnsupportedFile (a link, not a regular file, or a size
// above 65,536 bytes), kRecordUnreadable (cannot open, stat or read) or
// kRecordTooLarge (more than 65,536 bytes could be read: the file grew).
platform::Result<std::optional<std::string>> read_service_record(
    const std::filesystem::path& path);

// Reads and checks a ready file. The file must lie in the private-state
// directory of `options` or below it (after resolving its directory), and
// name this launch's project and workspace, and `expected_service_id` when
// given. Nothing while the file does not exist; otherwise a connection, or one
// of the texts above (kReadyFileOutsidePrivateState, the record texts,
// kReadyFileMismatch, kServiceUrlInvalid, kServiceTokenInvalid,
// kServiceAddressNotLoopback), checked in that order.
platform::Result<std::optional<ServiceConnection>> read_ready_file(
    const std::filesystem::path& path, const LaunchOptions& options,
    const std::optional<std::string>& expected_service_id = std::nullopt);

}  // namespace kestrune
