#include "server/machine/machine_file_store.hpp"

#include "base/biz/assert.hpp"
#include "base/model/repository.hpp"

namespace server::devops::infrastructure::persistence {

using Row = domain::entity::MachineFile;

base::model::PageResult<Row> MachineFileRepo::GetPageList(const Row& condition, const base::model::PageParam& page,
                                                          std::vector<Row>& list, const std::vector<std::string>& order) {
  return base::model::GetPage(db_, page, condition, list, order);
}

base::model::Err MachineFileRepo::GetMachineFile(Row& condition, const std::vector<std::string>& cols) {
  return base::model::GetBy(db_, condition, cols);
}

std::optional<Row> MachineFileRepo::GetById(std::uint64_t id, const std::vector<std::string>& cols) {
  Row row;
  base::model::Err err = base::model::GetById(db_, row, id, cols);
  if (err == base::model::ErrRecordNotFound) return std::nullopt;
  // An unreadable row is not an absent one: "文件不存在" would be a wrong answer.
  base::biz::ErrIsNil(err, "查询失败");
  return row;
}

base::model::Err MachineFileRepo::Create(Row& file) { return base::model::Insert(db_, file); }

base::model::Err MachineFileRepo::UpdateById(const Row& file) { return base::model::UpdateById(db_, file); }

void MachineFileRepo::Delete(std::uint64_t id) {
  base::biz::ErrIsNil(base::model::DeleteById(db_, Row{}, id), "删除失败");
}

}  // namespace server::devops::infrastructure::persistence
