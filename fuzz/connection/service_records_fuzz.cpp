// The local service's records and answers as the shell reads them: the ready
// file's and the anchor's JSON, the status and build answers, the upload
// reply, the needs-attention entries of a status's shutdown, and the address
// a ready file announces.
//
// Input: one letter naming the record, then its bytes:
// "r" ready record, "a" anchor, "s" status, "b" build identity, "u" upload
// reply, "j" any JSON through the strict reader, "n" needs-attention records.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "connection/json_reader.hpp"
#include "connection/service_client.hpp"
#include "connection/service_records.hpp"
#include "connection/service_url.hpp"
#include "fuzz_support.hpp"

namespace {

using nlohmann::json;

bool holds_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    // U+0080 to U+009F arrive as 0xC2 0x80 to 0xC2 0x9F.
    if (byte == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

void check_address(std::string_view url) {
  const auto address = kestrune::read_service_address(url);
  const auto* accepted = std::get_if<kestrune::ServiceAddress>(&address);
  if (!accepted) return;
  fuzz::require(accepted->port != 0, "a loopback address on port 0");
  fuzz::require(accepted->url.rfind("http://127.0.0.1", 0) == 0 &&
                    accepted->url.size() >= 64 &&
                    accepted->url.compare(accepted->url.size() - 64, 64, accepted->token) == 0,
                "a service address that is not plain http on 127.0.0.1 ending in its token");
  fuzz::require(kestrune::is_token_fragment("token=" + accepted->token),
                "a token of the wrong form");
}

void check_entries(const json& records) {
  const auto entries = kestrune::unconfirmed_conversation_entries(records);
  if (!records.is_array()) {
    fuzz::require(entries.empty(), "entries from records that are no array");
    return;
  }
  fuzz::require(entries.size() <= records.size(), "more entries than records");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char kind = static_cast<char>(data[0]);
  const std::string_view body = fuzz::as_text(data + 1, size - 1);
  switch (kind) {
    case 'r':
      if (const auto ready = kestrune::read_ready_record(body)) check_address(ready->url);
      break;
    case 'a':
      (void)kestrune::read_anchor_record(body);
      break;
    case 's':
      if (const auto status = kestrune::read_service_status(body)) {
        fuzz::require(status->projects.is_array(), "a status whose projects are no array");
        (void)kestrune::parse_lifecycle_phase(status->phase);
        if (const auto ids = kestrune::collect_project_ids(*status)) {
          for (std::size_t i = 1; i < ids->size(); ++i) {
            fuzz::require((*ids)[i - 1] < (*ids)[i], "project ids not sorted without repeats");
          }
        }
        if (status->shutdown && status->shutdown->is_object()) {
          if (const auto found = status->shutdown->find("projects");
              found != status->shutdown->end()) {
            check_entries(*found);
          }
        }
      }
      break;
    case 'b':
      (void)kestrune::read_build_identity(body);
      break;
    case 'u':
      if (const auto reply = kestrune::read_upload_reply(body)) {
        fuzz::require(!holds_control_character(reply->path),
                      "an upload path with a control character");
      }
      break;
    case 'j':
      if (const auto value = kestrune::read_strict_json(body)) {
        // What the reader took, it must be able to write back.
        (void)value->value.dump(-1, ' ', false, json::error_handler_t::replace);
      }
      break;
    case 'n':
      if (const auto value = kestrune::read_strict_json(body)) check_entries(value->value);
      break;
    default:
      check_address(body);
      break;
  }
  return 0;
}
