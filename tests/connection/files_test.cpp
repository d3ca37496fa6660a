// Identifiers, byte helpers, path rules and the guarded opening of files,
// over real files in a temporary directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "connection/encoding.hpp"
#include "connection/files.hpp"
#include "connection/identifiers.hpp"
#include "test_support.hpp"

namespace {

using namespace kestrune;
using connection_test::TempRoot;
using connection_test::write_file;
namespace fs = std::filesystem;

// Draws 64 ids and checks each against the lowercase hex alphabet and a length of 32. Collecting
// them in a set and expecting 64 entries shows that no id repeats within the run.
TEST(RandomIds, AreThirtyTwoLowercaseHexDigitsAndDoNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = new_random_hex_id();
    ASSERT_TRUE(id.ok());
    ASSERT_EQ(id->size(), 32u);
    // find_first_not_of returns npos only when every character is one of the sixteen listed, so an
    // uppercase letter or any other byte fails here. The id itself is printed in the failure
    // message.
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
    seen.insert(*id);
  }
  // A set keeps one copy of each value, so a repeated id would leave fewer than 64 entries.
  EXPECT_EQ(seen.size(), 64u);
}

// ready_file_name puts an id between a fixed prefix and ".json". new_ready_file_path places such a
// name, with a fresh random id, directly under the directory it is given.
TEST(RandomIds, NameReadyFilesInThePrivateStateDirectory) {
  EXPECT_EQ(ready_file_name("0123456789abcdef0123456789abcdef"),
            "web-ready-desktop-0123456789abcdef0123456789abcdef.json");
  auto path = new_ready_file_path("/state/p");
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(path->parent_path(), fs::path("/state/p"));
  const std::string name = path->filename().string();
  // The prefix and suffix together are the 23 characters of "web-ready-desktop-.json", so a
  // 32-character id gives 55. Checking the length pins the id's size without knowing its value.
  ASSERT_EQ(name.size(), std::string("web-ready-desktop-.json").size() + 32);
  // rfind with a start position of 0 can only match at the very beginning, so a result of 0 means
  // the name starts with the prefix.
  EXPECT_EQ(name.rfind("web-ready-desktop-", 0), 0u);
  EXPECT_EQ(name.substr(name.size() - 5), ".json");
}

// Each byte becomes two lowercase digits, high half first, so the bytes 0x00 0x01 0xab 0xff give
// "0001abff". The explicit length of 4 keeps the leading NUL byte in the string.
TEST(ByteHelpers, HexEncodeIsLowercaseAndInOrder) {
  EXPECT_EQ(hex_encode(""), "");
  EXPECT_EQ(hex_encode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  // 'A' is 0x41 and 'z' is 0x7a, so "Az" encodes to "417a".
  EXPECT_EQ(hex_encode("Az"), "417a");
}

// The accepted cases cover characters of one to four bytes, up to the highest code point. The
// refused cases cover overlong forms, surrogates, values above U+10FFFF, sequences cut at either
// end, a lone continuation byte and a byte that never starts a character.
TEST(ByteHelpers, Utf8Validation) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9", true},                  // é
      {"\xe5\xb7\xa5\xe4\xbd\x9c", true},  // 工作
      {"\xf0\x9f\x98\x80", true},          // U+1F600
      {"\xf4\x8f\xbf\xbf", true},          // U+10FFFF
      {"\xc0\x80", false},                 // overlong NUL
      {"\xe0\x80\xaf", false},             // overlong "/"
      {"\xed\xa0\x80", false},             // surrogate
      {"\xf4\x90\x80\x80", false},         // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xe5\xb7", false},                 // cut at the end
      {"\xb7\xa5", false},                 // cut at the start
      {"a\x80z", false},
      {"\xff", false},
  };
  for (const Case& c : cases) {
    // The bytes are printed in hex on failure because the invalid ones cannot be shown as text.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << hex_encode(c.bytes);
  }
}

// Only letters, digits and "-._~" pass through unchanged. Every other byte becomes "%" and two
// uppercase hex digits: this includes each byte of a multi-byte character, NUL, DEL and "%"
// itself. For example, a space (0x20) becomes %20 and "+" becomes %2B.
TEST(ByteHelpers, PercentEncodingKeepsOnlyUnreservedBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"a b+c.txt", "a%20b%2Bc.txt"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"\xc3\xa9t\xc3\xa9.pdf", "%C3%A9t%C3%A9.pdf"},
      {"../x/y?z#w&v=%", "..%2Fx%2Fy%3Fz%23w%26v%3D%25"},
      {std::string("\x00\x7f", 2), "%00%7F"},
  };
  for (const auto& [raw, encoded] : cases) EXPECT_EQ(percent_encode_component(raw), encoded);
}

// A path is accepted only when it is absolute, has no ".." component and is valid UTF-8. Trailing
// separators are then trimmed, so "/" and "///" both become the empty string. Components that
// merely contain dots, such as "..b" or "c..", are kept.
TEST(PathRules, Normalization) {
  struct Case {
    std::string path;
    std::optional<std::string> normalized;
  };
  const Case cases[] = {
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b"},
      {"/a/b///", "/a/b"},
      {"/", ""},
      {"///", ""},
      {"/a//b", "/a//b"},  // separators are not collapsed
      {"/a/./b", "/a/./b"},  // "." stays in the text and does not disqualify
      {"/a/../b", std::nullopt},
      {"/a/..", std::nullopt},
      {"/..", std::nullopt},
      {"/a/..b/c..", "/a/..b/c.."},
      {"", std::nullopt},
      {"a/b", std::nullopt},
      {"./a", std::nullopt},
      {"/\xe5\xb7\xa5\xe4\xbd\x9c", "/\xe5\xb7\xa5\xe4\xbd\x9c"},
      {"/bad\xff", std::nullopt},
  };
  // nullopt marks a refused path. The path is printed on failure.
  for (const Case& c : cases) EXPECT_EQ(normalize_absolute_path(c.path), c.normalized) << c.path;
}

// The cases show that paths match only when both are accepted and their normalized texts are equal
// byte for byte. Trailing separators therefore do not matter, but case, a doubled inner separator
// and "." do.
TEST(PathRules, SameAbsolutePath) {
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  const Case cases[] = {
      {"/w/p", "/w/p", true},
      {"/w/p/", "/w/p", true},
      {"/", "//", true},
      {"/w//p", "/w/p", false},
      {"/w/./p", "/w/p", false},
      {"/W/p", "/w/p", false},
      {"w/p", "w/p", false},  // a relative path matches nothing, not even itself
      {"", "", false},
      {"/w/../w", "/w/../w", false},
  };
  // Each pair is checked in both orders, so the comparison must give the same answer either way.
  for (const Case& c : cases) {
    EXPECT_EQ(same_absolute_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(same_absolute_path(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

// Builds one file of each kind in a temporary directory and expects only the plain file to open. A
// symlink is refused even when it points at a regular file or a directory, so links are not
// followed.
TEST(OpenRegularFile, RefusesEverythingButARegularFile) {
  TempRoot root;
  const fs::path dir = root.path();
  write_file(dir / "plain.txt", "hello");
  fs::create_symlink(dir / "plain.txt", dir / "link-to-plain");
  fs::create_symlink(dir / "missing", dir / "dangling-link");
  fs::create_directory(dir / "folder");
  fs::create_directory_symlink(dir / "folder", dir / "link-to-folder");
  // Opening a FIFO for reading can block until a writer appears. The case below expects it to be
  // refused without hanging the test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  struct Case {
    std::string name;
    std::optional<IoError::Kind> failure;
  };
  const Case cases[] = {
      {"plain.txt", std::nullopt},
      {"missing", IoError::Kind::not_found},
      {"link-to-plain", IoError::Kind::not_regular},
      {"dangling-link", IoError::Kind::not_regular},
      {"folder", IoError::Kind::not_regular},
      {"link-to-folder", IoError::Kind::not_regular},
      {"fifo", IoError::Kind::not_regular},  // refused without blocking on open
      {"folder/nothing/below", IoError::Kind::not_found},
      {"plain.txt/below", IoError::Kind::other},  // ENOTDIR
  };
  for (const Case& c : cases) {
    auto file = open_regular_file(dir / c.name);
    if (!c.failure) {
      ASSERT_TRUE(file.ok()) << c.name << ": " << file.error().message();
      // F_GETFD reads the descriptor flags. FD_CLOEXEC must be set so that the descriptor is
      // closed across exec in any child process.
      const int flags = ::fcntl(file->get(), F_GETFD);
      EXPECT_TRUE(flags & FD_CLOEXEC) << c.name;
      // Asks for up to 100 bytes of a 5-byte file, so the whole content comes back.
      auto bytes = read_at_most(*file, 100);
      ASSERT_TRUE(bytes.ok());
      EXPECT_EQ(bytes.value(), "hello");
    } else {
      ASSERT_FALSE(file.ok()) << c.name;
      EXPECT_EQ(file.error().kind, *c.failure) << c.name;
    }
  }
  // A directory's refusal carries this fixed message text.
  auto refused = open_regular_file(dir / "folder");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "not a supported regular file");
}

// The size is read from the open descriptor. Reads advance the file position, so after 4 bytes, a
// read of up to 100 returns only the remaining 6.
TEST(OpenRegularFile, ReadsAreBoundedBySize) {
  TempRoot root;
  write_file(root.path() / "f", std::string(10, 'x'));
  auto file = open_regular_file(root.path() / "f");
  ASSERT_TRUE(file.ok());
  auto size = file_size(*file);
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(size.value(), 10u);
  auto head = read_at_most(*file, 4);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head.value(), "xxxx");
  auto rest = read_at_most(*file, 100);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(rest.value().size(), 6u);
}

// Moving a UniqueFd leaves the source empty, so it tests false, while the target holds the same
// descriptor number. Leaving the inner scope destroys both objects.
TEST(UniqueFdTest, ClosesOnReleaseAndMovesOwnership) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd first(raw);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), raw);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed exactly once, by its last owner
  // errno is checked right after the failing fcntl, before any other call could overwrite it.
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
