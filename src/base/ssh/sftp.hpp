#pragma once
// The SFTP client of a machine's connection. Every call holds the connection for one SFTP request
// only: transfers go in chunks of at most 32 KiB and release the connection between chunks, so a
// large transfer never stalls the terminals and commands sharing the connection. Each request is
// bounded by the request deadline.
//
// Failures throw SftpError (the server's status, e.g. no such file) or SshError (connection).
// Objects of this file may be used from many threads at once.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace base::ssh {

namespace detail {
class ConnCore;
struct SftpCore;
}  // namespace detail
class Usage;

// SSH_FX_* status codes of the SFTP protocol (version 3) that callers test for.
namespace sftp_status {
inline constexpr int kEof = 1;
inline constexpr int kNoSuchFile = 2;
inline constexpr int kPermissionDenied = 3;
inline constexpr int kFailure = 4;
}  // namespace sftp_status

struct SftpFileInfo {
  std::string name;              // the entry's name (listing) or the path asked for (stat)
  std::uint64_t size = 0;
  std::uint32_t permissions = 0;  // st_mode bits, file type included
  std::uint64_t mtime = 0;        // seconds since the epoch
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;

  bool IsDir() const { return (permissions & 0170000) == 0040000; }
  bool IsSymlink() const { return (permissions & 0170000) == 0120000; }
  bool IsRegular() const { return (permissions & 0170000) == 0100000; }
};

// Open flags (combine with |).
namespace open_flags {
inline constexpr int kRead = 1;
inline constexpr int kWrite = 2;
inline constexpr int kCreate = 4;
inline constexpr int kTruncate = 8;
inline constexpr int kAppend = 16;
inline constexpr int kExclusive = 32;
}  // namespace open_flags

class SftpFile {
 public:
  SftpFile(std::shared_ptr<detail::ConnCore> conn, std::shared_ptr<detail::SftpCore> sftp, void* file,
           std::shared_ptr<Usage> usage);
  ~SftpFile();  // closes; a failure is ignored (use Close to see it)
  SftpFile(const SftpFile&) = delete;
  SftpFile& operator=(const SftpFile&) = delete;

  SftpFileInfo Stat();
  // Reads up to min(n, 32 KiB) bytes at the current offset; 0 at end of file.
  std::size_t Read(char* buf, std::size_t n);
  // Reads on from the current offset with up to `depth` chunk requests in flight (a large
  // download is not one round trip per chunk), none past `end` (the size the file had): the next
  // bytes in order into `buf` (at most min(n, 128 KiB)), 0 at the end. Each call holds the
  // connection for the answers that fill `buf` only. A file read this way is read only this way.
  std::size_t ReadAhead(char* buf, std::size_t n, std::size_t depth, std::uint64_t end);
  // Writes all of `data` at the current offset, in chunks.
  void Write(std::string_view data);
  void Close();

 private:
  struct Ahead {
    std::uint32_t id;
    std::uint32_t len;
    std::uint64_t at;  // its offset
  };
  // Takes the answers of requests still in flight (caller holds the lock).
  void DrainAheadLocked(void* file);

  std::shared_ptr<detail::ConnCore> conn_;
  std::shared_ptr<detail::SftpCore> sftp_;
  void* file_;  // sftp_file, owned; touched only under the connection's lock
  std::shared_ptr<Usage> usage_;
  std::deque<Ahead> ahead_;  // read-ahead requests in flight, oldest first
  bool aheadEnded_ = false;
};

class SftpCli {
 public:
  static constexpr std::size_t kChunk = 32768;

  SftpCli(std::shared_ptr<detail::ConnCore> conn, std::shared_ptr<detail::SftpCore> sftp,
          std::shared_ptr<Usage> usage);
  ~SftpCli();
  SftpCli(const SftpCli&) = delete;
  SftpCli& operator=(const SftpCli&) = delete;

  // False once the connection or this client failed; the owner then makes a new one.
  bool Usable() const;

  // Entries of a directory in the server's order, without "." and "..".
  std::vector<SftpFileInfo> ReadDir(const std::string& path);
  SftpFileInfo Stat(const std::string& path);   // follows symbolic links
  SftpFileInfo Lstat(const std::string& path);  // does not
  std::unique_ptr<SftpFile> Open(const std::string& path, int flags, std::uint32_t mode = 0644);

  // Streams a file to `sink` in chunks; returns the byte count.
  std::uint64_t ReadFile(const std::string& path, const std::function<void(std::string_view)>& sink);
  // Streams `source` into a file opened with `flags` (default: create or truncate). `source`
  // fills the buffer it is given and returns the count, 0 at the end.
  std::uint64_t WriteFile(const std::string& path, const std::function<std::size_t(char*, std::size_t)>& source,
                          int flags = open_flags::kWrite | open_flags::kCreate | open_flags::kTruncate,
                          std::uint32_t mode = 0644);
  void WriteFile(const std::string& path, std::string_view data);

  void Mkdir(const std::string& path, std::uint32_t mode = 0755);
  void Remove(const std::string& path);  // a file (or link)
  void Rmdir(const std::string& path);   // an empty directory
  void Rename(const std::string& from, const std::string& to);
  std::string RealPath(const std::string& path);

 private:
  std::shared_ptr<detail::ConnCore> conn_;
  std::shared_ptr<detail::SftpCore> sftp_;
  std::shared_ptr<Usage> usage_;
};

}  // namespace base::ssh
