// The pure rules under the terminal and the files: UTF-8 of terminal output, path texts.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/utils/strings.hpp"
#include "server/machine/machine_file_path.hpp"
#include "server/machine/machine_file_service.hpp"
#include "server/machine/utf8_text.hpp"

namespace {

namespace fp = server::machine::filepath;
using server::machine::ToValidUtf8;
using server::machine::Utf8Stream;

// Spelled as bytes so an expected text can count replacements as repeated R.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// How many replacements appear depends on where a sequence breaks. A lead byte with continuation
// bytes still possible after it counts as one part, so E4 B8 before "x" gives one. In E0 80 AF the
// 80 may not follow E0, so E0 stands alone, then 80 and AF each start nothing: three in all.
TEST(Utf8Text, InvalidPartsBecomeOneReplacementEach) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"汉字 é 😀", "汉字 é 😀"},
      {"a\x80" "b", "a" + R + "b"},                      // a lone continuation byte
      {"\xC0\xAF", R + R},                               // overlong: C0 can never start a sequence
      {"\xE0\x80\xAF", R + R + R},                       // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},                       // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},               // past U+10FFFF
      {"\xF5\x80", R + R},                               // never a lead byte
      {"\xE4\xB8" "x", R + "x"},                         // a sequence cut short is one part
      {"\xF0\x9F\x98" "\xE4\xB8\xAD", R + "中"},          // cut short, then a whole character
      {"\xFF\xFE", R + R},
      {"\xE4\xB8", R},                                   // cut at the end of the stream
  };
  for (const auto& c : cases) EXPECT_EQ(ToValidUtf8(c.in), c.out) << c.in;
}

TEST(Utf8Text, ACharacterCutBetweenPiecesWaitsForTheRest) {
  const std::string text = "a汉😀é€b𝄞";
  // Both bounds are inclusive and cut2 starts at cut, so empty pieces are fed as well. The 汉 fills
  // bytes 1 to 3: with cut = 2 the first Feed sees "a" and one byte of it, and may give out only
  // "a".
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    for (std::size_t cut2 = cut; cut2 <= text.size(); ++cut2) {
      Utf8Stream s;
      std::string out, first;
      s.Feed(std::string_view(text).substr(0, cut), first);
      EXPECT_TRUE(base::utils::ValidUtf8(first)) << cut;
      out += first;
      s.Feed(std::string_view(text).substr(cut, cut2 - cut), out);
      s.Feed(std::string_view(text).substr(cut2), out);
      // The text ends on a whole character, so nothing may be held back here and Finish has
      // nothing to add.
      EXPECT_EQ(s.Held(), 0u);
      s.Finish(out);
      EXPECT_EQ(out, text) << cut << "," << cut2;
    }
  }
}

TEST(Utf8Text, PiecesOfRandomBytesGiveTheSameTextAsTheWhole) {
  // The fixed seed gives the same bytes and piece sizes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string bytes(200000, '\0');
  for (auto& b : bytes) b = static_cast<char>(rng());
  const std::string whole = ToValidUtf8(bytes);
  EXPECT_TRUE(base::utils::ValidUtf8(whole));
  Utf8Stream s;
  std::string out;
  for (std::size_t at = 0; at < bytes.size();) {
    // Pieces of 1 to 7 bytes split many sequences; the minimum stops the last one at the end of
    // the input.
    std::size_t n = std::min<std::size_t>(rng() % 7 + 1, bytes.size() - at);
    std::string piece;
    s.Feed(std::string_view(bytes).substr(at, n), piece);
    ASSERT_TRUE(base::utils::ValidUtf8(piece)) << at;
    out += piece;
    at += n;
  }
  // A sequence still open after the last piece comes out only here, as a replacement; without this
  // call the result could be shorter than the whole.
  s.Finish(out);
  EXPECT_EQ(out, whole);
}

// A ".." removes the name before it and vanishes at the root. A relative path has no root to stop
// at, so in "app/../.." the first ".." cancels app and the second stays.
TEST(FilePath, CleanIsLexical) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/home/app", "/home/app"},       {"/home/app/", "/home/app"},
      {"//home///app//", "/home/app"},  {"/home/./app/.", "/home/app"},
      {"/home/app/../etc", "/home/etc"}, {"/../../etc/passwd", "/etc/passwd"},
      {"/", "/"},                       {"/..", "/"},
      {"", "."},                        {"app/../..", ".."},
      {"a/b/../c", "a/c"},              {"/home/app/logs/../a.log", "/home/app/a.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(fp::Clean(c.in), c.out) << c.in;
}

// Containment goes by whole names: "/home/application" starts with the text "/home/app" yet lies
// outside it. The root "/" already ends in a slash, so it needs its own cases.
TEST(FilePath, WithinTheEntry) {
  struct Case {
    std::string root, path;
    bool in;
  } cases[] = {
      {"/home/app", "/home/app", true},
      {"/home/app", "/home/app/logs/a.log", true},
      {"/home/app", "/home/application", false},
      {"/home/app", "/home", false},
      {"/home/app", "/etc", false},
      {"/home/app", "home/app/x", false},
      {"/", "/etc/passwd", true},
      {"/", "/", true},
      {"/", "etc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fp::Within(c.root, c.path), c.in) << c.root << " " << c.path;
  // Requests as the lexical rule sees them, for an entry on /home/app.
  EXPECT_TRUE(fp::Within("/home/app", fp::Clean("/home/app/")));
  // As raw text this path starts with "/home/app/"; only Clean, giving "/home/etc/passwd", shows
  // that it leaves the entry. Clean must therefore come before Within.
  EXPECT_FALSE(fp::Within("/home/app", fp::Clean("/home/app/../etc/passwd")));
  EXPECT_FALSE(fp::Within("/home/app", fp::Clean("/home/app/../application")));
}

TEST(FilePath, PathPiecesAndProblems) {
  EXPECT_EQ(fp::LastElement("/home/app/logs/a.log"), "a.log");
  EXPECT_EQ(fp::LastElement("a.log"), "a.log");
  EXPECT_EQ(fp::LastElement("/home/app/"), "");
  EXPECT_EQ(fp::Parent("/home/app"), "/home");
  EXPECT_EQ(fp::Parent("/home"), "/");
  EXPECT_EQ(fp::Join("/", "etc"), "/etc");
  EXPECT_EQ(fp::Join("/home/app", "x"), "/home/app/x");
  EXPECT_FALSE(fp::PathProblem("/home/app/ok"));
  // A true result means the path is refused. The length 13 is needed because a string built from
  // the bare literal would end at the zero byte.
  EXPECT_TRUE(fp::PathProblem(std::string("/home/app/a\0b", 13)));
  EXPECT_TRUE(fp::PathProblem("/" + std::string(5000, 'a')));
}

// Only what follows the last slash is kept, so directories sent along are dropped before the name
// is judged. The 256-byte name is one over the usual Linux limit of 255.
TEST(FilePath, UploadNames) {
  struct Case {
    std::string sent;
    std::optional<std::string> name;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../etc/passwd", "passwd"},
      {"/abs/dir/报告.txt", "报告.txt"},
      {"C:\\Users\\me\\a.txt", "C:\\Users\\me\\a.txt"},  // a backslash is a character of a Linux name
      {"", std::nullopt},
      {"dir/", std::nullopt},
      {".", std::nullopt},
      {"x/..", std::nullopt},
      {"a\nb", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"bad\x1b[31m", std::nullopt},
      {"caf\xE9.txt", std::nullopt},  // Latin-1, not UTF-8
      {std::string(256, 'n'), std::nullopt},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that a reason left by an earlier case cannot pass for this one.
    std::string why;
    auto got = fp::UploadName(c.sent, why);
    EXPECT_EQ(got, c.name) << c.sent;
    if (!got) EXPECT_FALSE(why.empty());
  }
}

// An empty request means the root, and a slash is added only where none ends the path. A relative
// "logs" stays relative.
TEST(FilePath, AListedPathIsADirectory) {
  using server::machine::MachineFileService;
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"}, {"/", "/"}, {"/var/log", "/var/log/"}, {"/var/log/", "/var/log/"}, {"logs", "logs/"}};
  for (const auto& [asked, dir] : cases) EXPECT_EQ(MachineFileService::DirPath(asked), dir) << asked;
}

}  // namespace
