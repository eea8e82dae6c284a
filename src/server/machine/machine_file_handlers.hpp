#pragma once
// Handlers of the machines' file entries and of the file operations through them.
#include "base/ctx/permission.hpp"
#include "base/ctx/req_ctx.hpp"
#include "server/machine/machine_file_service.hpp"

namespace server::machine {

class MachineFileHandlers {
 public:
  // `permissions` (asked for project:all) must outlive the handlers.
  MachineFileHandlers(MachineFileService& files, base::ctx::PermissionCodeRegistry& permissions)
      : files_(files), permissions_(permissions) {}

  void List(base::ctx::ReqCtx& rc);
  void Save(base::ctx::ReqCtx& rc);
  void Delete(base::ctx::ReqCtx& rc);
  void ReadDir(base::ctx::ReqCtx& rc);
  void Read(base::ctx::ReqCtx& rc);
  void Write(base::ctx::ReqCtx& rc);
  void Upload(base::ctx::ReqCtx& rc);
  void Remove(base::ctx::ReqCtx& rc);

 private:
  MachineFileService& files_;
  base::ctx::PermissionCodeRegistry& permissions_;
};

}  // namespace server::machine
