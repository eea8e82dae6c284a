// The reverse template: any template and text either fill fields or raise std::out_of_range.
// Input: template, "\0", text.
#include <any>
#include <stdexcept>
#include <string>

#include "base/utils/strings.hpp"
#include "fuzz_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto parts = fuzz::SplitN(fuzz::AsText(data, size), '\0', 2);
  std::string_view tmpl = parts[0];
  std::string_view text = parts.size() == 2 ? parts[1] : std::string_view("a= 1 , b=2");
  base::utils::AnyMap out;
  try {
    base::utils::ReverStrTemplate(tmpl, text, out);
  } catch (const std::out_of_range&) {
  }
  for (const auto& [name, value] : out) {
    const auto* s = std::any_cast<std::string>(&value);
    fuzz::Check(s != nullptr, "a field that is not a text", name);
    // Values are trimmed pieces of the text.
    fuzz::Check(s->empty() || (s->front() != ' ' && s->back() != ' '), "a value with outer spaces", *s);
  }
  return 0;
}
