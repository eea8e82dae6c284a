#pragma once
// A private temporary directory for a test's files, removed with its contents on destruction:
// the one every test uses.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace quillon_test {

class TempDir {
 public:
  // prefix: the name's start ("quillon-start"); keepEnv: a variable that, when set, keeps the
  // directory (and says where) for a look afterwards; root: where it goes (empty: TMPDIR, else
  // /tmp), "/tmp" for directories another account (the test sshd's user) must reach.
  explicit TempDir(const std::string& prefix = "quillon-test", const char* keepEnv = nullptr,
                   const std::filesystem::path& root = {})
      : keepEnv_(keepEnv) {
    const std::filesystem::path base = root.empty() ? std::filesystem::temp_directory_path() : root;
    std::string t = (base / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(t).string();  // as a process's getcwd reports it
  }
  ~TempDir() {
    const char* keep = keepEnv_ ? std::getenv(keepEnv_) : nullptr;
    if (keep && *keep)
      std::fprintf(stderr, "kept %s\n", path_.c_str());
    else {
      std::error_code ec;  // a test that made a file read-only or removed the directory fails elsewhere
      std::filesystem::remove_all(path_, ec);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // The path of `name` under the directory (nothing is created).
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to `name` under the directory (making its directories); returns the path.
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::string path_;
  const char* keepEnv_;
};

}  // namespace quillon_test
