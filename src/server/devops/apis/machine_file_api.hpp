#pragma once
// Handlers of the machines' file entries and of the file operations through them.
#include "base/ctx/req_ctx.hpp"
#include "server/devops/application/machine_file_app.hpp"

namespace server::devops::apis {

class MachineFile {
 public:
  explicit MachineFile(application::MachineFile& app) : MachineFileApp(app) {}

  void MachineFiles(base::ctx::ReqCtx& rc);
  void SaveMachineFiles(base::ctx::ReqCtx& rc);
  void DeleteFile(base::ctx::ReqCtx& rc);
  void GetDirEntry(base::ctx::ReqCtx& rc);
  void ReadFileContent(base::ctx::ReqCtx& rc);
  void WriteFileContent(base::ctx::ReqCtx& rc);
  void UploadFile(base::ctx::ReqCtx& rc);
  void RemoveFile(base::ctx::ReqCtx& rc);

  application::MachineFile& MachineFileApp;
};

}  // namespace server::devops::apis
