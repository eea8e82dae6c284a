#include "server/db/read_sql.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "base/mysql/sql_text.hpp"

namespace server::db {

namespace {

using base::mysql::detail::IsWordChar;
using base::mysql::detail::SameWord;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool AnyOf(std::string_view word, std::span<const std::string_view> list) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view w) { return SameWord(word, w); });
}

constexpr std::array<std::string_view, 6> kReadStarts = {"SELECT", "SHOW", "DESCRIBE", "DESC", "EXPLAIN", "WITH"};
constexpr std::array<std::string_view, 3> kWrites = {"INTO", "LOAD", "LOAD_FILE"};

// Offset of the first character after the leading white space, comments and "(" of `sql`.
std::size_t FirstCode(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size()) {
    const std::string_view rest = sql.substr(i);
    if (IsSpace(sql[i]) || sql[i] == '(') {
      ++i;
    } else if (sql[i] == '#' || (rest.starts_with("--") && (rest.size() == 2 || static_cast<unsigned char>(rest[2]) <= ' '))) {
      const std::size_t eol = sql.find('\n', i);
      i = eol == std::string_view::npos ? sql.size() : eol + 1;
    } else if (rest.starts_with("/*")) {
      const std::size_t close = sql.find("*/", i + 2);
      i = close == std::string_view::npos ? sql.size() : close + 2;
    } else {
      break;
    }
  }
  return i;
}

}  // namespace

bool IsReadSql(std::string_view sql) {
  const base::mysql::detail::Code code = base::mysql::detail::ScanCode(sql);
  if (code.executableComment) return false;
  // Only white space, comments and opening brackets may come before the first keyword: a
  // literal or quoted name there is no statement the server runs as a read.
  const std::size_t start = FirstCode(sql);
  if (start == sql.size() || !IsWordChar(sql[start])) return false;
  bool first = true;          // the first keyword is still ahead
  bool statementEnd = false;  // a ";" was seen: nothing but white space may follow
  std::size_t scanned = 0;    // offset in `sql` up to which the text has been looked at
  for (std::string_view piece : code.pieces) {
    const std::size_t at = static_cast<std::size_t>(piece.data() - sql.data());
    // A literal or comment left out after the ";" is a second statement, or text after one.
    if (statementEnd && at > scanned) return false;
    scanned = at + piece.size();
    for (std::size_t i = 0; i < piece.size();) {
      const char c = piece[i];
      if (statementEnd && !IsSpace(c)) return false;
      if (!IsWordChar(c)) {
        if (c == ';') statementEnd = true;
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < piece.size() && IsWordChar(piece[j])) ++j;
      const std::string_view word = piece.substr(i, j - i);
      if (first) {
        if (!AnyOf(word, kReadStarts)) return false;
        first = false;
      } else if (AnyOf(word, kWrites)) {
        return false;
      }
      i = j;
    }
  }
  return !(statementEnd && scanned < sql.size()) && !first;
}

}  // namespace server::db
