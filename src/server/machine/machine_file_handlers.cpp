#include "server/machine/machine_file_handlers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/biz/assert.hpp"
#include "base/global/global.hpp"
#include "base/utils/copy.hpp"
#include "base/utils/sprintf.hpp"
#include "base/webx/webx.hpp"
#include "server/machine/machine_file_form.hpp"
#include "server/machine/machine_file_vo.hpp"
#include "server/machine/machine_file_path.hpp"
#include "server/project/project_scope_of.hpp"
#include "base/ssh/ssh_error.hpp"
#include "server/machine/utf8_text.hpp"

namespace server::devops::apis {

namespace {

namespace ssh = infrastructure::machine;
using base::utils::Sprintf;

std::uint64_t PositivePathId(base::ctx::ReqCtx& rc, std::string_view name, std::string_view msg) {
  const std::int64_t v = base::webx::PathParamInt(*rc.WebCtx, name);
  base::biz::IsTrue(v > 0, msg);
  return static_cast<std::uint64_t>(v);
}

std::uint64_t GetMachineId(base::ctx::ReqCtx& rc) { return PositivePathId(rc, "machineId", "machineId错误"); }
std::uint64_t GetMachineFileId(base::ctx::ReqCtx& rc) { return PositivePathId(rc, "fileId", "fileId错误"); }

// Chunks of a download asked for at once: 16 x 32 KiB keeps a fast link busy while each read
// still holds the machine's connection for one answer only.
constexpr std::size_t kReadAhead = 16;

std::string QueryText(base::ctx::ReqCtx& rc, std::string_view name) {
  return rc.WebCtx->Req().Query(name).value_or("");
}

// A spilled upload outlives its request, whose end removes the HTTP layer's temporary files: the
// file is moved to a name of our own beside it (no copy), which the upload's copy task removes.
std::string KeepSpilledFile(const base::http::FormFile& part) {
  std::string mine = (std::filesystem::path(part.tempPath).parent_path() / "quillon-kept-upload-XXXXXX").string();
  int fd = ::mkstemp(mine.data());
  if (fd < 0) throw base::biz::NewBizErr(Sprintf("读取文件失败: %s", std::strerror(errno)));
  ::close(fd);
  if (::rename(part.tempPath.c_str(), mine.c_str()) != 0) {
    const int err = errno;
    ::unlink(mine.c_str());
    throw base::biz::NewBizErr(Sprintf("读取文件失败: %s", std::strerror(err)));
  }
  return mine;
}

}  // namespace

// A machine out of the account's project scope answers as a missing one: no entries, and the
// operations through an entry answer as for an entry that is not the machine's.
bool MachineFile::Hidden(base::ctx::ReqCtx& rc, std::uint64_t machineId) {
  return machines_.hidden(machineId, application::ScopeOf(permissions_, rc));
}

void MachineFile::MachineFiles(base::ctx::ReqCtx& rc) {
  const std::uint64_t machineId = GetMachineId(rc);
  auto page = base::webx::GetPageParam(*rc.WebCtx);
  if (Hidden(rc, machineId)) {
    rc.ResData = base::model::PageResult<vo::MachineFileVO>{}.ToJson();
    return;
  }
  domain::entity::MachineFile condition;
  condition.MachineId = machineId;
  std::vector<domain::entity::MachineFile> rows;
  auto result = MachineFileApp.GetPageList(condition, page, rows);
  base::model::PageResult<vo::MachineFileVO> out{result.Total, {}};
  out.List.reserve(result.List.size());
  for (const auto& f : result.List) out.List.push_back({f.Id, f.Name, f.Path, f.Type, f.MachineId});
  rc.ResData = out.ToJson();
}

void MachineFile::SaveMachineFiles(base::ctx::ReqCtx& rc) {
  form::MachineFileForm f;
  base::webx::BindJsonAndValid(*rc.WebCtx, f);
  rc.ReqParam = f;
  domain::entity::MachineFile file;
  if (auto err = base::utils::Copy(file, f)) throw std::runtime_error(err.Error());
  file.SetBaseInfo(rc.LoginAccount);
  base::biz::IsTrue(!Hidden(rc, file.MachineId), "该机器不存在");
  MachineFileApp.Save(file);
}

void MachineFile::DeleteFile(base::ctx::ReqCtx& rc) {
  const std::uint64_t machineId = GetMachineId(rc);
  const std::uint64_t fileId = GetMachineFileId(rc);
  rc.ReqParam = fileId;
  if (Hidden(rc, machineId)) return;
  MachineFileApp.Delete(machineId, fileId);
}

void MachineFile::GetDirEntry(base::ctx::ReqCtx& rc) {
  const std::uint64_t machineId = GetMachineId(rc);
  const std::uint64_t fileId = GetMachineFileId(rc);
  std::string path = QueryText(rc, "path");
  if (path.empty() || path.back() != '/') path += '/';
  rc.ReqParam = Sprintf("path: %s", path);
  base::biz::IsTrue(!Hidden(rc, machineId), "文件不存在");
  auto entries = MachineFileApp.ReadDir(machineId, fileId, path);
  std::vector<vo::MachineFileInfo> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    out.push_back({e.name, path + e.name, static_cast<std::int64_t>(e.size), e.IsDir() ? "d" : "-"});
  }
  rc.ResData = out;
}

void MachineFile::ReadFileContent(base::ctx::ReqCtx& rc) {
  const std::uint64_t machineId = GetMachineId(rc);
  const std::uint64_t fileId = GetMachineFileId(rc);
  const std::string path = QueryText(rc, "path");
  const std::string type = QueryText(rc, "type");
  rc.ReqParam = Sprintf("path: %s", path);
  base::biz::IsTrue(!Hidden(rc, machineId), "文件不存在");
  auto opened = std::make_shared<application::OpenedFile>(MachineFileApp.ReadFile(machineId, fileId, path));
  if (type != "1") {
    rc.ResData = ssh::ToValidUtf8(MachineFileApp.ReadInline(*opened));
    return;
  }
  // A download streams: the first chunk is read here, so a file that cannot be read at all is
  // answered with the message; later chunks go out as they are read.
  auto first = std::make_shared<std::string>(ssh::SftpCli::kChunk, '\0');
  try {
    first->resize(opened->file->Read(first->data(), first->size()));
  } catch (const ssh::SshError& e) {
    base::global::Log().Errorf("读取文件内容失败: %s", e.what());
    throw base::biz::NewBizErr("读取文件内容失败");
  }
  std::optional<std::uint64_t> size;
  if (opened->info.IsRegular()) size = opened->info.size;
  auto source = [opened, first, size, offset = std::size_t{0}](char* buf, std::size_t n) mutable -> std::size_t {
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
      throw std::runtime_error(Sprintf("读取文件内容失败: %s", e.what()));
    }
  };
  const std::string_view name = application::filepath::LastElement(path);
  rc.SetNoRes();
  base::webx::DownloadStream(*rc.WebCtx, size, name, std::move(source));
}

void MachineFile::WriteFileContent(base::ctx::ReqCtx& rc) {
  const std::uint64_t machineId = GetMachineId(rc);
  const std::uint64_t fileId = GetMachineFileId(rc);
  form::MachineFileUpdateForm f;
  base::webx::BindJsonAndValid(*rc.WebCtx, f);
  rc.ReqParam = Sprintf("path: %s", f.Path);
  base::biz::IsTrue(!Hidden(rc, machineId), "文件不存在");
  MachineFileApp.WriteFileContent(machineId, fileId, f.Path, f.Content);
}

void MachineFile::UploadFile(base::ctx::ReqCtx& rc) {
  const std::uint64_t machineId = GetMachineId(rc);
  const std::uint64_t fileId = GetMachineFileId(rc);
  const base::http::MultipartForm* form = nullptr;
  try {
    form = &rc.WebCtx->Req().Form();
  } catch (const std::exception& e) {
    throw base::biz::NewBizErr(Sprintf("读取文件失败: %s", e.what()));
  }
  std::string path;
  if (auto it = form->values.find("path"); it != form->values.end()) path = it->second;
  rc.ReqParam = Sprintf("path: %s", path);
  const base::http::FormFile* part = nullptr;
  for (const auto& f : form->files)
    if (f.field == "file") {
      part = &f;
      break;
    }
  base::biz::NotNil(part, "读取文件失败: 请求中没有文件 file");
  std::string why;
  auto name = application::filepath::UploadName(part->filename, why);
  if (!name) throw base::biz::NewBizErr(Sprintf("文件名无效: %s", why));
  application::UploadContent content = part->InMemory()
                                           ? application::UploadContent::InMemory(part->data)
                                           : application::UploadContent::LocalFile(KeepSpilledFile(*part), part->size);
  base::biz::IsTrue(!Hidden(rc, machineId), "文件不存在");
  MachineFileApp.UploadFile(machineId, fileId, path, *name, std::move(content));
}

void MachineFile::RemoveFile(base::ctx::ReqCtx& rc) {
  const std::uint64_t machineId = GetMachineId(rc);
  const std::uint64_t fileId = GetMachineFileId(rc);
  const std::string path = QueryText(rc, "path");
  rc.ReqParam = Sprintf("path: %s", path);
  base::biz::IsTrue(!Hidden(rc, machineId), "文件不存在");
  MachineFileApp.RemoveFile(machineId, fileId, path);
}

}  // namespace server::devops::apis
