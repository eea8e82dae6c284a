#include "server/machine/machine_file_handlers.hpp"

#include <string>

#include <fmt/format.h>

#include "base/biz/errors.hpp"
#include "base/webx/webx.hpp"
#include "server/machine/machine_file_form.hpp"
#include "server/machine/machine_handlers.hpp"

namespace server::machine {

namespace {

std::uint64_t FileIdOf(base::ctx::ReqCtx& rc) { return PathId(rc, "fileId", "fileId错误"); }

std::string QueryText(base::ctx::ReqCtx& rc, std::string_view name) {
  return rc.WebCtx->Req().Query(name).value_or("");
}

MachineFile FileOf(const MachineFileForm& f) {
  MachineFile file;
  file.Id = f.Id;
  file.Name = f.Name;
  file.MachineId = f.MachineId;
  file.Type = f.Type;
  file.Path = f.Path;
  return file;
}

}  // namespace

void MachineFileHandlers::List(base::ctx::ReqCtx& rc) {
  const std::uint64_t machineId = MachineIdOf(rc);
  auto page = base::webx::GetPageParam(*rc.WebCtx);
  rc.ResData = files_.List(machineId, page, ScopeOf(permissions_, rc)).ToJson();
}

void MachineFileHandlers::Save(base::ctx::ReqCtx& rc) {
  MachineFileForm f;
  base::webx::BindJsonAndValid(*rc.WebCtx, f);
  rc.ReqParam = f;
  MachineFile file = FileOf(f);
  file.SetBaseInfo(rc.LoginAccount);
  files_.Save(file, ScopeOf(permissions_, rc));
}

void MachineFileHandlers::Delete(base::ctx::ReqCtx& rc) {
  const std::uint64_t machineId = MachineIdOf(rc);
  const std::uint64_t fileId = FileIdOf(rc);
  rc.ReqParam = fileId;
  files_.Delete(machineId, fileId, ScopeOf(permissions_, rc));
}

void MachineFileHandlers::ReadDir(base::ctx::ReqCtx& rc) {
  const std::uint64_t machineId = MachineIdOf(rc);
  const std::uint64_t fileId = FileIdOf(rc);
  const std::string dir = MachineFileService::DirPath(QueryText(rc, "path"));
  rc.ReqParam = fmt::format("path: {}", dir);
  rc.ResData = files_.ReadDir(machineId, fileId, dir, ScopeOf(permissions_, rc));
}

void MachineFileHandlers::Read(base::ctx::ReqCtx& rc) {
  const std::uint64_t machineId = MachineIdOf(rc);
  const std::uint64_t fileId = FileIdOf(rc);
  const std::string path = QueryText(rc, "path");
  const std::string type = QueryText(rc, "type");
  rc.ReqParam = fmt::format("path: {}", path);
  if (type != "1") {
    rc.ResData = files_.ReadText(machineId, fileId, path, ScopeOf(permissions_, rc));
    return;
  }
  // A download streams: later chunks go out as they are read.
  FileDownload d = files_.Download(machineId, fileId, path, ScopeOf(permissions_, rc));
  rc.SetNoRes();
  base::webx::DownloadStream(*rc.WebCtx, d.size, d.name, std::move(d.source));
}

void MachineFileHandlers::Write(base::ctx::ReqCtx& rc) {
  const std::uint64_t machineId = MachineIdOf(rc);
  const std::uint64_t fileId = FileIdOf(rc);
  MachineFileUpdateForm f;
  base::webx::BindJsonAndValid(*rc.WebCtx, f);
  rc.ReqParam = fmt::format("path: {}", f.Path);
  files_.WriteFileContent(machineId, fileId, f.Path, f.Content, ScopeOf(permissions_, rc));
}

void MachineFileHandlers::Upload(base::ctx::ReqCtx& rc) {
  const std::uint64_t machineId = MachineIdOf(rc);
  const std::uint64_t fileId = FileIdOf(rc);
  const base::http::MultipartForm* form = nullptr;
  try {
    form = &rc.WebCtx->Req().Form();
  } catch (const std::exception& e) {
    throw base::biz::ClientError(fmt::format("读取文件失败: {}", e.what()));
  }
  std::string path;
  if (auto it = form->values.find("path"); it != form->values.end()) path = it->second;
  rc.ReqParam = fmt::format("path: {}", path);
  const base::http::FormFile* part = nullptr;
  for (const auto& f : form->files)
    if (f.field == "file") {
      part = &f;
      break;
    }
  files_.UploadFile(machineId, fileId, path, part, ScopeOf(permissions_, rc));
}

void MachineFileHandlers::Remove(base::ctx::ReqCtx& rc) {
  const std::uint64_t machineId = MachineIdOf(rc);
  const std::uint64_t fileId = FileIdOf(rc);
  const std::string path = QueryText(rc, "path");
  rc.ReqParam = fmt::format("path: {}", path);
  files_.RemoveFile(machineId, fileId, path, ScopeOf(permissions_, rc));
}

}  // namespace server::machine
