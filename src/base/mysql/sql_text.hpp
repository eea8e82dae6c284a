#pragma once
// Internal to base/mysql: reading SQL text the way the server splits it.
#include <cstddef>
#include <string_view>
#include <vector>

namespace base::mysql::detail {

struct Code {
  // The pieces the server reads as code, in order: everything outside string literals, quoted
  // names and comments (views into the scanned text). The body of an executable comment
  // ("/*!50000 ...*/", "/*M!100000 ...*/") is code to the server, so it is code here too.
  std::vector<std::string_view> pieces;
  bool executableComment = false;
};
Code ScanCode(std::string_view sql);

// Offsets of the '?' placeholders of `sql`.
std::vector<std::size_t> Placeholders(std::string_view sql);

// A character of an unquoted name or keyword, as the server reads them.
bool IsWordChar(char c);
// `word` is the keyword `upper` (given in upper case), in any letter case.
bool SameWord(std::string_view word, std::string_view upper);

}  // namespace base::mysql::detail
