/*
 * Turns loosely typed values into the plain forms that the record-filling templates store, and
 * builds key names and failure messages for them. Classify looks inside a std::any and reports a
 * kind, a payload and a type name. The decoders switch on that kind and pass text to ParseInt,
 * ParseUint or ParseFloat, which return false with a reason in err; ParseFailed then wraps the
 * reason with the field name. TitleWords and Case2Camel turn a key into the field name to look up.
 */
#include "base/utils/copy.hpp"

#include <boost/core/demangle.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace base::utils {

namespace {

bool IsAsciiAlnumOrUnderscore(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Non-ASCII bytes are taken as parts of words: names are letters in any script.
bool IsSeparator(char c) { return static_cast<unsigned char>(c) < 0x80 && !IsAsciiAlnumOrUnderscore(c); }

}  // namespace

// Each letter is judged by the byte before it; starting prev at a space makes the first letter
// count as a word start. Only a-z change, so "disk-io 2nd" becomes "Disk-Io 2nd".
std::string TitleWords(std::string_view s) {
  std::string out(s);
  char prev = ' ';
  for (char& c : out) {
    const char here = c;
    if (IsSeparator(prev) && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    prev = here;
  }
  return out;
}

// Spaces serve as the temporary break, so spaces already in the name vanish too, while other
// separators stay: "a-b_c" becomes "a-b c", then "A-B C", then "A-BC".
std::string Case2Camel(std::string_view name) {
  std::string spaced(name);
  for (char& c : spaced)
    if (c == '_') c = ' ';
  std::string titled = TitleWords(spaced);
  std::string out;
  out.reserve(titled.size());
  for (char c : titled)
    if (c != ' ') out += c;
  return out;
}

namespace copy_detail {

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The text between double quotes with quotes, backslashes and control bytes escaped.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\x{:02x}", u);
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string SyntaxError(std::string_view s) { return "parsing " + Quote(s) + ": invalid syntax"; }
std::string RangeError(std::string_view s) { return "parsing " + Quote(s) + ": value out of range"; }

// Underscores may only separate digits (or follow a base prefix), as in integer literals.
bool UnderscoreOk(std::string_view s) {
  // The class of the previous character: '^' start, '0' digit or base prefix, '_' underscore, '!'
  // anything else. An underscore needs '0' before it and a digit after it, so "1_000" and "0x_1f"
  // pass while "_1", "1__0" and "1_" fail.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && Lower(s[i]) >= 'a' && Lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class NumErr { None, Syntax, Range };

// Unsigned integer literal with the base taken from its prefix ("0x", "0b", "0o" or a leading
// "0" for octal, else decimal), `bits` wide. On a range error `out` is the largest value.
NumErr ParseUintRaw(std::string_view s, int bits, std::uint64_t& out) {
  if (s.empty()) return NumErr::Syntax;
  const std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // Needing three characters leaves a bare "0x" to the octal branch, where 'x' is no valid
    // digit. A lone "0" also goes there and ends as 0 with no digits left; "010" reads as 8 and
    // "09" is a syntax error.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  const std::uint64_t maxVal = bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  // The smallest n for which n * base no longer fits 64 bits; for base 10 it is
  // 1844674407370955162.
  const std::uint64_t cutoff = ~std::uint64_t{0} / base + 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return NumErr::Syntax;
    }
    if (d >= base) return NumErr::Syntax;
    if (n >= cutoff) {
      out = maxVal;
      return NumErr::Range;
    }
    n *= base;
    const std::uint64_t n1 = n + d;
    // The first test catches the 64-bit sum wrapping, the second a narrower width: with 8 bits
    // "256" reaches 25, then 256 > 255.
    if (n1 < n || n1 > maxVal) {
      out = maxVal;
      return NumErr::Range;
    }
    n = n1;
  }
  if (underscores && !UnderscoreOk(s0)) return NumErr::Syntax;
  out = n;
  return NumErr::None;
}

}  // namespace

// Takes no sign, so "+5" is a syntax error. After a range error out holds the largest value of the
// width; after a syntax error it is untouched.
bool ParseUint(std::string_view s, int bits, std::uint64_t& out, std::string& err) {
  switch (ParseUintRaw(s, bits, out)) {
    case NumErr::None: return true;
    case NumErr::Syntax: err = SyntaxError(s); return false;
    case NumErr::Range: err = RangeError(s); return false;
  }
  return false;
}

bool ParseInt(std::string_view s, int bits, std::int64_t& out, std::string& err) {
  if (s.empty()) {
    err = SyntaxError(s);
    return false;
  }
  std::string_view digits = s;
  bool neg = false;
  if (digits[0] == '+') {
    digits.remove_prefix(1);
  } else if (digits[0] == '-') {
    neg = true;
    digits.remove_prefix(1);
  }
  std::uint64_t un = 0;
  // Read at 64 bits whatever the width; Range needs no handling because un is then the 64-bit
  // maximum, which fails the bound check below.
  if (ParseUintRaw(digits, 64, un) == NumErr::Syntax) {
    err = SyntaxError(s);
    return false;
  }
  // The negative side reaches one further: for 8 bits cutoff is 128, so "128" is out of range and
  // "-128" is accepted.
  const std::uint64_t cutoff = std::uint64_t{1} << (bits - 1);
  if ((!neg && un >= cutoff) || (neg && un > cutoff)) {
    err = RangeError(s);
    return false;
  }
  // The negation is done unsigned, because negating the magnitude 2^63 as an int64 would overflow.
  out = neg ? static_cast<std::int64_t>(~un + 1) : static_cast<std::int64_t>(un);
  return true;
}

bool ParseFloat(std::string_view s, int bits, double& out, std::string& err) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // std::from_chars takes a leading '-' itself, so without this check "+-5" would be read as a
  // number.
  if (body.empty() || body[0] == '+' || body[0] == '-') {
    err = SyntaxError(s);
    return false;
  }
  auto fmtOf = std::chars_format::general;
  // from_chars wants hex digits without the prefix: "0x1p4" is passed on as "1p4" and gives 16.
  if (body.size() > 2 && body[0] == '0' && Lower(body[1]) == 'x') {
    // Hexadecimal floating literals need their binary exponent.
    if (body.find_first_of("pP") == std::string_view::npos) {
      err = SyntaxError(s);
      return false;
    }
    body.remove_prefix(2);
    fmtOf = std::chars_format::hex;
  }
  const char* first = body.data();
  const char* last = body.data() + body.size();
  double value = 0;
  std::errc ec;
  const char* end;
  if (bits == 32) {
    float f = 0;
    auto r = std::from_chars(first, last, f, fmtOf);
    ec = r.ec, end = r.ptr, value = f;
  } else {
    auto r = std::from_chars(first, last, value, fmtOf);
    ec = r.ec, end = r.ptr;
  }
  // Unread characters fail the whole text, so "1.5 " with its trailing blank is a syntax error.
  // This comes before the range test, so "1e400x" is one too.
  if (ec == std::errc::invalid_argument || end != last) {
    err = SyntaxError(s);
    return false;
  }
  // from_chars reports overflow and underflow alike and leaves the value unset, so the text is
  // read again with strtod or strtof, on a NUL-terminated copy with its hex prefix restored. As a
  // double "1e400" gives infinity and fails, while "1e-400" gives 0.
  if (ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow reads as the nearest representable value (0 or subnormal).
    const std::string copy = (fmtOf == std::chars_format::hex ? "0x" : "") + std::string(body);
    errno = 0;
    const double approx = bits == 32 ? static_cast<double>(std::strtof(copy.c_str(), nullptr))
                                     : std::strtod(copy.c_str(), nullptr);
    if (std::isinf(approx)) {
      err = RangeError(s);
      return false;
    }
    value = approx;
  }
  out = neg ? -value : value;
  return true;
}

// Gives the shortest digits that read back as the same double, without an exponent: 1e21 becomes a
// 1 and 21 zeros. The longest results, some 330 characters for tiny values, fit the buffer.
std::string FormatFloatFixed(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

Err Unsupported(std::string_view name, std::string_view kind) {
  return Err::New(fmt::format("{}: unsupported type: {}", name, kind));
}

Err Unconvertible(std::string_view name, std::string_view fieldType, const Input& in) {
  return Err::New(fmt::format("'{}' expected type '{}', got unconvertible type '{}'", name, fieldType, in.type));
}

// The raw text goes unused because why already quotes it, as in: cannot parse 'CpuUs' as int:
// parsing "abc": invalid syntax.
Err ParseFailed(std::string_view name, std::string_view as, const std::string&, const std::string& why) {
  return Err::New(fmt::format("cannot parse '{}' as {}: {}", name, as, why));
}

// For a negative number bound for an unsigned field, which a plain cast would wrap to a large
// value.
Err IntOverflowsUint(std::string_view name, std::int64_t v) {
  return Err::New(fmt::format("cannot parse '{}', {} overflows uint", name, v));
}

Err FloatOverflowsUint(std::string_view name, double v) {
  return Err::New(fmt::format("cannot parse '{}', {:.6f} overflows uint", name, v));
}

// Map2StructInto skips such entries and the field keeps its value. A typed null pointer is not
// caught here; Classify gives it kind Null and Decode resets the field.
bool IsNullValue(const std::any& v) {
  if (!v.has_value() || v.type() == typeid(std::nullptr_t)) return true;
  if (const auto* j = std::any_cast<boost::json::value>(&v)) return j->is_null();
  return false;
}

namespace {

void FillJson(const boost::json::value& j, Input& in) {
  using K = Input::Kind;
  switch (j.kind()) {
    case boost::json::kind::null: in.kind = K::Null, in.type = "<nil>"; break;
    case boost::json::kind::bool_: in.kind = K::Bool, in.b = j.get_bool(), in.type = "bool"; break;
    case boost::json::kind::int64: in.kind = K::Int, in.i = j.get_int64(), in.type = "int64"; break;
    case boost::json::kind::uint64: in.kind = K::Uint, in.u = j.get_uint64(), in.type = "uint64"; break;
    case boost::json::kind::double_: in.kind = K::Float, in.f = j.get_double(), in.type = "float64"; break;
    case boost::json::kind::string:
      in.kind = K::Text, in.s.assign(j.get_string().data(), j.get_string().size()), in.type = "string";
      break;
    case boost::json::kind::array: in.kind = K::Other, in.type = "[]interface {}"; break;
    case boost::json::kind::object: in.kind = K::Other, in.type = "map[string]interface {}"; break;
  }
}

template <class T>
void Fill(const T& x, Input& in) {
  using K = Input::Kind;
  if constexpr (std::is_same_v<T, bool>) {
    in.kind = K::Bool, in.b = x;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    in.kind = K::Int, in.i = x;
  } else if constexpr (std::is_integral_v<T>) {
    in.kind = K::Uint, in.u = x;
  } else if constexpr (std::is_floating_point_v<T>) {
    in.kind = K::Float, in.f = static_cast<double>(x);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    in.kind = K::Text, in.s = std::string(x);
  } else if constexpr (std::is_same_v<T, const char*>) {
    in.kind = x ? K::Text : K::Null;
    if (x) in.s = x;
  } else if constexpr (std::is_same_v<T, boost::json::string>) {
    in.kind = K::Text, in.s.assign(x.data(), x.size());
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    // FillJson has set the type from the value held; falling through would overwrite it with the
    // name of the wrapper.
    FillJson(x, in);
    return;
  } else {
    in.kind = K::Bytes, in.s.assign(reinterpret_cast<const char*>(x.data()), x.size());
  }
  in.type = TypeName<T>();
  if constexpr (std::is_same_v<T, std::string_view> || std::is_same_v<T, const char*> ||
                std::is_same_v<T, boost::json::string>)
    in.type = "string";
}

// The value itself, or one pointer level to it (raw, const raw or shared).
template <class T>
bool TryType(const std::any& v, Input& in) {
  const std::type_info& t = v.type();
  const T* p = nullptr;
  bool pointer = false;
  if (t == typeid(T)) {
    p = std::any_cast<T>(&v);
  } else if (t == typeid(T*)) {
    p = *std::any_cast<T*>(&v), pointer = true;
  } else if (t == typeid(const T*)) {
    p = *std::any_cast<const T*>(&v), pointer = true;
  } else if (t == typeid(std::shared_ptr<T>)) {
    p = std::any_cast<std::shared_ptr<T>>(&v)->get(), pointer = true;
  } else {
    return false;
  }
  if (pointer && p == nullptr) {
    in.kind = Input::Kind::Null;
    in.type = TypeName<T>();
    return true;
  }
  Fill(*p, in);
  return true;
}

template <class... T>
bool TryTypes(const std::any& v, Input& in) {
  return (TryType<T>(v, in) || ...);
}

}  // namespace

Input Classify(const std::any& v) {
  Input in;
  if (!v.has_value() || v.type() == typeid(std::nullptr_t)) {
    in.type = "<nil>";
    return in;
  }
  // std::any matches exact types only, so int, long and long long each need an entry even where
  // two of them have the same size.
  if (TryTypes<std::string, bool, int, long, long long, double, float, unsigned, unsigned long, unsigned long long,
               signed char, short, unsigned char, unsigned short, std::string_view, const char*,
               std::vector<std::uint8_t>, std::vector<char>, boost::json::value, boost::json::string>(v, in))
    return in;
  in.kind = Input::Kind::Other;
  if (v.type() == typeid(std::vector<std::any>) || v.type() == typeid(boost::json::array)) {
    in.type = "[]interface {}";
  } else if (v.type() == typeid(AnyMap) || v.type() == typeid(boost::json::object)) {
    in.type = "map[string]interface {}";
  } else {
    in.type = boost::core::demangle(v.type().name());
  }
  return in;
}

}  // namespace copy_detail

}  // namespace base::utils
