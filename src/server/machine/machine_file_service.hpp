#pragma once
// The file entries of machines and the file operations through them, over the SFTP client of
// each machine's shared SSH connection.
//
// Every operation names a machine, an entry and a path. A machine hidden from the account's
// scope answers as a missing one: no entries, and the operations answer "文件不存在". The entry
// must be one of that machine's ("文件不存在" otherwise, as for an entry that does not exist: the
// path's machine decides which connection the request may use). The path must lie inside the
// entry's path twice over: as written (lexically normalised, "无权访问该目录或文件" otherwise),
// and once the machine has resolved its symbolic links, so that a link inside the entry
// (/home/app/out -> /etc) does not lead outside it. A path that does not exist yet (a file to be
// created) is resolved through its directory. The operation then works on the resolved path.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.hpp"
#include "base/model/model.hpp"
#include "base/ssh/sftp.hpp"
#include "server/machine/machine_deps.hpp"
#include "server/machine/machine_file.hpp"
#include "server/machine/machine_file_store.hpp"
#include "server/machine/machine_file_vo.hpp"
#include "server/machine/machine_service.hpp"

namespace base::utils {
class BackgroundExecutor;
}

namespace server::machine {

// A file opened for reading: the handle and its attributes.
struct OpenedFile {
  std::shared_ptr<ssh::SftpCli> sftp;
  std::unique_ptr<ssh::SftpFile> file;
  ssh::SftpFileInfo info;
};

// The bytes of an upload: held in memory, or in a local file that this object owns and removes.
class UploadContent {
 public:
  static UploadContent InMemory(std::string data);
  // Takes over `path` (it is removed with the last copy of this object).
  static UploadContent LocalFile(std::string path, std::uint64_t size);
  std::uint64_t Size() const { return size_; }
  // Fills `buf` with the next bytes; 0 at the end. Throws std::runtime_error when the local file
  // cannot be read.
  std::size_t Read(char* buf, std::size_t n);

 private:
  struct Local;
  std::string data_;
  std::size_t offset_ = 0;
  std::shared_ptr<Local> local_;
  std::uint64_t size_ = 0;
};

// A download: its size when known (a regular file), the name it is saved under and the source
// of its bytes (0 at the end; a failed read throws std::runtime_error "读取文件内容失败: %s").
struct FileDownload {
  std::optional<std::uint64_t> size;
  std::string name;
  std::function<std::size_t(char*, std::size_t)> source;
};

class MachineFileService {
 public:
  // Inline reads are answered below this size; larger files are downloaded.
  static constexpr std::uint64_t kInlineLimit = 1048576;
  // Chunks of a download asked for at once: 16 x 32 KiB keeps a fast link busy while each read
  // still holds the machine's connection for one answer only.
  static constexpr std::size_t kReadAhead = 16;

  // Over the store, the machine registry and the executor running upload copies, which must
  // outlive it.
  MachineFileService(MachineFileStore& files, MachineAccess machines, base::utils::BackgroundExecutor& background)
      : files_(files), machines_(std::move(machines)), background_(background) {}

  // The machine's entries (none for a hidden machine).
  base::model::PageResult<MachineFileVO> List(std::uint64_t machineId, const base::model::PageParam& page,
                                              const ProjectScope& scope);
  // The entry's machine must exist ("该机器不存在", also for a hidden one); an Id of 0 inserts,
  // another updates the entry with that id ("文件不存在" when there is none, or it is another
  // machine's); "保存机器文件配置失败".
  void Save(MachineFile& file, const ProjectScope& scope);
  // Deletes the entry if it is one of the machine's (nothing on the machine); "删除失败". An entry
  // that is not there, another machine's or a hidden machine's is left alone and the call succeeds.
  void Delete(std::uint64_t machineId, std::uint64_t fileId, const ProjectScope& scope);

  // The directory form of a listed path: ending in "/".
  static std::string DirPath(std::string path);
  // The entries of the directory `dir` (in DirPath form) in the server's order, without "." and
  // ".."; each one's path is dir + name. "读取目录失败: %s".
  std::vector<MachineFileInfo> ReadDir(std::uint64_t machineId, std::uint64_t fileId, const std::string& dir,
                                       const ProjectScope& scope);
  // The whole content of a file below kInlineLimit as valid UTF-8 ("文件超过1m，请使用下载查看" by
  // its attributes or by what it turns out to hold); "打开文件失败：%s", a directory "该文件为目录",
  // "读取文件内容失败".
  std::string ReadText(std::uint64_t machineId, std::uint64_t fileId, const std::string& path,
                       const ProjectScope& scope);
  // The file as a download; its first chunk is read here, so a file that cannot be read at all
  // raises "读取文件内容失败" (opening as ReadText).
  FileDownload Download(std::uint64_t machineId, std::uint64_t fileId, const std::string& path,
                        const ProjectScope& scope);
  // Creates or truncates the file and writes `content` ("打开文件失败: %s", a directory "该路径不是
  // 文件", a write that fails "写入文件失败: %s").
  void WriteFileContent(std::uint64_t machineId, std::uint64_t fileId, const std::string& path,
                        std::string_view content, const ProjectScope& scope);
  // The upload's part (none: "读取文件失败: 请求中没有文件 file") is named by its last path element
  // ("文件名无效: %s") and kept beyond the request; where path/name would be created is checked
  // (the path rules above, "创建文件失败: %s" when its directory cannot be resolved), then the copy
  // is queued ("上传任务过多，请稍后再试") and the call returns; the copy checks again and its
  // failures are logged.
  void UploadFile(std::uint64_t machineId, std::uint64_t fileId, const std::string& path,
                  const base::http::FormFile* part, const ProjectScope& scope);
  // Removes a file, a link or an empty directory ("打开文件失败: %s", "删除文件失败: %s").
  void RemoveFile(std::uint64_t machineId, std::uint64_t fileId, const std::string& path, const ProjectScope& scope);

 private:
  struct Target;
  enum class Last { Follow, Itself };

  // Raises "文件不存在" for a machine hidden from the scope.
  void CheckVisible(std::uint64_t machineId, const ProjectScope& scope);
  OpenedFile Open(std::uint64_t machineId, std::uint64_t fileId, const std::string& path);
  Target CheckPath(std::uint64_t machineId, std::uint64_t fileId, const std::string& path);
  std::shared_ptr<ssh::SftpCli> SftpOf(const Target& t);
  std::string Resolve(ssh::SftpCli& sftp, const Target& t, Last last);
  std::pair<std::shared_ptr<ssh::SftpCli>, std::string> UploadTarget(std::uint64_t machineId, std::uint64_t fileId,
                                                                     const std::string& path,
                                                                     const std::string& fileName);
  void CopyUpload(std::uint64_t machineId, std::uint64_t fileId, const std::string& path, const std::string& fileName,
                  UploadContent& content);

  MachineFileStore& files_;
  const MachineAccess machines_;
  base::utils::BackgroundExecutor& background_;
};

}  // namespace server::machine
