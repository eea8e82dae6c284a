#include "base/utils/strings.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace base::utils {

namespace {

// Takes three bytes when encoded, so a malformed text can grow on its way through SubString.
constexpr char32_t kReplacement = 0xFFFD;

// One code point at s[i]: its value and byte width; invalid bytes decode as U+FFFD, width 1.
// Overlong forms, surrogates and values past U+10FFFF are invalid.
std::pair<char32_t, int> DecodeOne(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  int width;
  char32_t cp;
  char32_t min;
  // 0xC0 and 0xC1 could only start overlong forms and 0x80..0xBF only continue a sequence, so
  // these bytes reach the last branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  // A sequence cut off by the end of the text. Width 1 lets the caller try the following bytes
  // afresh.
  if (i + width > s.size()) return {kReplacement, 1};
  for (int k = 1; k < width; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {kReplacement, 1};
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
    // 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // min catches overlong forms the byte tests let through: E0 80 80 decodes to 0, below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacement, 1};
  return {cp, width};
}

std::u32string Decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, w] = DecodeOne(s, i);
    out.push_back(cp);
    i += static_cast<std::size_t>(w);
  }
  return out;
}

// The reverse of DecodeOne: 0x20AC gives E2 82 AC. It does not check the range itself and relies
// on values that came from Decode.
void Encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

int StrLen(std::string_view s) {
  int n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += static_cast<std::size_t>(DecodeOne(s, i).second);
  return n;
}

std::string StrTrim(std::string_view s) {
  const auto b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(' ');
  return std::string(s.substr(b, e - b + 1));
}

std::string SubString(std::string_view s, int begin, int end) {
  const std::u32string cps = Decode(s);
  const int len = static_cast<int>(cps.size());
  if (begin < 0) begin = 0;
  if (begin > len) begin = len;
  if (end > len) end = len;
  // SubString("abc", 5, 9) is empty because both ends become 3, while ("abc", 2, 1) ends up here.
  // So does any negative end, which is not raised to 0.
  if (end < begin) throw std::out_of_range(fmt::format("slice bounds out of range [{}:{}]", begin, end));
  std::string out;
  out.reserve(static_cast<std::size_t>(end - begin));
  for (int i = begin; i < end; ++i) Encode(cps[static_cast<std::size_t>(i)], out);
  return out;
}

int UnicodeIndex(std::string_view s, std::string_view part) {
  const auto pos = s.find(part);
  if (pos == std::string_view::npos) return -1;
  // The search runs on bytes, so the match is converted: in "é=1" the "=" is at byte 2 but at
  // position 1.
  return StrLen(s.substr(0, pos));
}

void ReverStrTemplate(std::string_view tmpl, std::string_view text, AnyMap& out) {
  // Iterative form of the one-field-then-recurse procedure.
  std::string t(tmpl), s(text);
  while (true) {
    const int p = UnicodeIndex(t, "{");
    const int q = UnicodeIndex(t, "}");
    // For "a={x}, b={y}" on "a= 1 , b=2", the first round has p = 2, q = 4 and the end marker ",
    // b=". The marker is at 5 in the text, so characters 2 to 5 give "1". The second round starts
    // from ", b={y}" and ", b=2".
    const std::string rest = StrTrim(SubString(t, q + 1, StrLen(t)));
    const int n = UnicodeIndex(rest, "{");
    const std::string endMarker = n != -1 ? SubString(rest, 0, n) : rest;
    // Without a field p and q are both -1, and this cut from 0 to -1 is what throws.
    const std::string name = SubString(t, p + 1, q);
    const int end = endMarker.empty() ? StrLen(s) : UnicodeIndex(s, endMarker);
    // An absent end marker makes end -1, so SubString throws before anything is stored for this
    // field.
    std::string value = StrTrim(SubString(s, p, end));
    out[name] = value;
    if (n == -1) return;
    const int at = UnicodeIndex(s, value);
    s = StrTrim(SubString(s, at + StrLen(value), StrLen(s)));
    t = rest;
  }
}

Utf8Lead Utf8LeadOf(unsigned char b) {
  if (b < 0x80) return {1};
  if (b >= 0xC2 && b <= 0xDF) return {2};
  if (b == 0xE0) return {3, 0xA0};        // overlong
  // Must come before the 0xE1..0xEF test, which would also accept 0xED and let surrogates in.
  if (b == 0xED) return {3, 0x80, 0x9F};  // surrogates
  if (b >= 0xE1 && b <= 0xEF) return {3};
  if (b == 0xF0) return {4, 0x90};        // overlong
  if (b == 0xF4) return {4, 0x80, 0x8F};  // past U+10FFFF
  if (b >= 0xF1 && b <= 0xF3) return {4};
  return {0};
}

bool ValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const Utf8Lead lead = Utf8LeadOf(static_cast<unsigned char>(s[i]));
    const auto len = static_cast<std::size_t>(lead.length);
    // The zero test also keeps the loop moving, since a length of 0 would never advance i.
    if (len == 0 || i + len > s.size()) return false;
    if (len > 1) {
      auto c1 = static_cast<unsigned char>(s[i + 1]);
      if (c1 < lead.lo || c1 > lead.hi) return false;
      for (std::size_t k = 2; k < len; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

std::string EscapeNonAscii(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Works byte by byte: a line feed becomes %0A and "é" becomes %C3%A9.
    if (c >= 0x20 && c < 0x7F) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string FormatShortestDouble(double d, int expLimit) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  // Shortest round-trip digits in scientific form: d.ddde[+-]X
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  auto epos = sci.find('e');
  int exp = std::atoi(sci.c_str() + epos + 1);
  std::string mant = sci.substr(0, epos);
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= expLimit) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int a = std::abs(exp);
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  if (exp < 0) {
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(exp) + 1) + "." +
           digits.substr(static_cast<size_t>(exp) + 1);
  }
  return out;
}

}  // namespace base::utils
