// The configuration loader: any file is decoded and validated or refused with a clear error
// (YmlError from the loader, PlainTextError from the start-up checks), never anything else, and
// the unknown keys it names are printable.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/config/config.hpp"
#include "base/utils/assert/assert.hpp"
#include "base/utils/yml.hpp"
#include "fuzz_util.hpp"

namespace {

// One file per process, rewritten for every input.
const std::string& InputPath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    std::string p = std::string(dir && *dir ? dir : "/tmp") + "/quillon-fuzz-config-" + std::to_string(::getpid()) + ".yml";
    return p;
  }();
  return path;
}

struct RemoveAtExit {
  ~RemoveAtExit() { ::unlink(InputPath().c_str()); }
} removeAtExit;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  int fd = ::open(InputPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fuzz::Fail("cannot write the input file");
  for (std::size_t off = 0; off < size;) {
    ssize_t n = ::write(fd, data + off, size - off);
    if (n <= 0) fuzz::Fail("cannot write the input file");
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
  base::config::Config cfg;
  try {
    base::utils::LoadYml(InputPath(), cfg);
    // Unknown keys go to the terminal and the log as they are named here.
    for (const auto& key : cfg.UnknownKeys)
      for (char ch : key) fuzz::Check(ch >= 0x20 && ch < 0x7F, "an unknown key's name is not printable");
    cfg.Valid();
    fuzz::Check(cfg.Server->Port >= 0 && cfg.Server->Port <= 65535, "port out of range passed");
    (void)cfg.Mysql;
    if (cfg.Log && cfg.Log->File) (void)cfg.Log->File->GetFilename();
  } catch (const base::utils::YmlError&) {
  } catch (const base::utils::PlainTextError&) {
  }
  return 0;
}
