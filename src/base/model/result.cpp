#include "base/model/result.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <boost/json.hpp>

namespace base::model {

Result Success(boost::json::value data) { return Result{biz::Success.Code(), biz::Success.Error(), std::move(data)}; }

Result Error(const biz::BizError& e) { return Result{e.Code(), e.Error(), nullptr}; }

Result ServerError() { return Error(biz::ServerError); }

// Copies Data, so the result stays usable afterwards; the members keep the order in which they are
// inserted here.
boost::json::value Result::ToJsonValue() const {
  boost::json::object o;
  o.reserve(3);
  o.emplace("code", Code);
  o.emplace("msg", Msg);
  o.emplace("data", Data);
  return o;
}

// Writing JSON text cannot fail on a value: every kind has its text (non-finite numbers become
// null, invalid UTF-8 is replaced). Only running out of memory raises, and that goes up to the
// caller like anywhere else.
std::string Result::ToJson() const {
  std::string out;
  out.reserve(64);
  out += "{\"code\":";
  out += std::to_string(Code);
  out += ",\"msg\":";
  AppendJsonString(out, Msg);
  out += ",\"data\":";
  AppendJsonText(out, Data);
  out += '}';
  return out;
}

namespace {

void AppendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {  // JSON has no NaN/Inf; Boost.JSON cannot hold them from parsing either
    out += "null";
    return;
  }
  // Zero must leave before the range test below: it is under 1e-6 and would come out in exponent
  // form.
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  // Plain digits cover 1e-6 up to but excluding 1e21, which needs at most 21 integer digits and
  // fits the buffer: 1e20 is written out in full, 1e21 becomes "1e+21".
  if (a < 1e-6 || a >= 1e21) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    // "1e-07" -> "1e-7", the way browsers print it
    std::string s(buf, r.ptr);
    auto e = s.find('e');
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
    out += s;
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

template <class I>
void AppendInteger(std::string& out, I v) {
  // The longest 64-bit values take 20 characters, sign included. Integers never pass through
  // double, so large ids keep every digit.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at p (1..4), or 0 when the bytes there are not valid.
std::size_t Utf8Len(const unsigned char* p, std::size_t left) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint32_t cp;
  if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07;
  else return 0;
  // Checked before the loop, so a sequence cut off at the end of the text is never read past.
  if (left < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // Rejects overlong forms, code points above U+10FFFF and surrogates. C0 80, for instance,
  // decodes to 0, which is below the two-byte minimum of 0x80.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// Bytes written as they are: printable ASCII other than the quote and the backslash.
bool Plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

void AppendString(std::string& out, boost::json::string_view s) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    // Runs of plain bytes (most of any answer) go in with one append.
    std::size_t run = i;
    while (run < n && Plain(p[run])) ++run;
    if (run > i) {
      out.append(reinterpret_cast<const char*>(p + i), run - i);
      i = run;
      continue;
    }
    unsigned char c = p[i];
    if (c >= 0x80) {
      std::size_t len = Utf8Len(p + i, n - i);
      if (len == 0) {
        // Writes U+FFFD and skips a single byte, so decoding resumes at the next one. A three-byte
        // character cut after two bytes therefore gives two replacement characters.
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(reinterpret_cast<const char*>(p + i), len);
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  AppendString(out, boost::json::string_view(s.data(), s.size()));
}

// Appends without clearing the buffer; recursion goes as deep as the value is nested.
void AppendJsonText(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: AppendInteger(out, v.get_int64()); break;
    case boost::json::kind::uint64: AppendInteger(out, v.get_uint64()); break;
    case boost::json::kind::double_: AppendNumber(out, v.get_double()); break;
    case boost::json::kind::string: AppendString(out, v.get_string()); break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        AppendJsonText(out, e);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += ',';
        first = false;
        AppendString(out, kv.key());
        out += ':';
        AppendJsonText(out, kv.value());
      }
      out += '}';
      break;
    }
  }
}

std::string JsonText(const boost::json::value& v) {
  std::string out;
  AppendJsonText(out, v);
  return out;
}

}  // namespace base::model
