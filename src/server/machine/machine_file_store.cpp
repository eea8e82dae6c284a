#include "server/machine/machine_file_store.hpp"

#include "base/model/repository.hpp"
#include "server/machine/stored_row.hpp"

namespace server::machine {

base::model::PageResult<MachineFile> MachineFileStore::List(std::uint64_t machineId,
                                                            const base::model::PageParam& page) {
  MachineFile condition;
  condition.MachineId = machineId;
  std::vector<MachineFile> list;
  return base::model::GetPage(db_, page, condition, list);
}

std::optional<MachineFile> MachineFileStore::ById(std::uint64_t id, const std::vector<std::string>& cols) {
  return StoredRow<MachineFile>(db_, id, cols);
}

base::model::Err MachineFileStore::Create(MachineFile& file) { return base::model::Insert(db_, file); }

base::model::Err MachineFileStore::Update(const MachineFile& file) { return base::model::UpdateById(db_, file); }

base::model::Err MachineFileStore::Delete(std::uint64_t id) { return base::model::DeleteById(db_, MachineFile{}, id); }

}  // namespace server::machine
