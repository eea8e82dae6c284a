#include "server/machine/machine_file_service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "base/biz/errors.hpp"
#include "base/global/global.hpp"
#include "base/ssh/ssh_error.hpp"
#include "base/utils/background_executor.hpp"
#include "server/machine/cli.hpp"
#include "server/machine/machine_file_path.hpp"
#include "server/machine/stored_row.hpp"
#include "server/machine/utf8_text.hpp"

namespace server::machine {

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
    if (!local_->f) throw std::runtime_error(fmt::format("无法读取上传的临时文件: {}", std::strerror(errno)));
  }
  std::size_t k = std::fread(buf, 1, n, local_->f);
  if (k == 0 && std::ferror(local_->f)) throw std::runtime_error(fmt::format("无法读取上传的临时文件: {}", std::strerror(errno)));
  return k;
}

namespace {

// Runs an SFTP step; a failure of the machine's side becomes the client error `format` with its
// text in place of "{}". Business errors (no client, no SFTP) pass unchanged.
template <class F>
auto Step(std::string_view format, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const ssh::SshError& e) {
    throw base::biz::ClientError(fmt::format(fmt::runtime(format), e.what()));
  }
}

// A spilled upload outlives its request, whose end removes the HTTP layer's temporary files: the
// file is moved to a name of our own beside it (no copy), which the upload's copy task removes.
std::string KeepSpilledFile(const base::http::FormFile& part) {
  std::string mine = (std::filesystem::path(part.tempPath).parent_path() / "quillon-kept-upload-XXXXXX").string();
  int fd = ::mkstemp(mine.data());
  if (fd < 0) throw base::biz::ClientError(fmt::format("读取文件失败: {}", std::strerror(errno)));
  ::close(fd);
  if (::rename(part.tempPath.c_str(), mine.c_str()) != 0) {
    const int err = errno;
    ::unlink(mine.c_str());
    throw base::biz::ClientError(fmt::format("读取文件失败: {}", std::strerror(err)));
  }
  return mine;
}

}  // namespace

// Where a request may work: the entry, its normalised path and the requested path normalised.
struct MachineFileService::Target {
  MachineFile entry;
  std::string root;
  std::string path;
};

void MachineFileService::CheckVisible(std::uint64_t machineId, const ProjectScope& scope) {
  if (machines_.hidden(machineId, scope)) throw base::biz::NotFound("文件不存在");
}

base::model::PageResult<MachineFileVO> MachineFileService::List(std::uint64_t machineId,
                                                                const base::model::PageParam& page,
                                                                const ProjectScope& scope) {
  if (machines_.hidden(machineId, scope)) return {};
  auto found = files_.List(machineId, page);
  base::model::PageResult<MachineFileVO> out{found.Total, {}};
  out.List.reserve(found.List.size());
  for (const auto& f : found.List) out.List.push_back({f.Id, f.Name, f.Path, f.Type, f.MachineId});
  return out;
}

void MachineFileService::Save(MachineFile& file, const ProjectScope& scope) {
  if (machines_.hidden(file.MachineId, scope) || !machines_.exists(file.MachineId))
    throw base::biz::NotFound("该机器不存在");
  if (file.Id != 0) {
    // An edit of an entry that is not there would change nothing and still answer success; one
    // may not move an entry to another machine either, which would hand it, and the rights
    // given for it, to that machine.
    auto stored = files_.ById(file.Id, {"machine_id"});
    if (!stored || stored->MachineId != file.MachineId) throw base::biz::NotFound("文件不存在");
    RaiseWriteFailed(files_.Update(file), "保存机器文件配置失败");
    return;
  }
  RaiseWriteFailed(files_.Create(file), "保存机器文件配置失败");
}

void MachineFileService::Delete(std::uint64_t machineId, std::uint64_t fileId, const ProjectScope& scope) {
  if (machines_.hidden(machineId, scope)) return;
  auto entry = files_.ById(fileId, {"machine_id"});
  if (entry && entry->MachineId == machineId) RaiseWriteFailed(files_.Delete(fileId), "删除失败");
}

std::string MachineFileService::DirPath(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

std::vector<MachineFileInfo> MachineFileService::ReadDir(std::uint64_t machineId, std::uint64_t fileId,
                                                         const std::string& dir, const ProjectScope& scope) {
  CheckVisible(machineId, scope);
  Target t = CheckPath(machineId, fileId, dir);
  auto sftp = SftpOf(t);
  const std::string real = Step("读取目录失败: {}", [&] { return Resolve(*sftp, t, Last::Follow); });
  auto entries = Step("读取目录失败: {}", [&] { return sftp->ReadDir(real); });
  std::vector<MachineFileInfo> out;
  out.reserve(entries.size());
  for (const auto& e : entries)
    out.push_back({e.name, dir + e.name, static_cast<std::int64_t>(e.size), e.IsDir() ? "d" : "-"});
  return out;
}

OpenedFile MachineFileService::Open(std::uint64_t machineId, std::uint64_t fileId, const std::string& path) {
  Target t = CheckPath(machineId, fileId, path);
  OpenedFile o;
  o.sftp = SftpOf(t);
  const std::string real = Step("打开文件失败：{}", [&] { return Resolve(*o.sftp, t, Last::Follow); });
  o.file = Step("打开文件失败：{}", [&] { return o.sftp->Open(real, ssh::open_flags::kRead); });
  o.info = Step("打开文件失败：{}", [&] { return o.file->Stat(); });
  if (o.info.IsDir()) throw base::biz::ClientError("该文件为目录");
  return o;
}

std::string MachineFileService::ReadText(std::uint64_t machineId, std::uint64_t fileId, const std::string& path,
                                         const ProjectScope& scope) {
  CheckVisible(machineId, scope);
  OpenedFile o = Open(machineId, fileId, path);
  // Checked before a byte is read: a large file is never pulled into memory.
  if (o.info.size >= kInlineLimit) throw base::biz::ClientError("文件超过1m，请使用下载查看");
  std::string content;
  char buf[ssh::SftpCli::kChunk];
  try {
    for (;;) {
      std::size_t n = o.file->Read(buf, sizeof buf);
      if (n == 0) break;
      content.append(buf, n);
      // A file that grew since, or one whose size says nothing (/proc, devices).
      if (content.size() >= kInlineLimit) throw base::biz::ClientError("文件超过1m，请使用下载查看");
    }
    o.file->Close();
  } catch (const ssh::SshError& e) {
    base::global::Log().Error(fmt::format("读取文件内容失败: {}", e.what()));
    throw base::biz::ClientError("读取文件内容失败");
  }
  return ToValidUtf8(content);
}

FileDownload MachineFileService::Download(std::uint64_t machineId, std::uint64_t fileId, const std::string& path,
                                          const ProjectScope& scope) {
  CheckVisible(machineId, scope);
  auto opened = std::make_shared<OpenedFile>(Open(machineId, fileId, path));
  auto first = std::make_shared<std::string>(ssh::SftpCli::kChunk, '\0');
  try {
    first->resize(opened->file->Read(first->data(), first->size()));
  } catch (const ssh::SshError& e) {
    base::global::Log().Error(fmt::format("读取文件内容失败: {}", e.what()));
    throw base::biz::ClientError("读取文件内容失败");
  }
  FileDownload d;
  if (opened->info.IsRegular()) d.size = opened->info.size;
  d.name = std::string(filepath::LastElement(path));
  d.source = [opened, first, size = d.size, offset = std::size_t{0}](char* buf, std::size_t n) mutable -> std::size_t {
    if (offset < first->size()) {
      std::size_t k = std::min(n, first->size() - offset);
      std::memcpy(buf, first->data() + offset, k);
      offset += k;
      if (offset == first->size()) {
        first->clear();
        first->shrink_to_fit();
        offset = 0;
      }
      return k;
    }
    try {
      // A file of known size is read with several chunks asked for at once.
      std::size_t k = size ? opened->file->ReadAhead(buf, n, kReadAhead, *size) : opened->file->Read(buf, n);
      if (k == 0) opened->file->Close();
      return k;
    } catch (const ssh::SshError& e) {
      throw std::runtime_error(fmt::format("读取文件内容失败: {}", e.what()));
    }
  };
  return d;
}

void MachineFileService::WriteFileContent(std::uint64_t machineId, std::uint64_t fileId, const std::string& path,
                                          std::string_view content, const ProjectScope& scope) {
  CheckVisible(machineId, scope);
  Target t = CheckPath(machineId, fileId, path);
  auto sftp = SftpOf(t);
  const std::string real = Step("打开文件失败: {}", [&] { return Resolve(*sftp, t, Last::Follow); });
  auto file = Step("打开文件失败: {}", [&] {
    return sftp->Open(real, ssh::open_flags::kRead | ssh::open_flags::kWrite | ssh::open_flags::kCreate |
                                ssh::open_flags::kTruncate);
  });
  auto info = Step("打开文件失败: {}", [&] { return file->Stat(); });
  if (info.IsDir()) throw base::biz::ClientError("该路径不是文件");
  // A full disk, a quota or a lost connection fails the request instead of passing for a write.
  Step("写入文件失败: {}", [&] {
    file->Write(content);
    file->Close();
  });
}

void MachineFileService::UploadFile(std::uint64_t machineId, std::uint64_t fileId, const std::string& path,
                                    const base::http::FormFile* part, const ProjectScope& scope) {
  if (!part) throw base::biz::ClientError("读取文件失败: 请求中没有文件 file");
  std::string why;
  auto name = filepath::UploadName(part->filename, why);
  if (!name) throw base::biz::ClientError(fmt::format("文件名无效: {}", why));
  UploadContent content = part->InMemory() ? UploadContent::InMemory(part->data)
                                           : UploadContent::LocalFile(KeepSpilledFile(*part), part->size);
  CheckVisible(machineId, scope);
  const std::string fileName = *name;
  // A refused path is answered as such: only the copy itself waits for the background.
  UploadTarget(machineId, fileId, path, fileName);
  auto task = [this, machineId, fileId, path, fileName, content = std::move(content)]() mutable {
    try {
      CopyUpload(machineId, fileId, path, fileName, content);
    } catch (const base::biz::BizError& e) {
      base::global::Log().Error(fmt::format("文件上传失败 [{}]: {}", fileName, e.Error()));
    } catch (const std::exception& e) {
      base::global::Log().Error(fmt::format("文件上传失败 [{}]: {}", fileName, e.what()));
    }
  };
  if (!background_.Post(std::move(task))) throw base::biz::Unavailable("上传任务过多，请稍后再试");
}

void MachineFileService::RemoveFile(std::uint64_t machineId, std::uint64_t fileId, const std::string& path,
                                    const ProjectScope& scope) {
  CheckVisible(machineId, scope);
  Target t = CheckPath(machineId, fileId, path);
  auto sftp = SftpOf(t);
  // Removing acts on the last element itself (a link goes, not what it points at).
  const std::string real = Step("打开文件失败: {}", [&] { return Resolve(*sftp, t, Last::Itself); });
  auto info = Step("打开文件失败: {}", [&] { return sftp->Lstat(real); });
  Step("删除文件失败: {}", [&] {
    if (info.IsDir()) {
      sftp->Rmdir(real);
    } else {
      sftp->Remove(real);
    }
  });
}

// The lexical rule: the machine's entry, and the requested path (empty: the entry's own)
// normalised and inside the entry's path.
MachineFileService::Target MachineFileService::CheckPath(std::uint64_t machineId, std::uint64_t fileId,
                                                         const std::string& path) {
  if (fileId == 0) throw base::biz::ClientError("文件id不能为空");
  auto entry = files_.ById(fileId);
  // Another machine's entry is not named: the request would work on that machine.
  if (!entry || entry->MachineId != machineId) throw base::biz::NotFound("文件不存在");
  if (auto problem = filepath::PathProblem(path)) throw base::biz::ClientError(*problem);
  Target t;
  t.root = filepath::Clean(entry->Path);
  t.path = path.empty() ? t.root : filepath::Clean(path);
  if (!filepath::Within(t.root, t.path)) throw base::biz::ClientError("无权访问该目录或文件");
  t.entry = std::move(*entry);
  return t;
}

std::shared_ptr<ssh::SftpCli> MachineFileService::SftpOf(const Target& t) {
  auto cli = machines_.getCli(t.entry.MachineId);
  if (!cli) throw base::biz::NotFound("获取客户端错误: 机器不存在");
  return cli->GetSftpCli();
}

// The path on the machine with its links resolved. The same rule as the lexical one holds
// for it against the entry's resolved path; "无权访问该目录或文件" otherwise. SFTP failures
// (a missing directory) propagate as SshError.
std::string MachineFileService::Resolve(ssh::SftpCli& sftp, const Target& t, Last last) {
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
  if (!filepath::Within(filepath::Clean(root), filepath::Clean(real)))
    throw base::biz::ClientError("无权访问该目录或文件");
  return filepath::Clean(real);
}

// Where an upload's file goes: the machine's SFTP client and the resolved path.
std::pair<std::shared_ptr<ssh::SftpCli>, std::string> MachineFileService::UploadTarget(
    std::uint64_t machineId, std::uint64_t fileId, const std::string& path, const std::string& fileName) {
  Target t = CheckPath(machineId, fileId, path);
  t.path = filepath::Join(t.path, fileName);
  auto sftp = SftpOf(t);
  std::string real = Step("创建文件失败: {}", [&] { return Resolve(*sftp, t, Last::Follow); });
  return {std::move(sftp), std::move(real)};
}

// Checked again: the entry or the links on the machine may have changed since the answer.
void MachineFileService::CopyUpload(std::uint64_t machineId, std::uint64_t fileId, const std::string& path,
                                    const std::string& fileName, UploadContent& content) {
  auto target = UploadTarget(machineId, fileId, path, fileName);
  ssh::SftpCli& sftp = *target.first;
  const std::string& real = target.second;
  auto file = Step("创建文件失败: {}", [&] {
    return sftp.Open(real, ssh::open_flags::kRead | ssh::open_flags::kWrite | ssh::open_flags::kCreate |
                                 ssh::open_flags::kTruncate);
  });
  std::string buf(ssh::SftpCli::kChunk, '\0');
  Step("写入文件失败: {}", [&] {
    for (;;) {
      std::size_t n = content.Read(buf.data(), buf.size());
      if (n == 0) break;
      file->Write(std::string_view(buf.data(), n));
    }
    file->Close();
  });
}

}  // namespace server::machine
