#pragma once
// A console user.
#include <cstdint>
#include <optional>
#include <string>

#include "base/model/describe.hpp"
#include "base/model/model.hpp"

namespace server::sys::domain::entity {

struct Account : base::model::Model {
  std::string Username;
  std::string Password;  // salted KDF text (legacy rows: bare MD5); never in JSON
  std::int8_t Status = 0;  // 1 enabled, anything else disabled
  std::optional<base::model::DateTime> LastLoginTime;

  bool IsEnable() const { return Status == 1; }

  static constexpr base::model::RecordTraits QuillonTraits() {
    return {.table = "t_sys_account", .fields = {{.field = "Password", .json = "-"}}};
  }
};
QUILLON_RECORD(Account, (base::model::Model), (Username, Password, Status, LastLoginTime))

inline constexpr std::int8_t kAccountEnabled = 1;

}  // namespace server::sys::domain::entity
