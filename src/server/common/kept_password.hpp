#pragma once
// An edit of a machine, database or Redis record that keeps its stored password (the save body's
// keepPassword with no password): the browser never holds that password, so it cannot send it.
#include <string>
#include <string_view>

#include "base/utils/secret.hpp"

namespace server::common {

// keepPassword names a stored record; without an id there is none to keep a password from.
inline constexpr std::string_view kKeepPasswordNeedsId = "保留密码时id不能为空";

// What a save that kept `stored` writes back: the stored text itself, unless it is a row from
// before sealing, which is sealed now as every save seals it.
inline std::string KeptSealed(const base::utils::SecretBox& secrets, const std::string& stored) {
  if (stored.empty() || base::utils::SecretBox::IsSealed(stored)) return stored;
  return secrets.Seal(stored);
}

}  // namespace server::common
