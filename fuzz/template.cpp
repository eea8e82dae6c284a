// The {{.name}} engine of script parameters: any text with any JSON data either renders or
// raises TemplateError. Input: template text, optionally "\0" then a JSON object as the data.
#include <boost/json/parse.hpp>

#include "base/utils/template.hpp"
#include "fuzz_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto parts = fuzz::SplitN(fuzz::AsText(data, size), '\0', 2);
  boost::json::object vars{{"name", "app"}, {"port", 8080}, {"ratio", 0.5}, {"on", true}, {"none", nullptr},
                           {"list", boost::json::array{1, "two", 3.5}},
                           {"nested", boost::json::object{{"a", boost::json::object{{"b", "deep"}}}}}};
  if (parts.size() == 2) {
    boost::system::error_code ec;
    auto v = boost::json::parse(parts[1], ec);
    if (!ec && v.is_object()) vars = v.as_object();
    if (!ec) (void)base::utils::TemplateValueText(v);
  }
  try {
    std::string out = base::utils::TemplateParse(parts[0], vars);
    // Text without actions renders as itself.
    if (parts[0].find("{{") == std::string_view::npos)
      fuzz::Check(out == parts[0], "plain text changed by rendering", parts[0]);
  } catch (const base::utils::TemplateError&) {
  }
  return 0;
}
