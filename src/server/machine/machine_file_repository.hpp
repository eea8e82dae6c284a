#pragma once
// Storage of the file entries of machines.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/model/error.hpp"
#include "base/model/model.hpp"
#include "server/machine/machine_file.hpp"

namespace server::devops::domain::repository {

class MachineFile {
 public:
  virtual ~MachineFile() = default;
  // Rows matching the condition's non-empty fields, paged; newest first when no order is given.
  virtual base::model::PageResult<entity::MachineFile> GetPageList(const entity::MachineFile& condition,
                                                                   const base::model::PageParam& page,
                                                                   std::vector<entity::MachineFile>& list,
                                                                   const std::vector<std::string>& order = {}) = 0;
  // The first row matching the condition's non-empty fields, written into the condition;
  // base::model::ErrRecordNotFound when there is none.
  virtual base::model::Err GetMachineFile(entity::MachineFile& condition, const std::vector<std::string>& cols = {}) = 0;
  // The row with that id, or nothing. A failed query raises BizError "查询失败".
  virtual std::optional<entity::MachineFile> GetById(std::uint64_t id, const std::vector<std::string>& cols = {}) = 0;
  virtual base::model::Err Create(entity::MachineFile& file) = 0;
  virtual base::model::Err UpdateById(const entity::MachineFile& file) = 0;
  // Raises "删除失败" when the row cannot be deleted.
  virtual void Delete(std::uint64_t id) = 0;
};

}  // namespace server::devops::domain::repository
