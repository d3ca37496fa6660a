/*
 * Writes the text to a ".tmp" file beside the target, then renames it over the target.
 */
#include "tools/tool_output.hpp"

#include <fstream>
#include <system_error>

namespace kestrune::tools {

namespace fs = std::filesystem;

platform::Result<void> write_atomically(const fs::path& path, const std::string& text) {
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    // Flushing first makes buffered write errors visible in the stream state.
    if (!out) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      return platform::fail("cannot write " + temporary.string());
    }
  }
  std::error_code error;
  fs::rename(temporary, path, error);
  if (error) {
    // The removal reuses `error`, so its outcome is dropped and the message reports the rename.
    fs::remove(temporary, error);
    return platform::fail("cannot replace " + path.string());
  }
  return platform::success();
}

}  // namespace kestrune::tools
