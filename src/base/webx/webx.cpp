/*
 * Turns handler results and raised failures into HTTP answers, and request texts into typed
 * values. Failures pass through DescribeFailure, whose record decides both what is logged and what
 * ErrorRes sends; JSON answers go out with HTTP status 200 and carry their outcome in the
 * envelope's code. The parameter readers here and the binding templates in webx.hpp share the
 * detail parsers, which return an error text or nothing and write their result only on success.
 * The rule helpers near the end serve the templates' field checks.
 */
#include "base/webx/webx.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <typeinfo>

#include <boost/json/parser.hpp>
#include <fmt/format.h>

#include "base/global/global.hpp"
#include "base/model/error.hpp"
#include "base/utils/demangle.hpp"

namespace base::webx {

namespace {

constexpr std::string_view kJson = "application/json; charset=utf-8";
// The envelope's message for a failed read of the console database.
constexpr std::string_view kQueryFailed = "查询失败";

using utils::Demangle;

}  // namespace

// Rethrows the stored exception so that the handlers can sort it by type. They are tried from top
// to bottom, so the specific ones must stay above std::exception. `failure` must not be null, as
// std::rethrow_exception requires; LogFailure and ErrorRes return early for that reason.
Failure DescribeFailure(const std::exception_ptr& failure) {
  Failure f;
  auto server = [&f](std::string text) {
    f.kind = Failure::Kind::Server;
    f.code = biz::ServerError.Code();
    f.message = biz::ServerError.Error();
    // Copied, because the next line moves the text away.
    f.logged = text;
    f.cause = std::move(text);
  };
  try {
    std::rethrow_exception(failure);
  } catch (const biz::BizError& e) {
    f.kind = Failure::Kind::Biz;
    f.code = e.Code();
    f.message = e.Error();
  } catch (const model::StoreError& e) {
    // The console database failed a read: the user learns the query failed, the log learns why.
    const biz::Unavailable answer{std::string(kQueryFailed)};
    f.kind = Failure::Kind::Biz;
    f.code = answer.Code();
    f.message = answer.Error();
    f.cause = e.what();
    f.logged = fmt::format("{}: {}", kQueryFailed, f.cause);
  } catch (const std::exception& e) {
    server(e.what());
  } catch (const std::string& s) {
    server(s);
  } catch (const char* s) {
    // A null const char* can be thrown too, and building a std::string from it would be undefined.
    // The empty text still sets `logged`, so the failure is logged.
    server(s ? s : "");
  } catch (...) {
    // The ABI call may give no type, for instance for an exception from another language's
    // runtime. `message` stays empty because ErrorRes sends no envelope for this kind.
    auto* t = abi::__cxa_current_exception_type();
    f.kind = Failure::Kind::Other;
    f.code = biz::ServerError.Code();
    f.cause = "raised value of type " + (t ? Demangle(t->name()) : std::string("unknown"));
    f.logged = f.cause;
  }
  return f;
}

void SuccessRes(http::Context& c, const boost::json::value& data) {
  // Writing the envelope by hand lets `data` be serialized straight into the body, without copying
  // it into a wrapping object first.
  std::string body = "{\"code\":200,\"msg\":\"success\",\"data\":";
  model::AppendJsonText(body, data);
  body += '}';
  c.Data(200, kJson, std::move(body));
}

// `dataJson` is inserted as it stands, so it must be exactly one complete JSON value; an empty
// text would leave "data" without a value.
void SuccessResText(http::Context& c, std::string_view dataJson) {
  static constexpr std::string_view kHead = "{\"code\":200,\"msg\":\"success\",\"data\":";
  std::string body;
  body.reserve(kHead.size() + dataJson.size() + 1);
  body += kHead;
  body += dataJson;
  body += '}';
  c.Data(200, kJson, std::move(body));
}

void LogFailure(const std::exception_ptr& failure) {
  if (!failure) return;
  if (Failure f = DescribeFailure(failure); f.logged) global::Log().Error(*f.logged);
}

void ErrorRes(http::Context& c, const std::exception_ptr& failure) {
  if (!failure) return;
  Failure f = DescribeFailure(failure);
  if (f.logged) global::Log().Error(*f.logged);
  if (f.kind == Failure::Kind::Other) {
    c.AbortWithStatus(200);
    return;
  }
  c.Data(200, kJson, model::Result{f.code, std::move(f.message), nullptr}.ToJson());
}

namespace {

// RFC 7230 token characters: such a name goes out bare, as browsers have always read it.
bool TokenChar(unsigned char u) {
  // std::isalnum is undefined for negative values other than EOF, hence the unsigned parameter:
  // the UTF-8 byte 0xE6 is negative as a signed char.
  if (std::isalnum(u)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(u)) != std::string_view::npos;
}

// Any other name is quoted and also sent percent-encoded (RFC 6266), so that a ';' or '"' in a
// file name cannot end the parameter and add one of its own (filename*=..., a second filename),
// and CR/LF cannot end the header.
std::string AttachmentHeader(std::string_view filename) {
  std::string kept;
  kept.reserve(filename.size());
  for (char ch : filename) {
    auto u = static_cast<unsigned char>(ch);
    // Dropped before the token test below, so "a\r\nb.txt" becomes "ab.txt" and still goes out
    // bare.
    if (u < 0x20 || u == 0x7F) continue;
    kept += ch;
  }
  // all_of is true for an empty range, so the explicit test sends an empty name to the quoted form
  // instead of a bare "filename=".
  if (!kept.empty() && std::all_of(kept.begin(), kept.end(), [](char ch) { return TokenChar(static_cast<unsigned char>(ch)); }))
    return "attachment; filename=" + kept;
  std::string header = "attachment; filename=\"";
  for (char ch : kept) {
    auto u = static_cast<unsigned char>(ch);
    // Replaced byte by byte: a character of three UTF-8 bytes becomes three underscores. The exact
    // name travels in filename* below.
    header += (ch == '"' || ch == '\\' || u >= 0x80) ? '_' : ch;
  }
  header += "\"; filename*=UTF-8''";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : kept) {
    auto u = static_cast<unsigned char>(ch);
    // These three are token characters but cannot stand bare in the extended value, where % starts
    // an escape and ' separates charset and language from the name.
    if (TokenChar(u) && ch != '%' && ch != '\'' && ch != '*') {
      header += ch;
    } else {
      header += '%';
      // High half first: ';' is 0x3B, so it is written as %3B.
      header += kHex[u >> 4];
      header += kHex[u & 15];
    }
  }
  return header;
}

}  // namespace

void Download(http::Context& c, std::string data, std::string_view filename) {
  c.SetHeader("Content-Disposition", AttachmentHeader(filename));
  c.Data(200, "application/octet-stream", std::move(data));
}

void DownloadStream(http::Context& c, std::optional<std::uint64_t> size, std::string_view filename,
                    http::BodySource source) {
  c.SetHeader("Content-Disposition", AttachmentHeader(filename));
  c.Stream(200, "application/octet-stream", size, std::move(source));
}

std::int64_t QueryInt(http::Context& c, std::string_view name, std::int64_t def) {
  auto v = c.Req().Query(name);
  if (!v || v->empty()) return def;
  std::int64_t out = 0;
  auto err = detail::ParseSigned(*v, std::numeric_limits<std::int64_t>::min(),
                                 std::numeric_limits<std::int64_t>::max(), out);
  if (err) {
    // The detailed text goes only to the log; the client gets the fixed message raised next.
    global::Log().Error(fmt::format("query param not int: {}", *err));
    throw biz::ClientError("query param not int");
  }
  return out;
}

// A caller cannot tell a literal 0 from a missing or malformed id, so 0 has to mean "no such
// record" to it.
std::int64_t PathParamInt(http::Context& c, std::string_view name) {
  std::string v = c.Req().Param(name);
  std::int64_t out = 0;
  if (detail::ParseSigned(v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                          out))
    return 0;
  return out;
}

model::PageParam GetPageParam(http::Context& c) {
  // PageParam holds int: keep huge values huge instead of letting them wrap negative.
  auto clamp = [](std::int64_t v) {
    // With a 32-bit int, 3000000000 becomes 2147483647, where a plain cast would give -1294967296.
    return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  };
  model::PageParam p;
  p.PageNum = clamp(QueryInt(c, "pageNum", 1));
  p.PageSize = clamp(QueryInt(c, "pageSize", 10));
  return p;
}

namespace detail {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9, and only C3
// counts. The encoding itself is not validated.
std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (char ch : s)
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
  return n;
}

// The result is a view into `s`, so the text behind it must outlive it.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  // A blank text has no first character to keep, and substr would throw for npos.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// `key` is the full path and `field` the last name alone: ValidateInto passes "Form.Outer.Name"
// and "Name" for a nested record.
std::string ValidationLine(std::string_view key, std::string_view field, std::string_view tag) {
  return fmt::format("Key: '{}' Error:Field validation for '{}' failed on the '{}' tag", key, field, tag);
}

void RaiseBinding(std::string message) { throw biz::ClientError(std::move(message)); }

boost::json::value ParseBody(const std::string& body) {
  if (Trim(body).empty()) RaiseBinding("invalid JSON body: the body is empty");
  boost::json::parser p;
  boost::system::error_code ec;
  // write_some stops after the first complete value and reports how much it read, which lets the
  // trailing text be checked here with its own message.
  std::size_t used = p.write_some(body.data(), body.size(), ec);
  // Only white space may follow the value.
  if (!ec && !Trim(std::string_view(body).substr(used)).empty())
    RaiseBinding(fmt::format("invalid JSON body: unexpected data after the value at offset {}", used));
  if (ec) RaiseBinding(fmt::format("invalid JSON body: {} at offset {}", ec.message(), used));
  // Reached only without an error, since RaiseBinding does not return, so the parser holds a
  // complete value.
  return p.release();
}

namespace {
std::string Quote(std::string_view s) {
  std::string out = "\"";
  out += s;
  out += '"';
  return out;
}
}  // namespace

// Syntax and the int64 range are checked first, then the caller's narrower range: with limits -128
// and 127, "300" parses but is reported as out of range. `out` keeps its old value on failure.
std::optional<std::string> ParseSigned(std::string_view text, std::int64_t min, std::int64_t max, std::int64_t& out) {
  std::string_view t = text;
  // from_chars accepts a leading '-' but no '+', so one '+' is taken off here.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return "strconv.ParseInt: parsing " + Quote(text) + ": invalid syntax";
  std::int64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec == std::errc::result_out_of_range) return "strconv.ParseInt: parsing " + Quote(text) + ": value out of range";
  // from_chars succeeds on a numeric prefix: "12ab" gives 12 and stops at 'a', so the end must be
  // compared as well.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size())
    return "strconv.ParseInt: parsing " + Quote(text) + ": invalid syntax";
  if (v < min || v > max) return "strconv.ParseInt: parsing " + Quote(text) + ": value out of range";
  out = v;
  return std::nullopt;
}

std::optional<std::string> ParseUnsigned(std::string_view text, std::uint64_t max, std::uint64_t& out) {
  std::string_view t = text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  // A negative number counts as bad syntax here, not as out of range.
  if (t.empty() || t.front() == '+' || t.front() == '-')
    return "strconv.ParseUint: parsing " + Quote(text) + ": invalid syntax";
  std::uint64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec == std::errc::result_out_of_range) return "strconv.ParseUint: parsing " + Quote(text) + ": value out of range";
  if (r.ec != std::errc() || r.ptr != t.data() + t.size())
    return "strconv.ParseUint: parsing " + Quote(text) + ": invalid syntax";
  if (v > max) return "strconv.ParseUint: parsing " + Quote(text) + ": value out of range";
  out = v;
  return std::nullopt;
}

std::optional<std::string> ParseFloat(std::string_view text, double& out) {
  std::string_view t = text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  double v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // Tested before the range, so "1e999x" is a syntax error while "1e999" is out of range.
  if (t.empty() || r.ec == std::errc::invalid_argument || r.ptr != t.data() + t.size())
    return "strconv.ParseFloat: parsing " + Quote(text) + ": invalid syntax";
  if (r.ec == std::errc::result_out_of_range) return "strconv.ParseFloat: parsing " + Quote(text) + ": value out of range";
  out = v;
  return std::nullopt;
}

std::optional<std::string> ParseBool(std::string_view text, bool& out) {
  // Just these spellings count, so "tRUE" and "yes" fail. The comma expression sets `out` before
  // the empty optional is returned.
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (text == t) return out = true, std::nullopt;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (text == f) return out = false, std::nullopt;
  return "strconv.ParseBool: parsing " + Quote(text) + ": invalid syntax";
}

namespace {
// Calls `match` on each blank-separated word until one matches. Only the space separates, and runs
// of spaces yield no empty word: "a  b" gives "a" and "b". An empty value therefore never matches
// in OneOfText.
template <class F>
bool AnyWord(std::string_view list, F&& match) {
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && list[i] == ' ') ++i;
    std::size_t j = i;
    while (j < list.size() && list[j] != ' ') ++j;
    if (j > i && match(list.substr(i, j - i))) return true;
    i = j;
  }
  return false;
}
}  // namespace

bool OneOfText(std::string_view value, std::string_view list) {
  return AnyWord(list, [&](std::string_view w) { return w == value; });
}

// Compares numbers, not spellings: 5 matches the word "05". A word that does not parse is passed
// over without an error. ParseSigned returns the error, so the negation means success.
bool OneOfSigned(std::int64_t value, std::string_view list) {
  return AnyWord(list, [&](std::string_view w) {
    std::int64_t v = 0;
    return !ParseSigned(w, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), v) &&
           v == value;
  });
}

bool OneOfUnsigned(std::uint64_t value, std::string_view list) {
  return AnyWord(list, [&](std::string_view w) {
    std::uint64_t v = 0;
    return !ParseUnsigned(w, std::numeric_limits<std::uint64_t>::max(), v) && v == value;
  });
}

// Nothing for an unusable parameter, as in "min=" or "min=x"; FirstFailedRule then calls BadRule.
std::optional<double> RuleNumber(std::string_view param) {
  double v = 0;
  if (ParseFloat(param, v)) return std::nullopt;
  return v;
}

// Also reached for a known rule that cannot apply, such as min on a bool. Being no BizError, the
// exception is answered by DescribeFailure as a logged server error.
void BadRule(std::string_view rule, std::string_view field) {
  // A form declaring a rule we do not know is a programming error, not bad input.
  throw std::logic_error(fmt::format("unknown validation rule '{}' on field {}", rule, field));
}

// Names are compared exactly, and a repeated parameter keeps all its values in order. An empty
// result means it was absent; BindQuery must skip it then, because SetFromQuery reads the first
// value.
std::vector<std::string> QueryValues(const std::vector<std::pair<std::string, std::string>>& all, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : all)
    if (k == name) out.push_back(v);
  return out;
}

}  // namespace detail

}  // namespace base::webx
