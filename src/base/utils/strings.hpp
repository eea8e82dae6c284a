#pragma once
// Character-based text helpers: every position and length counts Unicode code points, never
// bytes. A byte that is not part of a valid UTF-8 sequence counts as one character (U+FFFD when
// re-encoded).
#include <any>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace base::utils {

// Loosely typed values by name: what ReverStrTemplate extracts and Map2Struct consumes.
using AnyMap = std::map<std::string, std::any>;

// Number of characters.
int StrLen(std::string_view s);

// Well-formed UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates, nothing past U+10FFFF.
bool ValidUtf8(std::string_view s);
// What a lead byte starts: the sequence's length (1 for ASCII; 0 for a byte no sequence starts
// with) and the allowed range of its second byte (overlong forms, surrogates and code points past
// U+10FFFF excluded); later bytes are 0x80..0xBF.
struct Utf8Lead {
  int length;
  unsigned char lo = 0x80, hi = 0xBF;
};
Utf8Lead Utf8LeadOf(unsigned char b);
// The shortest decimal text that reads back to the same double, in exponent form when the
// decimal exponent is below -4 or at least `expLimit` (6, as the template engine prints
// numbers): 8080, 0.5, 1e+06, 1e-05.
std::string FormatShortestDouble(double d, int expLimit = 6);

// Bytes outside printable ASCII as %XX.
std::string EscapeNonAscii(std::string_view s);

// Without leading and trailing U+0020; tabs and line breaks stay.
std::string StrTrim(std::string_view s);

// Characters [begin, end). begin is clamped to [0, length], end to at most length; an end that
// is then below begin throws std::out_of_range.
std::string SubString(std::string_view s, int begin, int end);

// Character position of the first occurrence of `part`; -1 when absent, 0 when `part` is empty.
int UnicodeIndex(std::string_view s, std::string_view part);

// Runs a template backwards to pull named fields out of a text. The template is literal text
// with fields written as {name}: the literal before a field is skipped by its length (not
// compared), the literal after it marks where the value ends. Values are stored as trimmed
// std::string. Throws std::out_of_range when an end marker does not occur in the text or the
// template has no field; the fields found before that stay in `out`.
//   ReverStrTemplate("a={x}, b={y}", "a= 1 , b=2", m)  ->  x = "1", y = "2"
void ReverStrTemplate(std::string_view tmpl, std::string_view text, AnyMap& out);

}  // namespace base::utils
