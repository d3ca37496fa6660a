// The inline scripts of an HTML page, for the policy hashes that admit them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::tools {

// The text of every <script> element without a "src" attribute, exactly as it
// stands between the start and the end tag, in document order. Comments are
// skipped; tag and attribute names match in any case.
std::vector<std::string> inline_scripts(std::string_view html);

}  // namespace kestrune::tools
