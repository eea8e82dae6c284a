#pragma once
// A small text-template engine for script parameters: {{.name}} inserts the value of `name`.
//
// Supported actions: {{.name}}, field chains {{.a.b}}, {{.}} (the whole data), comments
// {{/* ... */}}, and the trim markers "{{- " and " -}}" that drop the white space before/after
// the action. Anything else is a parse error.
//
// Printing: strings as they are (no escaping), numbers in the fewest digits that read back the
// same (exponent form when the decimal exponent is below -4 or at least 6: 8080, 0.5, 1e+06,
// 1e-05), true/false, objects as map[k:v ...] with sorted keys, arrays as [a b], and
// "<no value>" for a missing name or a null.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace base::utils {

// A parse or execution failure of a template: a plain failure, not a business error.
class TemplateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses `text` as the template "tmpl" and executes it with `data`. Throws TemplateError.
std::string TemplateParse(std::string_view text, const boost::json::object& data);

// A field action being executed: its name as written without the leading "." ("a.b"; "" for
// {{.}}), and the value it names, or nullptr when the data has none (printed "<no value>").
struct TemplateField {
  std::string_view name;
  const boost::json::value* value;
};
// Appends a field's text to `out`, the output so far (all text before the action included).
using TemplateFieldWriter = std::function<void(const TemplateField& field, std::string& out)>;

// TemplateParse with the fields' text written by `write` instead of printed: what it throws
// passes through unchanged. The whole text parses before `write` is first called.
std::string TemplateParse(std::string_view text, const boost::json::object& data, const TemplateFieldWriter& write);

// A value in the engine's printed form.
std::string TemplateValueText(const boost::json::value& v);

}  // namespace base::utils
