/*
 * Separates the parts of an SQL text that the server executes from its literals, quoted names and
 * comments, and answers questions about what is left. One scan yields views into the caller's
 * text, so that text must outlive them. Both the placeholder search and the read-only check start
 * from this scan; the check then cuts the pieces into words and compares them with keywords.
 * Quoting a name for use in SQL stands apart from the scan.
 */
#include "base/mysql/sql_text.hpp"

#include <algorithm>
#include <string>

#include "base/mysql/statement.hpp"

namespace base::mysql {
namespace detail {

Code ScanCode(std::string_view sql) {
  Code out;
  std::size_t from = 0;  // start of the current piece of code
  auto flush = [&](std::size_t to) {
    if (to > from) out.pieces.push_back(sql.substr(from, to - from));
  };
  for (std::size_t i = 0; i < sql.size();) {
    const char c = sql[i];
    std::size_t end = i;  // one past what this character starts, when it starts no code
    if (c == '\'' || c == '"' || c == '`') {
      for (end = i + 1; end < sql.size(); ++end) {
        // A backslash hides the next character in strings, but is an ordinary character inside
        // backquotes.
        if (sql[end] == '\\' && c != '`') {
          ++end;
        } else if (sql[end] == c) {
          if (end + 1 < sql.size() && sql[end + 1] == c) ++end;  // doubled quote
          else break;
        }
      }
      // Without a closing quote the loop can stop at the size or one past it, so the clamp keeps
      // later substr calls in range.
      end = std::min(end + 1, sql.size());
    } else if (c == '#' || (c == '-' && sql.substr(i, 2) == "--" &&
                            (i + 2 == sql.size() || static_cast<unsigned char>(sql[i + 2]) <= ' '))) {
      // The newline itself stays code, so the words on either side of the comment remain separate.
      end = sql.find('\n', i);
      end = end == std::string_view::npos ? sql.size() : end;
    } else if (c == '/' && sql.substr(i, 2) == "/*") {
      std::string_view open = sql.substr(i + 2, 2);
      if (open.substr(0, 1) == "!" || open == "M!") {
        // Its body runs: only the opening and the closing marks are left out.
        out.executableComment = true;
        flush(i);
        from = i + 2 + (open == "M!" ? 2 : 1);
        auto close = sql.find("*/", from);
        std::size_t stop = close == std::string_view::npos ? sql.size() : close;
        flush(stop);
        i = from = std::min(stop + 2, sql.size());
        continue;
      }
      end = sql.find("*/", i + 2);
      end = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      ++i;
      continue;
    }
    flush(i);
    i = from = end;
  }
  flush(sql.size());
  return out;
}

std::vector<std::size_t> Placeholders(std::string_view sql) {
  std::vector<std::size_t> out;
  // Pieces point into sql, so pointer subtraction gives each piece's offset: in "SELECT '?', ?"
  // the second piece starts at 10 and its mark is at 12. Offsets come out ascending.
  for (std::string_view piece : ScanCode(sql).pieces)
    for (std::size_t k = 0; k < piece.size(); ++k)
      if (piece[k] == '?') out.push_back(static_cast<std::size_t>(piece.data() - sql.data()) + k);
  return out;
}

bool IsWordChar(char c) {
  // The cast matters where char is signed: bytes of multi-byte characters would otherwise compare
  // as negative.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool SameWord(std::string_view word, std::string_view upper) {
  return word.size() == upper.size() && std::equal(word.begin(), word.end(), upper.begin(), [](char x, char y) {
           return (x >= 'a' && x <= 'z' ? static_cast<char>(x - 'a' + 'A') : x) == y;
         });
}

}  // namespace detail

namespace {

using detail::IsWordChar;
using detail::SameWord;

}  // namespace

// Unrecognized statements count as writes, which costs only a retry.
bool IsReadOnlyStatement(std::string_view sql) {
  detail::Code code = detail::ScanCode(sql);
  if (code.executableComment) return false;
  std::vector<std::string_view> words;
  bool leadingParen = false;
  for (std::string_view piece : code.pieces) {
    for (std::size_t i = 0; i < piece.size();) {
      if (!IsWordChar(piece[i])) {
        // Remembers a parenthesis before the first word, since "(SELECT 1)" can be a read but a
        // parenthesized SHOW or EXPLAIN is not accepted.
        if (piece[i] == '(' && words.empty()) leadingParen = true;
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < piece.size() && IsWordChar(piece[j])) ++j;
      words.push_back(piece.substr(i, j - i));
      i = j;
    }
  }
  if (words.empty()) return false;
  const std::string_view first = words.front();
  if (!leadingParen && SameWord(first, "SHOW")) return true;
  bool select = SameWord(first, "SELECT");
  bool explain = !leadingParen && (SameWord(first, "EXPLAIN") || SameWord(first, "DESCRIBE") || SameWord(first, "DESC"));
  if (!select && !explain) return false;
  // INTO writes a file or variables; ANALYZE runs the statement it explains; the functions change
  // sequences or take locks.
  for (std::string_view w : words)
    for (std::string_view bad :
         {"INTO", "ANALYZE", "NEXTVAL", "SETVAL", "NEXT", "GET_LOCK", "RELEASE_LOCK", "RELEASE_ALL_LOCKS"})
      if (SameWord(w, bad)) return false;
  return true;
}

std::string QuoteIdent(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    // Doubling keeps a backquote inside the name: a`b becomes `a``b`.
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

}  // namespace base::mysql
