// The connection module's fixed texts, byte for byte. The behaviour tests
// compare what an operation answers with these constants, so a slip in a
// constant would pass them; here each one meets its literal once.
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "connection/anchor.hpp"
#include "connection/identifiers.hpp"
#include "connection/ready_file.hpp"
#include "connection/service_client.hpp"

namespace {

using namespace kestrune;

TEST(ConnectionTexts, AreTheSystemsOwnBytes) {
  const std::pair<std::string_view, std::string_view> texts[] = {
      {kRandomIdError, "无法生成安全的本地启动标识。"},
      {kRecordUnsupportedFile, "本地服务记录不是受支持的常规文件。"},
      {kRecordUnreadable, "无法读取本地服务记录。"},
      {kRecordTooLarge, "本地服务记录过大。"},
      {kRecordFormatError, "本地服务记录不完整或格式无效。"},
      {kReadyFileOutsidePrivateState, "连接文件不在本工作区的私有目录中。"},
      {kReadyFileMismatch, "连接文件与本次服务、Project 或工作区不匹配。"},
      {kServiceUrlInvalid, "服务返回了无效的本地地址。"},
      {kServiceTokenInvalid, "服务返回了无效的访问凭据。"},
      {kServiceAddressNotLoopback, "服务地址必须是本机 IPv4 回环地址。"},
      {kAnchorForeign, "私有目录中的启动记录属于其他 Project 或工作区。"},
      {kServiceIdentityInvalid, "本地服务返回了无效的身份信息。"},
      {kServiceIdentityForeign, "本地端点属于其他服务或工作区，已拒绝连接。"},
      {kServicePhaseUnknown, "本地服务返回了未知生命周期状态。"},
      {kServiceIdentityChanged, "后台身份在版本核对期间发生变化，未继续连接。"},
      {kShutdownNotConfirmed, "服务尚未确认退出请求。"},
      {kShutdownNoProjects, "服务缺少项目范围，未发送退出请求。"},
      {kUploadInvalidProject, "无效的 Project 标识。"},
      {kUploadEmpty, "不支持上传空文件。"},
      {kUploadTooLarge, "文件超过 25 MiB 大小限制。"},
      {kUploadFailed, "附件上传失败，请确认本地服务连接正常。"},
      {kUploadReplyInvalid, "附件上传返回了无效的响应。"},
      {kUploadNoPath, "附件上传未返回有效路径。"},
      // The version an existing service must report, which the installation
      // check also names.
      {kDesktopVersion, "0.2.12"},
  };
  for (const auto& [constant, literal] : texts) EXPECT_EQ(constant, literal);
  EXPECT_EQ(record_format_error(), "本地服务记录不完整或格式无效。");
}

}  // namespace
