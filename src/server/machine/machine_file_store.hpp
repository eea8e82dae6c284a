#pragma once
// Storage of the machines' file entries in the console database.
#include "base/mysql/pool.hpp"
#include "server/machine/machine_file_repository.hpp"

namespace server::devops::infrastructure::persistence {

class MachineFileRepo final : public domain::repository::MachineFile {
 public:
  explicit MachineFileRepo(base::mysql::Pool& db) : db_(db) {}
  base::model::PageResult<domain::entity::MachineFile> GetPageList(const domain::entity::MachineFile& condition,
                                                                   const base::model::PageParam& page,
                                                                   std::vector<domain::entity::MachineFile>& list,
                                                                   const std::vector<std::string>& order) override;
  base::model::Err GetMachineFile(domain::entity::MachineFile& condition, const std::vector<std::string>& cols) override;
  std::optional<domain::entity::MachineFile> GetById(std::uint64_t id, const std::vector<std::string>& cols) override;
  base::model::Err Create(domain::entity::MachineFile& file) override;
  base::model::Err UpdateById(const domain::entity::MachineFile& file) override;
  void Delete(std::uint64_t id) override;

 private:
  base::mysql::Pool& db_;
};

}  // namespace server::devops::infrastructure::persistence
