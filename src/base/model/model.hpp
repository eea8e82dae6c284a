#pragma once
// The base entity embedded first in every console entity, and the paging records.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/model/describe.hpp"
#include "base/model/login_account.hpp"

namespace base::model {

struct Model {
  std::uint64_t Id = 0;  // primary key, assigned by the database on insert
  std::optional<DateTime> CreateTime;
  std::uint64_t CreatorId = 0;
  std::string Creator;
  std::optional<DateTime> UpdateTime;
  std::uint64_t ModifierId = 0;
  std::string Modifier;

  // Stamps the record before a save: a new record (Id 0) gets CreateTime and, with an account,
  // its creator; every record gets UpdateTime and, with an account, its modifier. Without an
  // account the creator and modifier fields stay as they are. One instant is used for both times.
  void SetBaseInfo(const LoginAccount* account);
  void SetBaseInfo(const LoginAccount& account) { SetBaseInfo(&account); }
  void SetBaseInfo(const std::optional<LoginAccount>& account) { SetBaseInfo(account ? &*account : nullptr); }
  void SetBaseInfo() { SetBaseInfo(static_cast<const LoginAccount*>(nullptr)); }
};
QUILLON_RECORD(Model, (), (Id, CreateTime, CreatorId, Creator, UpdateTime, ModifierId, Modifier))

struct PageParam {
  int PageNum = 1;  // 1-based; no bounds are checked
  int PageSize = 10;
};
QUILLON_RECORD(PageParam, (), (PageNum, PageSize))

// Total over all pages and the requested page's rows; `list` is [] (never null) when empty.
template <class L>
struct [[nodiscard]] PageResult {
  std::int64_t Total = 0;
  std::vector<L> List;

  boost::json::value ToJson() const {
    boost::json::object o;
    o["total"] = Total;
    o["list"] = model::ToJson(List);
    return o;
  }
  // The same JSON as text, written without the tree.
  void AppendJson(std::string& out) const {
    out += "{\"total\":";
    model::AppendJson(out, Total);
    out += ",\"list\":";
    model::AppendJson(out, List);
    out += '}';
  }
};

}  // namespace base::model
