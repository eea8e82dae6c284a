#include "base/ssh/known_hosts.hpp"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "base/ssh/ssh_error.hpp"

namespace base::ssh {

namespace {

std::string Errno(int e) { return std::strerror(e); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool WriteAllFd(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

[[noreturn]] void StoreError(const std::string& what, const std::string& path, int e) {
  throw SshError(SshErrc::HostKeyStore, fmt::format("写入 known_hosts 文件 {} 失败（{}）: {}", path, what, Errno(e)));
}

std::string HostText(const std::string& host, int port) { return fmt::format("{}:{}", host, port); }

}  // namespace

HostKeyPolicy ParseHostKeyPolicy(std::string_view text) {
  if (text == "accept-new") return HostKeyPolicy::AcceptNew;
  if (text == "strict") return HostKeyPolicy::Strict;
  throw std::invalid_argument("host key policy must be accept-new or strict: " + std::string(text));
}

// Holds the in-process mutex and the file lock. Lock order: mutex, then file (flock belongs to
// the open file, so threads of one process need the mutex as well).
class KnownHosts::WriteLock {
 public:
  explicit WriteLock(const KnownHosts& kh) : lk_(kh.mu_), fd_(-1) {
    const std::string lockPath = kh.path_ + ".lock";
    fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) StoreError("打开锁文件", lockPath, errno);
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        int e = errno;
        ::close(fd_);
        StoreError("加锁", lockPath, e);
      }
    }
  }
  ~WriteLock() { ::close(fd_); }  // closing releases the flock
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  std::lock_guard<std::mutex> lk_;
  int fd_;
};

void KnownHosts::Append(const std::string& line) const {
  WriteLock lock(*this);
  AppendLocked(line);
}

void KnownHosts::AppendLocked(const std::string& line) const {
  std::string content;
  mode_t mode = 0644;
  {
    Fd in(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() >= 0) {
      struct stat st{};
      if (::fstat(in.get(), &st) == 0) mode = st.st_mode & 07777;
      char buf[8192];
      for (;;) {
        ssize_t r = ::read(in.get(), buf, sizeof buf);
        if (r < 0) {
          if (errno == EINTR) continue;
          StoreError("读取", path_, errno);
        }
        if (r == 0) break;
        content.append(buf, static_cast<std::size_t>(r));
      }
    } else if (errno != ENOENT) {
      StoreError("读取", path_, errno);
    }
  }
  // Another process may have recorded the same line while we waited for the lock.
  if (content.find(line + "\n") == 0 || content.find("\n" + line + "\n") != std::string::npos) return;
  if (!content.empty() && content.back() != '\n') content.push_back('\n');
  content += line;
  content.push_back('\n');

  std::random_device rd;
  const std::string tmp = fmt::format("{}.tmp.{}.{}", path_, static_cast<int>(::getpid()), static_cast<int>(rd() & 0xffffff));
  Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (out.get() < 0) StoreError("创建临时文件", tmp, errno);
  if (!WriteAllFd(out.get(), content.data(), content.size()) || ::fsync(out.get()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    StoreError("写入临时文件", tmp, e);
  }
  if (::close(out.release()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    StoreError("关闭临时文件", tmp, e);
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    StoreError("替换", path_, e);
  }
  Fd dir(::open(DirOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

void KnownHosts::Verify(ssh_session_struct* session, const std::string& host, int port) const {
  auto check = [&] {
    ssh_known_hosts_e state = ssh_session_is_known_server(session);
    switch (state) {
      case SSH_KNOWN_HOSTS_OK:
        return true;
      case SSH_KNOWN_HOSTS_CHANGED:
      case SSH_KNOWN_HOSTS_OTHER:
        throw SshError(SshErrc::HostKeyChanged,
                       fmt::format("主机 {} 的主机密钥已改变（与 known_hosts 中记录的不一致），可能有人冒充该主机，拒绝连接",
                               HostText(host, port)));
      case SSH_KNOWN_HOSTS_UNKNOWN:
      case SSH_KNOWN_HOSTS_NOT_FOUND:
        return false;
      case SSH_KNOWN_HOSTS_ERROR:
      default:
        throw SshError(SshErrc::HostKeyStore,
                       fmt::format("校验主机 {} 的主机密钥失败: {}", HostText(host, port), ssh_get_error(session)));
    }
  };
  if (check()) return;
  if (policy_ == HostKeyPolicy::Strict)
    throw SshError(SshErrc::HostKeyUnknown,
                   fmt::format("主机 {} 的主机密钥未被记录，当前策略 strict 拒绝连接未知主机", HostText(host, port)));
  char* entry = nullptr;
  if (ssh_session_export_known_hosts_entry(session, &entry) != SSH_OK || entry == nullptr)
    throw SshError(SshErrc::HostKeyStore, fmt::format("无法导出主机 {} 的主机密钥: {}", HostText(host, port),
                                                  ssh_get_error(session)));
  std::string line(entry);
  ssh_string_free_char(entry);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  WriteLock lock(*this);
  // A concurrent first connection (this process or another) may have recorded a key meanwhile:
  // the same key is fine, another one is a changed key.
  if (check()) return;
  AppendLocked(line);
}

}  // namespace base::ssh
