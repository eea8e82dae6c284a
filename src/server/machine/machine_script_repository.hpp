#pragma once
// Storage of machine scripts.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/model/error.hpp"
#include "base/model/model.hpp"
#include "server/machine/machine_script.hpp"

namespace server::devops::domain::repository {

class MachineScript {
 public:
  virtual ~MachineScript() = default;
  // Rows matching the condition's non-empty fields, paged; newest first when no order is given.
  virtual base::model::PageResult<entity::MachineScript> GetPageList(const entity::MachineScript& condition,
                                                                     const base::model::PageParam& page,
                                                                     std::vector<entity::MachineScript>& list,
                                                                     const std::vector<std::string>& order = {}) = 0;
  // The first row matching the condition's non-empty fields, written into the condition;
  // base::model::ErrRecordNotFound when there is none.
  virtual base::model::Err GetMachineScript(entity::MachineScript& condition,
                                            const std::vector<std::string>& cols = {}) = 0;
  // The row with that id (only `cols` read when given), or nothing. A failed query raises
  // BizError "查询失败".
  virtual std::optional<entity::MachineScript> GetById(std::uint64_t id, const std::vector<std::string>& cols = {}) = 0;
  // Raises "保存脚本失败" (the cause is logged).
  virtual void Create(entity::MachineScript& script) = 0;
  // Writes every field of the script but its creation stamps, empty ones included (a cleared
  // parameter description stays cleared). Raises "保存脚本失败" (the cause is logged).
  virtual void UpdateById(const entity::MachineScript& script) = 0;
  // Raises "删除失败".
  virtual void Delete(std::uint64_t id) = 0;
};

}  // namespace server::devops::domain::repository
