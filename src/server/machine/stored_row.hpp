#pragma once
// Reading one row of the feature's tables and saying a storage failure in the user's words: the
// pieces the stores and the services of machines, scripts and files share.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/model/error.hpp"
#include "base/model/repository.hpp"
#include "base/mysql/pool.hpp"

namespace server::machine {

// A read that failed raises as the list readers of base/model do (an unreadable row is not an
// absent one: "does not exist" would be a wrong answer).
inline void RaiseReadFailed(const base::model::Err& err) {
  if (err) throw base::model::StoreError(err);
}

// The row with that id (only `cols` read when given), or nothing.
template <class Row>
std::optional<Row> StoredRow(base::mysql::Pool& db, std::uint64_t id, const std::vector<std::string>& cols) {
  Row row;
  base::model::Err err = base::model::GetById(db, row, id, cols);
  if (err == base::model::ErrRecordNotFound) return std::nullopt;
  RaiseReadFailed(err);
  return row;
}

// For services: a failed write raises ClientError(`said`), its cause logged.
void RaiseWriteFailed(const base::model::Err& err, std::string_view said);

}  // namespace server::machine
