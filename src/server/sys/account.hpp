#pragma once
// A console user.
#include <cstdint>
#include <optional>
#include <string>

#include "base/model/describe.hpp"
#include "base/model/model.hpp"

namespace server::sys {

struct Account : base::model::Model {
  std::string Username;
  std::string Password;  // salted KDF text (legacy rows: bare MD5); never in JSON
  std::int8_t Status = 0;  // 1 enabled, anything else disabled
  std::optional<base::model::DateTime> LastLoginTime;
  // Signed in with a password it was given (by an administrator, by --create-admin): it must set
  // its own before anything else. Written only through the statements that set and clear it.
  bool MustChangePassword = false;

  bool IsEnable() const { return Status == 1; }

  static constexpr base::model::RecordTraits QuillonTraits() {
    return {.table = "t_sys_account", .fields = {{.field = "Password", .json = "-", .secret = true}}};
  }
};
QUILLON_RECORD(Account, (base::model::Model), (Username, Password, Status, LastLoginTime, MustChangePassword))

inline constexpr std::int8_t kAccountEnabled = 1;

}  // namespace server::sys
