// What the code under test writes to standard error while a capture is open,
// caught in an unlinked temporary file (a file rather than a pipe, so that no
// amount of output can block the writer).
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::test {

class StderrCapture {
 public:
  StderrCapture() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kestrune-stderr-XXXXXX").string();
    file_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (file_ < 0) throw std::runtime_error("mkostemp failed");
    ::unlink(pattern.c_str());
    flush();
    saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (saved_ < 0 || ::dup2(file_, 2) < 0) throw std::runtime_error("cannot redirect stderr");
  }
  ~StderrCapture() {
    restore();
    if (file_ >= 0) ::close(file_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Puts standard error back and gives everything written since the capture
  // was opened.
  std::string finish() {
    restore();
    std::string text;
    char buffer[4096];
    off_t at = 0;
    ssize_t got = 0;
    while ((got = ::pread(file_, buffer, sizeof buffer, at)) > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
      at += got;
    }
    return text;
  }

 private:
  static void flush() {
    std::cerr.flush();
    std::fflush(stderr);
  }
  void restore() {
    if (saved_ < 0) return;
    flush();
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }

  int file_ = -1;
  int saved_ = -1;
};

// The lines of `text` that begin with `prefix`, each with its line feed (a
// last line without one is given as it is). The program's own lines can so be
// told apart from what libraries print meanwhile.
inline std::vector<std::string> lines_starting_with(std::string_view text,
                                                    std::string_view prefix) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view line = text.substr(0, length);
    if (line.starts_with(prefix)) lines.emplace_back(line);
    text.remove_prefix(length);
  }
  return lines;
}

}  // namespace platform::test
