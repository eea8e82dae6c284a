#pragma once
// The signed-in account as the permission check puts it into the request context.
#include <cstdint>
#include <string>

namespace base::model {

struct LoginAccount {
  std::uint64_t Id = 0;
  std::string Username;
};

}  // namespace base::model
