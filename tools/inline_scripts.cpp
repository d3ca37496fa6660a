/*
 * Collects the text of each script element that has no src attribute. inline_scripts jumps from
 * one '<' to the next, skips comments and every tag that is not a script start tag, lets
 * read_attributes consume the start tag and report src, then finds the end tag with find_no_case.
 * The comparisons lower-case only the HTML side, so every word passed to them must already be
 * lower case.
 */
#include "tools/inline_scripts.hpp"

#include <cstddef>

namespace kestrune::tools {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// True when `html` holds `word` at `at`, compared without case.
bool starts_with_at(std::string_view html, std::size_t at, std::string_view word) {
  // The first test keeps the subtraction from wrapping when `at` lies past the end.
  if (at > html.size() || html.size() - at < word.size()) {
    return false;
  }
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(html[at + i]) != word[i]) {
      return false;
    }
  }
  return true;
}

std::size_t find_no_case(std::string_view html, std::size_t from, std::string_view word) {
  for (std::size_t at = from; at < html.size(); ++at) {
    if (starts_with_at(html, at, word)) {
      return at;
    }
  }
  return std::string_view::npos;
}

// Reads the attributes of a start tag from `at` (just after its name) to its
// closing ">". Returns the position after ">" (npos when the tag never closes)
// and whether a "src" attribute is among them.
std::size_t read_attributes(std::string_view html, std::size_t at, bool& has_src) {
  has_src = false;
  while (at < html.size()) {
    const char c = html[at];
    if (c == '>') {
      return at + 1;
    }
    if (is_space(c) || c == '/') {
      ++at;
      continue;
    }
    const std::size_t name_start = at;
    while (at < html.size() && !is_space(html[at]) && html[at] != '=' && html[at] != '>' &&
           html[at] != '/') {
      ++at;
    }
    const std::string_view name = html.substr(name_start, at - name_start);
    // Requiring exactly three characters keeps names such as "srcset" or "data-src" from counting,
    // while "SRC" still matches.
    if (name.size() == 3 && starts_with_at(html, name_start, "src")) {
      has_src = true;
    }
    while (at < html.size() && is_space(html[at])) {
      ++at;
    }
    if (at < html.size() && html[at] == '=') {
      ++at;
      while (at < html.size() && is_space(html[at])) {
        ++at;
      }
      if (at < html.size() && (html[at] == '"' || html[at] == '\'')) {
        // A quoted value is skipped up to its matching quote, so a '>' inside quotes does not
        // close the tag.
        const std::size_t close = html.find(html[at], at + 1);
        if (close == std::string_view::npos) {
          // An unclosed quote makes the caller stop scanning the rest of the page.
          return std::string_view::npos;
        }
        at = close + 1;
      } else {
        while (at < html.size() && !is_space(html[at]) && html[at] != '>') {
          ++at;
        }
      }
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> scripts;
  std::size_t at = 0;
  while (at < html.size()) {
    const std::size_t open = html.find('<', at);
    if (open == std::string_view::npos) {
      break;
    }
    // An unterminated comment ends the scan, so no script after it is returned.
    if (html.compare(open, 4, "<!--") == 0) {
      const std::size_t close = html.find("-->", open + 4);
      if (close == std::string_view::npos) {
        break;
      }
      at = close + 3;
      continue;
    }
    // Seven is the length of "<script"; the following character must be space, '>' or '/', so
    // "<scripts" is rejected, and a page ending right after the name yields npos from
    // read_attributes.
    const std::size_t after_name = open + 7;
    if (!starts_with_at(html, open, "<script") || after_name > html.size() ||
        (after_name < html.size() && !is_space(html[after_name]) && html[after_name] != '>' &&
         html[after_name] != '/')) {
      at = open + 1;
      continue;
    }
    bool has_src = false;
    const std::size_t content_start = read_attributes(html, after_name, has_src);
    if (content_start == std::string_view::npos) {
      break;
    }
    const std::size_t end_tag = find_no_case(html, content_start, "</script");
    // A missing end tag makes the script run to the end of the document.
    const std::size_t content_end = end_tag == std::string_view::npos ? html.size() : end_tag;
    if (!has_src) {
      scripts.emplace_back(html.substr(content_start, content_end - content_start));
    }
    // Resuming at the end tag lets the loop treat "</script" as a non-script tag and step past it.
    at = content_end;
  }
  return scripts;
}

}  // namespace kestrune::tools
