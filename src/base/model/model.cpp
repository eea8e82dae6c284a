/*
 * Stamps audit fields in memory only; Id is not set here, so stamping again before the insert
 * renews CreateTime.
 */
#include "base/model/model.hpp"

namespace base::model {

void Model::SetBaseInfo(const LoginAccount* account) {
  const DateTime now = DateTime::Now();
  const bool isNew = Id == 0;
  if (isNew) CreateTime = now;
  UpdateTime = now;
  if (!account) return;
  if (isNew) {
    CreatorId = account->Id;
    Creator = account->Username;
  }
  ModifierId = account->Id;
  Modifier = account->Username;
}

}  // namespace base::model
