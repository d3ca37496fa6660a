/*
 * Parses and prints semantic versions. parse_semver cuts the text from the right: build metadata
 * after the first "+", then a pre-release after the first "-" in what remains, then the rest split
 * on dots into exactly three numbers. Each part is checked by check_identifiers or parse_number,
 * and the first failure's message is passed up unchanged.
 */
#include "platform/semver.hpp"

#include <cstddef>
#include <limits>
#include <vector>

namespace platform {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Always yields at least one part and keeps empty ones, so "1..2" gives three parts with an empty
// middle and "" gives one empty part.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t end = text.find(separator);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) {
      return parts;
    }
    text.remove_prefix(end + 1);
  }
}

Result<std::uint64_t> parse_number(std::string_view text, std::string_view what) {
  if (text.empty()) {
    return fail("empty " + std::string(what) + " version number");
  }
  for (const char c : text) {
    if (!is_digit(c)) {
      return fail("invalid character in " + std::string(what) + " version number: \"" +
                  std::string(text) + "\"");
    }
  }
  if (text.size() > 1 && text.front() == '0') {
    return fail("leading zero in " + std::string(what) + " version number: \"" +
                std::string(text) + "\"");
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying: value * 10 + digit fits only when value <= (max - digit) / 10,
    // so "18446744073709551616" fails at its last digit while "18446744073709551615" parses.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return fail(std::string(what) + " version number too large: \"" + std::string(text) + "\"");
    }
    value = value * 10 + digit;
  }
  return value;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty. Numeric identifiers
// of a pre-release may not have leading zeros; build metadata may.
Result<void> check_identifiers(std::string_view text, std::string_view what, bool numeric_rule) {
  for (const std::string_view identifier : split(text, '.')) {
    if (identifier.empty()) {
      return fail("empty identifier in " + std::string(what) + ": \"" + std::string(text) + "\"");
    }
    bool numeric = true;
    for (const char c : identifier) {
      if (!is_identifier_char(c)) {
        return fail("invalid character in " + std::string(what) + ": \"" + std::string(text) +
                    "\"");
      }
      numeric = numeric && is_digit(c);
    }
    // Only pre-release identifiers made wholly of digits are held to this, so "alpha.01" fails but
    // "01a" passes, and "0" alone is fine.
    if (numeric_rule && numeric && identifier.size() > 1 && identifier.front() == '0') {
      return fail("leading zero in numeric " + std::string(what) + " identifier: \"" +
                  std::string(identifier) + "\"");
    }
  }
  return success();
}

}  // namespace

std::string SemVer::to_string() const {
  std::string text =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) {
    text += "-" + pre;
  }
  if (!build.empty()) {
    text += "+" + build;
  }
  return text;
}

Result<SemVer> parse_semver(std::string_view text) {
  if (text.empty()) {
    return fail("empty version");
  }
  SemVer version;

  std::string_view rest = text;
  // The "+" is searched first because build metadata may itself contain "-": in "1.0.0+build-7"
  // the dash belongs to the build, not to a pre-release.
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    const std::string_view build = rest.substr(plus + 1);
    if (auto checked = check_identifiers(build, "build metadata", false); !checked) {
      return fail(checked.error());
    }
    version.build = build;
    rest = rest.substr(0, plus);
  }
  // The core numbers hold no "-", so the first dash starts the pre-release, which may contain
  // further dashes, as in "1.0.0-rc-1".
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    const std::string_view pre = rest.substr(dash + 1);
    if (auto checked = check_identifiers(pre, "pre-release", true); !checked) {
      return fail(checked.error());
    }
    version.pre = pre;
    rest = rest.substr(0, dash);
  }

  const std::vector<std::string_view> core = split(rest, '.');
  if (core.size() != 3) {
    return fail("expected major.minor.patch: \"" + std::string(text) + "\"");
  }
  auto major = parse_number(core[0], "major");
  if (!major) {
    return fail(major.error());
  }
  auto minor = parse_number(core[1], "minor");
  if (!minor) {
    return fail(minor.error());
  }
  auto patch = parse_number(core[2], "patch");
  if (!patch) {
    return fail(patch.error());
  }
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

}  // namespace platform
