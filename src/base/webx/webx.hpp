#pragma once
// Request binding and response functions over the HTTP layer's context. Binding raises
// biz::ClientError (400) at the point of binding, so a handler binds its input before anything
// else:
//
//   LoginForm form;
//   webx::BindJsonAndValid(*rc.WebCtx, form);
//   auto id = webx::PathParamInt(*rc.WebCtx, "id");
//
// Field rules come from the record's field description (`validate` in its traits):
//   required      present and not the zero value of its type (an empty text, 0, false, an empty list)
//   min=N,max=N   texts: length in characters (code points); numbers: the value; lists: the size
//   len=N         the same measure, exactly N
//   oneof=a b c   texts or integers, one of the blank-separated values
//   omitempty     a zero value skips the field's other rules
// Absent optionals only fail "required"; present ones always satisfy it (the other rules apply to
// what they hold). A failure names the first failed rule of each field:
//   Key: 'LoginForm.Username' Error:Field validation for 'Username' failed on the 'required' tag
// (one line per failing field, in field order).
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/biz/errors.hpp"
#include "base/http/http.hpp"
#include "base/model/describe.hpp"
#include "base/model/model.hpp"
#include "base/model/result.hpp"
#include "base/utils/is_blank.hpp"

namespace base::webx {

// ---- responses ----

// What a raised value means for the answer: the one place that maps failures to envelopes, used
// by the answer (ErrorRes), the operation log and the request counters.
struct Failure {
  enum class Kind {
    // A failure kind of biz/errors.hpp (any BizError): its own envelope, nothing logged. A
    // model::StoreError is answered here too, as "查询失败", its driver text logged.
    Biz,
    // Any other exception, or a raised text: 500 "server error", its text logged.
    Server,
    // A raised value of another type: logged by its type, the answer left empty (status 200).
    Other,
  };
  Kind kind = Kind::Server;
  std::int16_t code = 0;              // the envelope's code (500 for Other, which writes none)
  std::string message;                // the envelope's msg
  std::string cause;                  // the raised text (Server, Other), the driver's (StoreError)
  std::optional<std::string> logged;  // what ErrorRes and LogFailure write at error level
};
Failure DescribeFailure(const std::exception_ptr& failure);

// Status 200 with Success(data) as JSON.
void SuccessRes(http::Context& c, const boost::json::value& data);
// The same answer for data already written as JSON text.
void SuccessResText(http::Context& c, std::string_view dataJson);
// The error answer for a raised value, as DescribeFailure says: a BizError gives its envelope;
// any other exception and a raised text give 500 "server error" and are logged at error level; a
// value of any other kind is logged and answered with status 200 and an empty body.
void ErrorRes(http::Context& c, const std::exception_ptr& failure);
// Logs a raised value the way ErrorRes does, without answering (business errors: nothing).
void LogFailure(const std::exception_ptr& failure);
// Status 200, application/octet-stream, "attachment; filename=<name>" with CR, LF and other
// control characters removed from the name (they would split the header).
void Download(http::Context& c, std::string data, std::string_view filename);
// The same for a body streamed from `source` (http::Context::Stream): `size` the length when it
// is known, else the body goes chunked.
void DownloadStream(http::Context& c, std::optional<std::uint64_t> size, std::string_view filename,
                    http::BodySource source);

// ---- parameters ----

// The query parameter as a decimal integer; missing or empty gives `def`. Anything else raises
// biz::ClientError "query param not int" (the parse failure is logged).
std::int64_t QueryInt(http::Context& c, std::string_view name, std::int64_t def);
// The path parameter as a decimal integer; 0 when it is missing or not a number.
std::int64_t PathParamInt(http::Context& c, std::string_view name);
// Paging from the query parameters pageNum (default 1) and pageSize (default 10), through
// QueryInt; no bounds are checked.
model::PageParam GetPageParam(http::Context& c);

// ---- binding ----

namespace detail {

std::size_t CodePoints(std::string_view s);
std::string_view Trim(std::string_view s);
std::string ValidationLine(std::string_view key, std::string_view field, std::string_view tag);
[[noreturn]] void RaiseBinding(std::string message);
boost::json::value ParseBody(const std::string& body);  // raises the decoder's text

// Conversions of query texts in the manner of the usual parsers ("strconv.ParseInt: parsing
// \"x\": invalid syntax"); an error text or nothing.
std::optional<std::string> ParseSigned(std::string_view text, std::int64_t min, std::int64_t max, std::int64_t& out);
std::optional<std::string> ParseUnsigned(std::string_view text, std::uint64_t max, std::uint64_t& out);
std::optional<std::string> ParseFloat(std::string_view text, double& out);
std::optional<std::string> ParseBool(std::string_view text, bool& out);

template <class T>
struct OptionalOf {
  using type = void;
};
template <class T>
struct OptionalOf<std::optional<T>> {
  using type = T;
};
template <class T>
inline constexpr bool kIsOptional = !std::is_void_v<typename OptionalOf<T>::type>;
template <class T>
concept Sized = requires(const T& t) {
  { t.size() } -> std::convertible_to<std::size_t>;
  t.begin();
};

// The measure that min/max/len compare: characters of a text, the value of a number, the size
// of a list. nullopt for kinds without a measure.
template <class T>
std::optional<double> Measure(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return std::nullopt;
  else if constexpr (std::is_arithmetic_v<T>) return static_cast<double>(v);
  else if constexpr (std::is_convertible_v<const T&, std::string_view>) return static_cast<double>(CodePoints(v));
  else if constexpr (Sized<T>) return static_cast<double>(v.size());
  else return std::nullopt;
}

bool OneOfText(std::string_view value, std::string_view list);
bool OneOfSigned(std::int64_t value, std::string_view list);
bool OneOfUnsigned(std::uint64_t value, std::string_view list);
std::optional<double> RuleNumber(std::string_view param);
[[noreturn]] void BadRule(std::string_view rule, std::string_view field);

// Takes the next comma-separated rule off the front of `rest`, trimmed.
inline std::string_view NextRule(std::string_view& rest) {
  auto comma = rest.find(',');
  std::string_view rule = Trim(rest.substr(0, comma));
  rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  return rule;
}

// The first rule of `rules` that `v` fails, or empty.
// `present`: the value sits in a present optional, which satisfies "required" whatever it holds.
template <class T>
std::string FirstFailedRule(const T& v, std::string_view rules, std::string_view field, bool present = false) {
  if constexpr (kIsOptional<T>) {
    if (!v) {
      // An absent optional fails only "required".
      for (std::string_view rest = rules; !rest.empty();)
        if (NextRule(rest) == "required") return "required";
      return {};
    }
    return FirstFailedRule(*v, rules, field, true);
  } else {
    const bool zero = utils::blank_detail::IsZero(v);
    std::string_view rest = rules;
    while (!rest.empty()) {
      std::string_view rule = NextRule(rest);
      if (rule.empty()) continue;
      auto eq = rule.find('=');
      std::string_view tag = rule.substr(0, eq);
      std::string_view param = eq == std::string_view::npos ? std::string_view() : rule.substr(eq + 1);
      if (tag == "omitempty") {
        if (zero && !present) return {};
        continue;
      }
      if (tag == "required") {
        if (zero && !present) return std::string(tag);
        continue;
      }
      if (tag == "min" || tag == "max" || tag == "len") {
        auto m = Measure(v);
        auto n = RuleNumber(param);
        if (!m || !n) BadRule(rule, field);
        bool ok = tag == "min" ? *m >= *n : tag == "max" ? *m <= *n : *m == *n;
        if (!ok) return std::string(tag);
        continue;
      }
      if (tag == "oneof") {
        bool ok;
        if constexpr (std::is_convertible_v<const T&, std::string_view>) ok = OneOfText(v, param);
        else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>) ok = OneOfSigned(v, param);
        else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) ok = OneOfUnsigned(v, param);
        else BadRule(rule, field);
        if (!ok) return std::string(tag);
        continue;
      }
      BadRule(rule, field);
    }
    return {};
  }
}

// Appends one line per failing field of `rec`; nested records are checked under "Outer.Field".
template <class T>
void ValidateInto(const T& rec, const std::string& prefix, std::string& out) {
  model::ForEachField(rec, [&](const model::FieldInfo& fi, const auto& member) {
    using M = std::remove_cvref_t<decltype(member)>;
    if (!fi.validate.empty()) {
      std::string failed = FirstFailedRule(member, fi.validate, fi.name);
      if (!failed.empty()) {
        if (!out.empty()) out += '\n';
        out += ValidationLine(prefix + std::string(fi.name), fi.name, failed);
        return;
      }
    }
    if constexpr (model::Record<M>) ValidateInto(member, prefix + std::string(fi.name) + ".", out);
  });
}

// Sets one field from query texts (all values of the parameter, in order).
template <class M>
std::optional<std::string> SetFromQuery(M& m, const std::vector<std::string>& values) {
  const std::string& text = values.front();
  if constexpr (kIsOptional<M>) {
    typename OptionalOf<M>::type inner{};
    if (auto err = SetFromQuery(inner, values)) return err;
    m = std::move(inner);
    return std::nullopt;
  } else if constexpr (std::is_same_v<M, std::string>) {
    m = text;
  } else if constexpr (std::is_same_v<M, bool>) {
    if (text.empty()) m = false;
    else if (auto err = ParseBool(text, m)) return err;
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    std::int64_t v = 0;
    if (!text.empty())
      if (auto err = ParseSigned(text, std::numeric_limits<M>::min(), std::numeric_limits<M>::max(), v)) return err;
    m = static_cast<M>(v);
  } else if constexpr (std::is_integral_v<M>) {
    std::uint64_t v = 0;
    if (!text.empty())
      if (auto err = ParseUnsigned(text, std::numeric_limits<M>::max(), v)) return err;
    m = static_cast<M>(v);
  } else if constexpr (std::is_floating_point_v<M>) {
    double v = 0;
    if (!text.empty())
      if (auto err = ParseFloat(text, v)) return err;
    m = static_cast<M>(v);
  } else if constexpr (std::is_same_v<M, model::DateTime>) {
    if (text.empty()) {
      m = {};
    } else {
      auto t = model::DateTime::ParseRfc3339(text);
      if (!t) return "parsing time \"" + text + "\" as RFC 3339: cannot parse";
      m = *t;
    }
  } else if constexpr (model::detail::IsVector<M>::value) {
    M out;
    for (const auto& v : values) {
      typename M::value_type item{};
      if (auto err = SetFromQuery(item, std::vector<std::string>{v})) return err;
      out.push_back(std::move(item));
    }
    m = std::move(out);
  }
  // Other kinds (nested records, maps) are not bound from a query string.
  return std::nullopt;
}

// The values of one parameter, in order, out of all query parameters.
std::vector<std::string> QueryValues(const std::vector<std::pair<std::string, std::string>>& all, std::string_view name);

}  // namespace detail

// Checks the record's field rules; the failure message as above, or empty.
template <model::Record T>
std::string Validate(const T& rec) {
  std::string out;
  detail::ValidateInto(rec, std::string(model::RecordName<T>()) + ".", out);
  return std::string(detail::Trim(out));
}

// Decodes the JSON body into the form (keys as the field description names them, matched
// without regard to case as well; secret fields too) and checks its rules. Raises
// biz::ClientError with the decoder's or the validator's text.
template <model::Record T>
void BindJsonAndValid(http::Context& c, T& form) {
  boost::json::value body = detail::ParseBody(c.Req().Body());
  // A null member leaves its field as it is; a null body would leave the whole form empty and
  // let an empty record be saved as if the user had sent one.
  if (body.is_null()) detail::RaiseBinding("invalid JSON body: the body is null");
  if (auto err = model::FromJson(body, form)) detail::RaiseBinding(err.Error());
  if (auto msg = Validate(form); !msg.empty()) detail::RaiseBinding(std::move(msg));
}

// Fills the record's fields from query parameters named exactly like the fields (C++ names,
// e.g. EnvId), converting the text to the field's type (an empty value gives zero), then checks
// its rules. Raises biz::ClientError with the conversion's or the validator's text.
template <model::Record T>
void BindQuery(http::Context& c, T& rec) {
  std::optional<std::string> err;
  const auto query = c.Req().QueryAll();  // QueryAll copies the whole list: once, not per field
  model::ForEachField(rec, [&](const model::FieldInfo& fi, auto& member) {
    if (err) return;
    auto values = detail::QueryValues(query, fi.name);
    if (values.empty()) return;
    err = detail::SetFromQuery(member, values);
  });
  if (err) detail::RaiseBinding(std::move(*err));
  if (auto msg = Validate(rec); !msg.empty()) detail::RaiseBinding(std::move(msg));
}

}  // namespace base::webx
