// The multipart parser over a body in memory. Input: Content-Type line, "\n", body; the first
// byte picks the memory budget so that parts also spill to temporary files. Every form either
// parses or raises std::runtime_error; spilled files hold what the form says and are removed.
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "base/http/internal.hpp"
#include "fuzz_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint64_t budgets[] = {0, 1, 16, 1 << 20};
  const std::uint64_t budget = budgets[data[0] & 3];
  auto parts = fuzz::SplitN(fuzz::AsText(data + 1, size - 1), '\n', 2);
  std::string_view contentType = parts[0];
  std::string_view body = parts.size() == 2 ? parts[1] : std::string_view();
  base::http::MultipartForm form;
  try {
    form = base::http::detail::ParseMultipart(contentType, body, budget);
  } catch (const std::runtime_error&) {
    return 0;
  }
  std::uint64_t total = 0;
  for (const auto& f : form.files) {
    total += f.size;
    fuzz::Check(f.size <= body.size(), "a part larger than the body");
    if (f.InMemory()) {
      fuzz::Check(f.data.size() == f.size, "in-memory size differs");
    } else {
      struct stat st {};
      fuzz::Check(::stat(f.tempPath.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == f.size,
                  "spilled file differs from its size", f.tempPath);
      fuzz::Check((st.st_mode & 077) == 0, "spilled file readable by others", f.tempPath);
    }
  }
  fuzz::Check(total <= body.size(), "parts larger than the body");
  base::http::detail::RemoveTempFiles(form);
  for (const auto& f : form.files)
    if (!f.InMemory()) fuzz::Check(::access(f.tempPath.c_str(), F_OK) != 0, "spilled file left behind", f.tempPath);
  return 0;
}
