// Semantic versions (https://semver.org, version 2.0.0).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace platform {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;  // pre-release identifiers without the leading "-", empty when none
  std::string build;  // build metadata without the leading "+", empty when none

  std::string to_string() const;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Fails with a message naming what is wrong (leading zeros, empty identifiers, ...).
Result<SemVer> parse_semver(std::string_view text);

}  // namespace platform
