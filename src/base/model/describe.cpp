/*
 * Converts identifiers to snake case and lower camel case, and holds two small helpers for naming
 * JSON kinds and comparing names. SnakeCase joins the pieces that Words cuts, while LowerCamelCase
 * only rewrites the leading capitals. Both ask PluralInitialismAt, so that "IDs" is treated as one
 * word in either form.
 */
#include "base/model/describe.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace base::model {
namespace {

// These tests cover ASCII only and do not depend on the locale; bytes of multi-byte characters
// count as neither case.
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Consulted only to recognise plurals; splitting a run such as HTTPServer does not need it. The
// array size must be raised with each added entry.
constexpr std::array<std::string_view, 40> kInitialisms = {
    "ACL", "API", "ASCII", "CPU", "CSS", "DNS", "EOF", "GUID", "HTML", "HTTP", "HTTPS", "ID", "IP", "JSON",
    "LHS", "QPS", "RAM", "RHS", "RPC", "SLA", "SMTP", "SQL", "SSH", "TCP", "TLS", "TTL", "UDP", "UI", "UID",
    "UUID", "URI", "URL", "UTF8", "VM", "XML", "XMPP", "XSRF", "XSS", "DB", "OS"};

bool IsInitialism(std::string_view s) {
  return std::find(kInitialisms.begin(), kInitialisms.end(), s) != kInitialisms.end();
}

// A plural "s" directly after an initialism run ("IDs", "URLs") belongs to that word.
bool PluralInitialismAt(std::string_view name, std::size_t runStart, std::size_t sPos) {
  if (sPos >= name.size() || name[sPos] != 's') return false;
  // The "s" must end the word: the end of the name, a capital, an underscore or a digit has to
  // follow. In "IDset" it begins another word, so this is no plural.
  if (sPos + 1 < name.size() && !IsUpper(name[sPos + 1]) && name[sPos + 1] != '_' && !IsDigit(name[sPos + 1]))
    return false;
  return IsInitialism(name.substr(runStart, sPos - runStart));
}

// Splits an identifier into words: before a capital that follows a lower-case letter or digit,
// and before the last capital of a run that is followed by a lower-case letter (HTTPServer ->
// HTTP Server), keeping an initialism's plural together (IDs). Underscores separate too.
std::vector<std::string_view> Words(std::string_view name) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  std::size_t runStart = std::string_view::npos;  // start of the current run of capitals
  auto flush = [&](std::size_t end) {
    // Empty pieces are dropped, so leading or doubled underscores produce no word: "_a__b" gives
    // "a" and "b".
    if (end > start) words.push_back(name.substr(start, end - start));
    start = end;
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '_') {
      flush(i);
      start = i + 1;
      runStart = std::string_view::npos;
      continue;
    }
    if (IsUpper(c)) {
      if (i > start && (IsLower(name[i - 1]) || IsDigit(name[i - 1]))) flush(i);
      if (runStart == std::string_view::npos) runStart = i;
      bool nextLower = i + 1 < name.size() && IsLower(name[i + 1]);
      if (nextLower && i > runStart && !PluralInitialismAt(name, runStart, i + 1)) flush(i);
      if (nextLower && PluralInitialismAt(name, runStart, i + 1)) {
        // Takes the capital and its "s" together and steps over the "s". In "UserIDsList" this
        // cuts "IDs" at index 7, where "List" then starts.
        flush(i + 2);
        ++i;
        runStart = std::string_view::npos;
        continue;
      }
    } else {
      runStart = std::string_view::npos;
    }
  }
  flush(name.size());
  return words;
}

}  // namespace

std::string SnakeCase(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  for (std::string_view w : Words(name)) {
    if (!out.empty()) out += '_';
    for (char c : w) out += Lower(c);
  }
  return out;
}

std::string LowerCamelCase(std::string_view name) {
  std::string out(name);
  std::size_t n = 0;
  while (n < out.size() && IsUpper(out[n])) ++n;
  if (n == 0) return out;
  std::size_t lowerUpTo = n;
  // The last capital of a run starts the next word and stays: "HTTPServer" has n = 5, lowers 4 and
  // gives "httpServer". "IDs" is a plural, so both capitals are lowered to "ids"; "ID" has nothing
  // after the run and becomes "id".
  if (n > 1 && n < out.size() && IsLower(out[n]) && !PluralInitialismAt(name, 0, n)) lowerUpTo = n - 1;
  if (n == 1) lowerUpTo = 1;
  for (std::size_t i = 0; i < lowerUpTo; ++i) out[i] = Lower(out[i]);
  return out;
}

namespace detail {

std::string_view JsonKindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

// The cast to unsigned char is required, since tolower is undefined for negative values other than
// EOF.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace detail
}  // namespace base::model
