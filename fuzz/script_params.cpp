// Script parameters as a run fills them: any script text with any parameters either gives the
// command or is refused (a business error or a template error), and a script without
// placeholders is sent as it is. Input: script text, "\0", the params text.
#include <string>

#include "base/biz/biz_error.hpp"
#include "base/utils/template.hpp"
#include "fuzz_util.hpp"
#include "server/machine/machine_script_service.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto parts = fuzz::SplitN(fuzz::AsText(data, size), '\0', 2);
  const std::string script(parts[0]);
  const std::string params = parts.size() == 2 ? std::string(parts[1]) : std::string(R"({"v":"a b"})");
  try {
    const std::string command = server::machine::FillScriptParams(script, params);
    if (script.find("{{") == std::string::npos)
      fuzz::Check(command == script, "a script without placeholders changed", script);
  } catch (const base::biz::BizError&) {
  } catch (const base::utils::TemplateError&) {
  }
  return 0;
}
