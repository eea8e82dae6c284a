#include "server/machine/stored_row.hpp"

#include <fmt/format.h>

#include "base/biz/errors.hpp"
#include "base/global/global.hpp"

namespace server::machine {

void RaiseWriteFailed(const base::model::Err& err, std::string_view said) {
  if (!err) return;
  base::global::Log().Error(fmt::format("{}: {}", said, err.Error()));
  throw base::biz::ClientError(std::string(said));
}

}  // namespace server::machine
