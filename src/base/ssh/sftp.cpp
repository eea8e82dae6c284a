#include "base/ssh/sftp.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "base/ssh/conn_core.hpp"

namespace base::ssh {
using detail::ConnCore;
using detail::SftpCore;

namespace {

std::string StatusName(int st) {
  switch (st) {
    case SSH_FX_EOF: return "end of file";
    case SSH_FX_NO_SUCH_FILE: return "no such file or directory";
    case SSH_FX_PERMISSION_DENIED: return "permission denied";
    case SSH_FX_FAILURE: return "failure";
    case SSH_FX_BAD_MESSAGE: return "bad message";
    case SSH_FX_NO_CONNECTION: return "no connection";
    case SSH_FX_CONNECTION_LOST: return "connection lost";
    case SSH_FX_OP_UNSUPPORTED: return "operation unsupported";
    case SSH_FX_INVALID_HANDLE: return "invalid handle";
    case SSH_FX_NO_SUCH_PATH: return "no such path";
    case SSH_FX_FILE_ALREADY_EXISTS: return "file already exists";
    case SSH_FX_WRITE_PROTECT: return "write protected";
    case SSH_FX_NO_MEDIA: return "no media";
    default: return fmt::format("sftp status {}", st);
  }
}

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void CheckPath(const std::string& path) {
  if (path.empty()) throw SshError(SshErrc::Usage, "路径为空");
  if (path.find('\0') != std::string::npos) throw SshError(SshErrc::Usage, "路径含有空字符");
}

SftpFileInfo ToInfo(sftp_attributes a, const std::string& fallbackName) {
  SftpFileInfo i;
  i.name = a->name ? std::string(a->name) : fallbackName;
  i.size = a->size;
  i.permissions = a->permissions;
  i.mtime = a->mtime64 ? a->mtime64 : a->mtime;
  i.uid = a->uid;
  i.gid = a->gid;
  return i;
}

// A failed SFTP call: the server's status, or a broken client/connection. Caller holds the lock.
[[noreturn]] void SftpFail(ConnCore& conn, SftpCore& core, ssh_session s, sftp_session sf) {
  const int st = sftp_get_error(sf);
  conn.CheckHealthLocked();
  if (conn.Broken()) conn.ThrowBroken();
  if (st == SSH_FX_OK || ssh_get_error_code(s) == SSH_FATAL) {
    // No status to report: the exchange itself failed, and the client's state is unknown.
    core.dead.store(true);
    conn.Fail(SshErrc::Closed, "SFTP 请求失败");
  }
  std::string text = StatusName(st);
  std::string server = detail::SshErrorText(s);
  const std::string prefix = "SFTP server: ";
  if (server.rfind(prefix, 0) == 0) server.erase(0, prefix.size());
  if (!server.empty() && server != "未知错误" && !SameText(server, text)) text += ": " + server;
  throw SftpError(st, text);
}

int AccessFlags(int flags) {
  int f;
  if ((flags & open_flags::kRead) && (flags & open_flags::kWrite)) f = O_RDWR;
  else if (flags & open_flags::kWrite) f = O_WRONLY;
  else f = O_RDONLY;
  if (flags & open_flags::kCreate) f |= O_CREAT;
  if (flags & open_flags::kTruncate) f |= O_TRUNC;
  if (flags & open_flags::kAppend) f |= O_APPEND;
  if (flags & open_flags::kExclusive) f |= O_EXCL;
  return f;
}

// Runs fn(session, sftp) under the connection's lock for one SFTP request.
template <class F>
auto SftpCall(ConnCore& conn, SftpCore& core, const std::shared_ptr<Usage>& usage, F&& fn) {
  if (usage) usage->Touch();
  return conn.Call([&](ssh_session s) {
    if (core.dead.load() || !core.sftp) {
      if (conn.Broken()) conn.ThrowBroken();
      throw SshError(SshErrc::Closed, "SFTP 客户端已失效");
    }
    return fn(s, core.sftp.get());
  });
}

}  // namespace

// ---- SftpFile ---------------------------------------------------------------------------------

SftpFile::SftpFile(std::shared_ptr<ConnCore> conn, std::shared_ptr<SftpCore> sftp, void* file,
                   std::shared_ptr<Usage> usage)
    : conn_(std::move(conn)), sftp_(std::move(sftp)), file_(file), usage_(std::move(usage)) {}

SftpFile::~SftpFile() {
  try {
    Close();
  } catch (...) {
    // The connection's teardown closes what is left.
  }
}

SftpFileInfo SftpFile::Stat() {
  return SftpCall(*conn_, *sftp_, usage_, [&](ssh_session s, sftp_session sf) {
    auto f = static_cast<sftp_file>(file_);
    if (!f || !sftp_->files.count(f)) throw SshError(SshErrc::Closed, "SFTP 文件已关闭");
    detail::SftpAttributesPtr a(sftp_fstat(f));
    if (!a) SftpFail(*conn_, *sftp_, s, sf);
    return ToInfo(a.get(), "");
  });
}

std::size_t SftpFile::Read(char* buf, std::size_t n) {
  n = std::min(n, SftpCli::kChunk);
  if (n == 0) return 0;
  return SftpCall(*conn_, *sftp_, usage_, [&](ssh_session s, sftp_session sf) {
    auto f = static_cast<sftp_file>(file_);
    if (!f || !sftp_->files.count(f)) throw SshError(SshErrc::Closed, "SFTP 文件已关闭");
    ssize_t r = sftp_read(f, buf, n);
    if (r < 0) SftpFail(*conn_, *sftp_, s, sf);
    return static_cast<std::size_t>(r);
  });
}

std::size_t SftpFile::ReadAhead(char* buf, std::size_t n, std::size_t depth, std::uint64_t end) {
  // Up to four answers per hold of the connection: they are in flight already, so taking them
  // costs their transfer, not a round trip each.
  n = std::min(n, 4 * SftpCli::kChunk);
  if (n == 0 || aheadEnded_) return 0;
  depth = std::max<std::size_t>(depth, 1);
  return SftpCall(*conn_, *sftp_, usage_, [&](ssh_session s, sftp_session sf) -> std::size_t {
    auto f = static_cast<sftp_file>(file_);
    if (!f || !sftp_->files.count(f)) throw SshError(SshErrc::Closed, "SFTP 文件已关闭");
    std::size_t got = 0;
    while (got < n) {
      // Requests of one chunk each, from the offset on (libssh advances it per request).
      while (ahead_.size() < depth && f->offset < end) {
        const auto len = static_cast<std::uint32_t>(std::min<std::uint64_t>(SftpCli::kChunk, end - f->offset));
        const std::uint64_t at = f->offset;
        int id = sftp_async_read_begin(f, len);
        if (id < 0) SftpFail(*conn_, *sftp_, s, sf);
        ahead_.push_back({static_cast<std::uint32_t>(id), len, at});
      }
      if (ahead_.empty()) {
        aheadEnded_ = true;
        break;
      }
      // The next answer must fit whole: answers come in the order asked.
      const Ahead front = ahead_.front();
      if (got > 0 && got + front.len > n) break;
      ahead_.pop_front();
      char chunk[SftpCli::kChunk];
      int r = sftp_async_read(f, chunk, front.len, front.id);
      if (r < 0) {
        ahead_.clear();  // the failure is reported as it is; the client may be unusable anyway
        SftpFail(*conn_, *sftp_, s, sf);
      }
      if (r == 0) {
        // The file ended before the size it had: what is still asked for is past its end.
        DrainAheadLocked(f);
        aheadEnded_ = true;
        break;
      }
      // Less than asked for (less room than a chunk, or a short answer): the requests behind it
      // are for the wrong offsets; ask again from right after what is handed out.
      const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(r), n - got);
      std::memcpy(buf + got, chunk, take);
      got += take;
      if (take < front.len) {
        DrainAheadLocked(f);
        sftp_seek64(f, front.at + take);
        break;
      }
    }
    return got;
  });
}

void SftpFile::DrainAheadLocked(void* file) {
  auto f = static_cast<sftp_file>(file);
  char sink[SftpCli::kChunk];
  // libssh answers nothing once it saw the end; its answers would stay queued for good.
  for (const Ahead& a : ahead_) {
    f->eof = 0;
    if (sftp_async_read(f, sink, a.len, a.id) < 0) break;
  }
  f->eof = 0;
  ahead_.clear();
}

void SftpFile::Write(std::string_view data) {
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), SftpCli::kChunk);
    SftpCall(*conn_, *sftp_, usage_, [&](ssh_session s, sftp_session sf) {
      auto f = static_cast<sftp_file>(file_);
      if (!f || !sftp_->files.count(f)) throw SshError(SshErrc::Closed, "SFTP 文件已关闭");
      ssize_t w = sftp_write(f, data.data(), n);
      if (w < 0 || static_cast<std::size_t>(w) != n) SftpFail(*conn_, *sftp_, s, sf);
      return 0;
    });
    data.remove_prefix(n);
  }
}

void SftpFile::Close() {
  if (!file_) return;
  auto f = static_cast<sftp_file>(file_);
  file_ = nullptr;
  int rc = SSH_NO_ERROR;
  // When the call cannot run (connection broken), the file stays registered and the
  // connection's teardown closes it.
  conn_->Call([&](ssh_session) {
    if (!sftp_->files.count(f)) return;  // no longer registered: closed by teardown
    if (!ahead_.empty()) DrainAheadLocked(f);
    sftp_->files.erase(f);
    rc = sftp_close(f);
  });
  if (rc != SSH_NO_ERROR) throw SshError(SshErrc::Sftp, "关闭 SFTP 文件失败");
}

// ---- SftpCli ----------------------------------------------------------------------------------

SftpCli::SftpCli(std::shared_ptr<ConnCore> conn, std::shared_ptr<SftpCore> sftp, std::shared_ptr<Usage> usage)
    : conn_(std::move(conn)), sftp_(std::move(sftp)), usage_(std::move(usage)) {}

SftpCli::~SftpCli() {
  try {
    conn_->Call([&](ssh_session) {
      if (!sftp_->sftp) return;
      for (sftp_file f : sftp_->files) sftp_close(f);
      sftp_->files.clear();
      for (sftp_dir d : sftp_->dirs) sftp_closedir(d);
      sftp_->dirs.clear();
      sftp_->sftp.reset();
      sftp_->dead.store(true);
      conn_->RemoveSftpLocked(sftp_.get());
    });
  } catch (...) {
    // Broken connection: its teardown frees the client.
  }
}

bool SftpCli::Usable() const { return !conn_->Broken() && !sftp_->dead.load(); }

std::vector<SftpFileInfo> SftpCli::ReadDir(const std::string& path) {
  CheckPath(path);
  auto dir = SftpCall(*conn_, *sftp_, usage_, [&](ssh_session s, sftp_session sf) {
    sftp_dir d = sftp_opendir(sf, path.c_str());
    if (!d) SftpFail(*conn_, *sftp_, s, sf);
    sftp_->dirs.insert(d);
    return d;
  });
  struct Closer {
    SftpCli* c;
    sftp_dir d;
    ~Closer() {
      try {
        c->conn_->Call([&](ssh_session) {
          if (c->sftp_->dirs.erase(d)) sftp_closedir(d);
        });
      } catch (...) {
        // Broken connection: its teardown closes the listing.
      }
    }
  } closer{this, dir};
  std::vector<SftpFileInfo> out;
  for (;;) {
    // One entry per locked call: a long listing lets other users of the connection in between.
    auto entry = SftpCall(*conn_, *sftp_, usage_, [&](ssh_session s, sftp_session sf) -> std::optional<SftpFileInfo> {
      if (!sftp_->dirs.count(dir)) throw SshError(SshErrc::Closed, "SFTP 目录已关闭");
      detail::SftpAttributesPtr a(sftp_readdir(sf, dir));
      if (!a) {
        if (sftp_dir_eof(dir)) return std::nullopt;
        SftpFail(*conn_, *sftp_, s, sf);
      }
      return ToInfo(a.get(), "");
    });
    if (!entry) break;
    if (entry->name == "." || entry->name == "..") continue;
    out.push_back(std::move(*entry));
  }
  return out;
}

SftpFileInfo SftpCli::Stat(const std::string& path) {
  CheckPath(path);
  return SftpCall(*conn_, *sftp_, usage_, [&](ssh_session s, sftp_session sf) {
    detail::SftpAttributesPtr a(sftp_stat(sf, path.c_str()));
    if (!a) SftpFail(*conn_, *sftp_, s, sf);
    return ToInfo(a.get(), path);
  });
}

SftpFileInfo SftpCli::Lstat(const std::string& path) {
  CheckPath(path);
  return SftpCall(*conn_, *sftp_, usage_, [&](ssh_session s, sftp_session sf) {
    detail::SftpAttributesPtr a(sftp_lstat(sf, path.c_str()));
    if (!a) SftpFail(*conn_, *sftp_, s, sf);
    return ToInfo(a.get(), path);
  });
}

std::unique_ptr<SftpFile> SftpCli::Open(const std::string& path, int flags, std::uint32_t mode) {
  CheckPath(path);
  auto f = SftpCall(*conn_, *sftp_, usage_, [&](ssh_session s, sftp_session sf) {
    sftp_file file = sftp_open(sf, path.c_str(), AccessFlags(flags), static_cast<mode_t>(mode));
    if (!file) SftpFail(*conn_, *sftp_, s, sf);
    sftp_->files.insert(file);
    return file;
  });
  return std::make_unique<SftpFile>(conn_, sftp_, f, usage_);
}

std::uint64_t SftpCli::ReadFile(const std::string& path, const std::function<void(std::string_view)>& sink) {
  auto f = Open(path, open_flags::kRead);
  std::string buf(kChunk, '\0');
  std::uint64_t total = 0;
  for (;;) {
    std::size_t n = f->Read(buf.data(), buf.size());
    if (n == 0) break;
    total += n;
    sink(std::string_view(buf.data(), n));  // outside the lock
  }
  f->Close();
  return total;
}

std::uint64_t SftpCli::WriteFile(const std::string& path, const std::function<std::size_t(char*, std::size_t)>& source,
                                 int flags, std::uint32_t mode) {
  auto f = Open(path, flags, mode);
  std::string buf(kChunk, '\0');
  std::uint64_t total = 0;
  for (;;) {
    std::size_t n = source(buf.data(), buf.size());
    if (n == 0) break;
    f->Write(std::string_view(buf.data(), std::min(n, buf.size())));
    total += n;
  }
  f->Close();
  return total;
}

void SftpCli::WriteFile(const std::string& path, std::string_view data) {
  auto f = Open(path, open_flags::kWrite | open_flags::kCreate | open_flags::kTruncate);
  f->Write(data);
  f->Close();
}

void SftpCli::Mkdir(const std::string& path, std::uint32_t mode) {
  CheckPath(path);
  SftpCall(*conn_, *sftp_, usage_, [&](ssh_session s, sftp_session sf) {
    if (sftp_mkdir(sf, path.c_str(), static_cast<mode_t>(mode)) != 0) SftpFail(*conn_, *sftp_, s, sf);
    return 0;
  });
}

void SftpCli::Remove(const std::string& path) {
  CheckPath(path);
  SftpCall(*conn_, *sftp_, usage_, [&](ssh_session s, sftp_session sf) {
    if (sftp_unlink(sf, path.c_str()) != 0) SftpFail(*conn_, *sftp_, s, sf);
    return 0;
  });
}

void SftpCli::Rmdir(const std::string& path) {
  CheckPath(path);
  SftpCall(*conn_, *sftp_, usage_, [&](ssh_session s, sftp_session sf) {
    if (sftp_rmdir(sf, path.c_str()) != 0) SftpFail(*conn_, *sftp_, s, sf);
    return 0;
  });
}

void SftpCli::Rename(const std::string& from, const std::string& to) {
  CheckPath(from);
  CheckPath(to);
  SftpCall(*conn_, *sftp_, usage_, [&](ssh_session s, sftp_session sf) {
    if (sftp_rename(sf, from.c_str(), to.c_str()) != 0) SftpFail(*conn_, *sftp_, s, sf);
    return 0;
  });
}

std::string SftpCli::RealPath(const std::string& path) {
  CheckPath(path);
  return SftpCall(*conn_, *sftp_, usage_, [&](ssh_session s, sftp_session sf) {
    char* p = sftp_canonicalize_path(sf, path.c_str());
    if (!p) SftpFail(*conn_, *sftp_, s, sf);
    std::string r(p);
    ssh_string_free_char(p);
    return r;
  });
}

}  // namespace base::ssh
