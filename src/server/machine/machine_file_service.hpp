#pragma once
// The file entries of machines and the file operations through them, over the SFTP client of
// each machine's shared SSH connection.
//
// Every operation names a machine, an entry and a path. The entry must be one of that machine's
// ("文件不存在" otherwise, as for an entry that does not exist: the path's machine decides which
// connection the request may use). The path must lie inside the entry's path twice over: as
// written (lexically normalised, "无权访问该目录或文件" otherwise), and once the machine
// has resolved its symbolic links, so that a link inside the entry (/home/app/out -> /etc) does
// not lead outside it. A path that does not exist yet (a file to be created) is resolved through
// its directory. The operation then works on the resolved path.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/model/error.hpp"
#include "base/model/model.hpp"
#include "server/machine/machine_file.hpp"
#include "server/project/project_scope.hpp"
#include "server/machine/machine_file_repository.hpp"
#include "base/ssh/sftp.hpp"

namespace base::utils {
class BackgroundExecutor;
}
namespace server::devops::infrastructure::machine {
class Cli;
}

namespace server::devops::application {

// What the files and the terminal need of the machine registry.
struct MachineAccess {
  // The machine's shared client; raises BizError "获取客户端错误: %s".
  std::function<std::shared_ptr<infrastructure::machine::Cli>(std::uint64_t machineId)> getCli;
  // Whether the machine's row exists.
  std::function<bool(std::uint64_t machineId)> exists;
  // Whether the machine exists with a project out of the scope: it then answers as a missing one
  // (Machine::Hidden).
  std::function<bool(std::uint64_t machineId, const domain::entity::ProjectScope& scope)> hidden;
};

// A file opened for reading: the handle and its attributes.
struct OpenedFile {
  std::shared_ptr<infrastructure::machine::SftpCli> sftp;
  std::unique_ptr<infrastructure::machine::SftpFile> file;
  infrastructure::machine::SftpFileInfo info;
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

class MachineFile {
 public:
  // Inline reads are answered below this size; larger files are downloaded.
  static constexpr std::uint64_t kInlineLimit = 1048576;

  virtual ~MachineFile() = default;

  virtual base::model::PageResult<domain::entity::MachineFile> GetPageList(
      const domain::entity::MachineFile& condition, const base::model::PageParam& page,
      std::vector<domain::entity::MachineFile>& list, const std::vector<std::string>& order = {}) = 0;
  virtual base::model::Err GetMachineFile(domain::entity::MachineFile& condition,
                                          const std::vector<std::string>& cols = {}) = 0;
  virtual std::optional<domain::entity::MachineFile> GetById(std::uint64_t id,
                                                             const std::vector<std::string>& cols = {}) = 0;
  // The entry's machine must exist ("该机器不存在"); an Id of 0 inserts, another updates the
  // entry with that id ("文件不存在" when there is none).
  virtual void Save(domain::entity::MachineFile& file) = 0;
  // Deletes the entry if it is one of the machine's (nothing on the machine); "删除失败". An entry
  // that is not there, or another machine's, is left alone and the call succeeds.
  virtual void Delete(std::uint64_t machineId, std::uint64_t id) = 0;

  // The directory's entries in the server's order, without "." and ".."; "读取目录失败: %s".
  virtual std::vector<infrastructure::machine::SftpFileInfo> ReadDir(std::uint64_t machineId, std::uint64_t fileId,
                                                                     const std::string& path) = 0;
  // Opens a file for reading: "打开文件失败：%s", a directory "该文件为目录".
  virtual OpenedFile ReadFile(std::uint64_t machineId, std::uint64_t fileId, const std::string& path) = 0;
  // The whole content of an opened file below kInlineLimit ("文件超过1m，请使用下载查看" by its
  // attributes or by what it turns out to hold); "读取文件内容失败". Closes the file.
  virtual std::string ReadInline(OpenedFile& opened) = 0;
  // Creates or truncates the file and writes `content` ("打开文件失败: %s", a directory "该路径不是
  // 文件", a write that fails "写入文件失败: %s").
  virtual void WriteFileContent(std::uint64_t machineId, std::uint64_t fileId, const std::string& path,
                                std::string_view content) = 0;
  // Checks where path/fileName would be created (the path rules above, "创建文件失败: %s" when its
  // directory cannot be resolved), then queues the copy of `content` there and returns; the
  // copy checks again and its failures are logged. Raises when the copy cannot be queued.
  virtual void UploadFile(std::uint64_t machineId, std::uint64_t fileId, const std::string& path,
                          const std::string& fileName, UploadContent content) = 0;
  // Removes a file, a link or an empty directory ("打开文件失败: %s", "删除文件失败: %s").
  virtual void RemoveFile(std::uint64_t machineId, std::uint64_t fileId, const std::string& path) = 0;
};

// The service over its repository, the machine registry and the executor running upload copies,
// which must outlive it.
std::unique_ptr<MachineFile> NewMachineFileApp(domain::repository::MachineFile& files, MachineAccess machines,
                                               base::utils::BackgroundExecutor& background);

}  // namespace server::devops::application
