#pragma once
// Handlers of the machines' file entries and of the file operations through them.
#include "base/ctx/permission.hpp"
#include "base/ctx/req_ctx.hpp"
#include "server/machine/machine_file_service.hpp"

namespace server::devops::apis {

class MachineFile {
 public:
  // `machines` tells which machines are out of an account's project scope (they answer as missing
  // ones), asking `permissions` (which must outlive the handlers) for project:all.
  MachineFile(application::MachineFile& app, application::MachineAccess machines,
              base::ctx::PermissionCodeRegistry& permissions)
      : MachineFileApp(app), machines_(std::move(machines)), permissions_(permissions) {}

  void MachineFiles(base::ctx::ReqCtx& rc);
  void SaveMachineFiles(base::ctx::ReqCtx& rc);
  void DeleteFile(base::ctx::ReqCtx& rc);
  void GetDirEntry(base::ctx::ReqCtx& rc);
  void ReadFileContent(base::ctx::ReqCtx& rc);
  void WriteFileContent(base::ctx::ReqCtx& rc);
  void UploadFile(base::ctx::ReqCtx& rc);
  void RemoveFile(base::ctx::ReqCtx& rc);

  application::MachineFile& MachineFileApp;

 private:
  // Whether the machine is out of the scope of the request's account.
  bool Hidden(base::ctx::ReqCtx& rc, std::uint64_t machineId);

  const application::MachineAccess machines_;
  base::ctx::PermissionCodeRegistry& permissions_;
};

}  // namespace server::devops::apis
