#include "server/machine/machine_file_service.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "base/biz/assert.hpp"
#include "base/global/global.hpp"
#include "base/utils/background_executor.hpp"
#include "base/utils/sprintf.hpp"
#include "server/machine/machine_file_path.hpp"
#include "server/machine/cli.hpp"
#include "base/ssh/ssh_error.hpp"

namespace server::devops::application {

namespace ssh = infrastructure::machine;
using base::utils::Sprintf;
using FileRow = domain::entity::MachineFile;

// ---- UploadContent ----------------------------------------------------------------------------

struct UploadContent::Local {
  std::string path;
  std::FILE* f = nullptr;
  ~Local() {
    if (f) std::fclose(f);
    ::unlink(path.c_str());
  }
};

UploadContent UploadContent::InMemory(std::string data) {
  UploadContent c;
  c.size_ = data.size();
  c.data_ = std::move(data);
  return c;
}

UploadContent UploadContent::LocalFile(std::string path, std::uint64_t size) {
  UploadContent c;
  c.local_ = std::make_shared<Local>();
  c.local_->path = std::move(path);
  c.size_ = size;
  return c;
}

std::size_t UploadContent::Read(char* buf, std::size_t n) {
  if (!local_) {
    std::size_t k = std::min(n, data_.size() - offset_);
    std::memcpy(buf, data_.data() + offset_, k);
    offset_ += k;
    return k;
  }
  if (!local_->f) {
    local_->f = std::fopen(local_->path.c_str(), "rb");
    if (!local_->f) throw std::runtime_error(Sprintf("无法读取上传的临时文件: %s", std::strerror(errno)));
  }
  std::size_t k = std::fread(buf, 1, n, local_->f);
  if (k == 0 && std::ferror(local_->f)) throw std::runtime_error(Sprintf("无法读取上传的临时文件: %s", std::strerror(errno)));
  return k;
}

namespace {

// Runs an SFTP step; a failure of the machine's side becomes the business error `format` with
// its text. Business errors (no client, no SFTP) pass unchanged.
template <class F>
auto Step(std::string_view format, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const ssh::SshError& e) {
    throw base::biz::NewBizErr(Sprintf(format, e.what()));
  }
}

// Where a request may work: the entry, its normalised path and the requested path normalised.
struct Target {
  FileRow entry;
  std::string root;
  std::string path;
};

// How the last element of a path is taken when resolving it.
enum class Last { Follow, Itself };

class MachineFileAppImpl final : public application::MachineFile {
 public:
  MachineFileAppImpl(domain::repository::MachineFile& files, MachineAccess machines,
                     base::utils::BackgroundExecutor& background)
      : files_(files), machines_(std::move(machines)), background_(background) {}

  base::model::PageResult<FileRow> GetPageList(const FileRow& condition, const base::model::PageParam& page,
                                                   std::vector<FileRow>& list,
                                                   const std::vector<std::string>& order) override {
    return files_.GetPageList(condition, page, list, order);
  }

  base::model::Err GetMachineFile(FileRow& condition, const std::vector<std::string>& cols) override {
    return files_.GetMachineFile(condition, cols);
  }

  std::optional<FileRow> GetById(std::uint64_t id, const std::vector<std::string>& cols) override {
    return files_.GetById(id, cols);
  }

  void Save(FileRow& file) override {
    base::biz::IsTrue(machines_.exists(file.MachineId), "该机器不存在");
    if (file.Id != 0) {
      // An edit of an entry that is not there would change nothing and still answer success; one
      // may not move an entry to another machine either, which would hand it, and the rights
      // given for it, to that machine.
      auto stored = files_.GetById(file.Id, {"machine_id"});
      base::biz::IsTrue(stored && stored->MachineId == file.MachineId, "文件不存在");
      base::biz::ErrIsNil(files_.UpdateById(file), "保存机器文件配置失败");
      return;
    }
    base::biz::ErrIsNil(files_.Create(file), "保存机器文件配置失败");
  }

  void Delete(std::uint64_t machineId, std::uint64_t id) override {
    auto entry = files_.GetById(id, {"machine_id"});
    if (entry && entry->MachineId == machineId) files_.Delete(id);
  }

  std::vector<ssh::SftpFileInfo> ReadDir(std::uint64_t machineId, std::uint64_t fileId,
                                         const std::string& path) override {
    Target t = CheckAndReturnPathMid(machineId, fileId, path);
    auto sftp = SftpOf(t);
    const std::string real = Step("读取目录失败: %s", [&] { return Resolve(*sftp, t, Last::Follow); });
    return Step("读取目录失败: %s", [&] { return sftp->ReadDir(real); });
  }

  OpenedFile ReadFile(std::uint64_t machineId, std::uint64_t fileId, const std::string& path) override {
    Target t = CheckAndReturnPathMid(machineId, fileId, path);
    OpenedFile o;
    o.sftp = SftpOf(t);
    const std::string real = Step("打开文件失败：%s", [&] { return Resolve(*o.sftp, t, Last::Follow); });
    o.file = Step("打开文件失败：%s", [&] { return o.sftp->Open(real, ssh::open_flags::kRead); });
    o.info = Step("打开文件失败：%s", [&] { return o.file->Stat(); });
    base::biz::IsTrue(!o.info.IsDir(), "该文件为目录");
    return o;
  }

  std::string ReadInline(OpenedFile& o) override {
    // Checked before a byte is read: a large file is never pulled into memory.
    base::biz::IsTrue(o.info.size < kInlineLimit, "文件超过1m，请使用下载查看");
    std::string content;
    char buf[ssh::SftpCli::kChunk];
    try {
      for (;;) {
        std::size_t n = o.file->Read(buf, sizeof buf);
        if (n == 0) break;
        content.append(buf, n);
        // A file that grew since, or one whose size says nothing (/proc, devices).
        if (content.size() >= kInlineLimit) throw base::biz::NewBizErr("文件超过1m，请使用下载查看");
      }
      o.file->Close();
    } catch (const ssh::SshError& e) {
      base::global::Log().Errorf("读取文件内容失败: %s", e.what());
      throw base::biz::NewBizErr("读取文件内容失败");
    }
    return content;
  }

  void WriteFileContent(std::uint64_t machineId, std::uint64_t fileId, const std::string& path,
                        std::string_view content) override {
    Target t = CheckAndReturnPathMid(machineId, fileId, path);
    auto sftp = SftpOf(t);
    const std::string real = Step("打开文件失败: %s", [&] { return Resolve(*sftp, t, Last::Follow); });
    auto file = Step("打开文件失败: %s", [&] {
      return sftp->Open(real, ssh::open_flags::kRead | ssh::open_flags::kWrite | ssh::open_flags::kCreate |
                                  ssh::open_flags::kTruncate);
    });
    auto info = Step("打开文件失败: %s", [&] { return file->Stat(); });
    base::biz::IsTrue(!info.IsDir(), "该路径不是文件");
    // A full disk, a quota or a lost connection fails the request instead of passing for a write.
    Step("写入文件失败: %s", [&] {
      file->Write(content);
      file->Close();
    });
  }

  void UploadFile(std::uint64_t machineId, std::uint64_t fileId, const std::string& path, const std::string& fileName,
                  UploadContent content) override {
    // A refused path is answered as such: only the copy itself waits for the background.
    UploadTarget(machineId, fileId, path, fileName);
    auto task = [this, machineId, fileId, path, fileName, content = std::move(content)]() mutable {
      try {
        CopyUpload(machineId, fileId, path, fileName, content);
      } catch (const base::biz::BizError& e) {
        base::global::Log().Errorf("文件上传失败 [%s]: %s", fileName, e.Error());
      } catch (const std::exception& e) {
        base::global::Log().Errorf("文件上传失败 [%s]: %s", fileName, e.what());
      }
    };
    base::biz::IsTrue(background_.Post(std::move(task)), "上传任务过多，请稍后再试");
  }

  void RemoveFile(std::uint64_t machineId, std::uint64_t fileId, const std::string& path) override {
    Target t = CheckAndReturnPathMid(machineId, fileId, path);
    auto sftp = SftpOf(t);
    // Removing acts on the last element itself (a link goes, not what it points at).
    const std::string real = Step("打开文件失败: %s", [&] { return Resolve(*sftp, t, Last::Itself); });
    auto info = Step("打开文件失败: %s", [&] { return sftp->Lstat(real); });
    Step("删除文件失败: %s", [&] {
      if (info.IsDir()) {
        sftp->Rmdir(real);
      } else {
        sftp->Remove(real);
      }
    });
  }

 private:
  // The lexical rule: the machine's entry, and the requested path (empty: the entry's own)
  // normalised and inside the entry's path.
  Target CheckAndReturnPathMid(std::uint64_t machineId, std::uint64_t fileId, const std::string& path) {
    base::biz::IsTrue(fileId != 0, "文件id不能为空");
    auto entry = files_.GetById(fileId);
    // Another machine's entry is not named: the request would work on that machine.
    base::biz::IsTrue(entry.has_value() && entry->MachineId == machineId, "文件不存在");
    if (auto problem = filepath::PathProblem(path)) throw base::biz::NewBizErr(*problem);
    Target t;
    t.root = filepath::Clean(entry->Path);
    t.path = path.empty() ? t.root : filepath::Clean(path);
    base::biz::IsTrue(filepath::Within(t.root, t.path), "无权访问该目录或文件");
    t.entry = std::move(*entry);
    return t;
  }

  std::shared_ptr<ssh::SftpCli> SftpOf(const Target& t) {
    auto cli = machines_.getCli(t.entry.MachineId);
    base::biz::NotNil(cli, "获取客户端错误: 机器不存在");
    return cli->GetSftpCli();
  }

  // The path on the machine with its links resolved. The same rule as the lexical one holds
  // for it against the entry's resolved path; "无权访问该目录或文件" otherwise. SFTP failures
  // (a missing directory) propagate as SshError.
  std::string Resolve(ssh::SftpCli& sftp, const Target& t, Last last) {
    std::string root = t.root;
    try {
      root = sftp.RealPath(t.root);
    } catch (const ssh::SftpError& e) {
      // An entry whose directory is gone: nothing below it exists either, and what is created
      // below it must lie within its path as written.
      if (e.Status() != ssh::sftp_status::kNoSuchFile) throw;
    }
    std::string real;
    if (last == Last::Itself) {
      // The entry's own path names the entry, whatever it is.
      if (t.path == t.root) return t.path;
      real = filepath::Join(sftp.RealPath(filepath::Parent(t.path)), filepath::LastElement(t.path));
    } else {
      try {
        real = sftp.RealPath(t.path);
      } catch (const ssh::SftpError& e) {
        if (e.Status() != ssh::sftp_status::kNoSuchFile || t.path == "/") throw;
        // Not there yet: where it would be created.
        real = filepath::Join(sftp.RealPath(filepath::Parent(t.path)), filepath::LastElement(t.path));
      }
    }
    base::biz::IsTrue(filepath::Within(filepath::Clean(root), filepath::Clean(real)), "无权访问该目录或文件");
    return filepath::Clean(real);
  }

  // Where an upload's file goes: the machine's SFTP client and the resolved path.
  std::pair<std::shared_ptr<ssh::SftpCli>, std::string> UploadTarget(std::uint64_t machineId, std::uint64_t fileId,
                                                                     const std::string& path,
                                                                     const std::string& fileName) {
    Target t = CheckAndReturnPathMid(machineId, fileId, path);
    t.path = filepath::Join(t.path, fileName);
    auto sftp = SftpOf(t);
    std::string real = Step("创建文件失败: %s", [&] { return Resolve(*sftp, t, Last::Follow); });
    return {std::move(sftp), std::move(real)};
  }

  // Checked again: the entry or the links on the machine may have changed since the answer.
  void CopyUpload(std::uint64_t machineId, std::uint64_t fileId, const std::string& path, const std::string& fileName,
                  UploadContent& content) {
    auto target = UploadTarget(machineId, fileId, path, fileName);
    ssh::SftpCli& sftp = *target.first;
    const std::string& real = target.second;
    auto file = Step("创建文件失败: %s", [&] {
      return sftp.Open(real, ssh::open_flags::kRead | ssh::open_flags::kWrite | ssh::open_flags::kCreate |
                                 ssh::open_flags::kTruncate);
    });
    std::string buf(ssh::SftpCli::kChunk, '\0');
    Step("写入文件失败: %s", [&] {
      for (;;) {
        std::size_t n = content.Read(buf.data(), buf.size());
        if (n == 0) break;
        file->Write(std::string_view(buf.data(), n));
      }
      file->Close();
    });
  }

  domain::repository::MachineFile& files_;
  const MachineAccess machines_;
  base::utils::BackgroundExecutor& background_;
};

}  // namespace

std::unique_ptr<MachineFile> NewMachineFileApp(domain::repository::MachineFile& files, MachineAccess machines,
                                               base::utils::BackgroundExecutor& background) {
  return std::make_unique<MachineFileAppImpl>(files, std::move(machines), background);
}

}  // namespace server::devops::application
