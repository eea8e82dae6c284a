#include "server/sys/resource_service.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "base/biz/errors.hpp"
#include "server/common/store_failure.hpp"

namespace server::sys {

void ResourceService::Save(Resource& resource) {
  if (resource.Id != 0) {
    if (!resource.Code.empty()) {
      auto stored = store_.ById(resource.Id, {"code"});
      // Editing a resource that does not exist is not a user mistake the screens can make; it
      // ends as a server error and writes nothing.
      if (!stored) throw std::runtime_error(fmt::format("resource {} not found", resource.Id));
      if (stored->Code != resource.Code) throw base::biz::ClientError(std::string(kCodeFixed));
      resource.Code.clear();  // not written
    }
    common::AnswerFailureAs("保存资源失败", [&] { store_.Update(resource); });
    codes_.Refresh(store_.HoldersOf(resource.Id));
    return;
  }
  if (resource.Pid != 0) {
    if (resource.Pid < 0 || !store_.ById(static_cast<std::uint64_t>(resource.Pid), {"id"}))
      throw base::biz::NotFound("该父资源不存在");
  }
  if (resource.Status == 0) resource.Status = kResourceEnabled;
  CheckCode(resource.Code);
  common::AnswerFailureAs("保存资源失败", [&] {
    try {
      store_.Insert(resource);
    } catch (const std::exception&) {
      // The unique key decides between simultaneous creations of one code.
      CheckCode(resource.Code);
      throw;
    }
  });
}

void ResourceService::Delete(std::uint64_t id) {
  // Id 0 stands for the top: everything hangs below it.
  if (store_.HasChildren(id)) throw base::biz::ClientError("请先删除该资源的所有子资源");
  const std::vector<std::uint64_t> holders = store_.HoldersOf(id);
  common::AnswerFailureAs("删除失败", [&] { store_.Delete(id); });
  codes_.Refresh(holders);
}

void ResourceService::OfAccount(std::uint64_t accountId, std::vector<AccountResourceRow>& list) {
  common::AnswerFailureWithCause("查询账号资源失败: ", [&] { store_.OfAccount(accountId, list); });
}

void ResourceService::OfAccount(std::uint64_t accountId, std::vector<ResourceRow>& list) {
  common::AnswerFailureWithCause("查询账号资源失败: ", [&] { store_.OfAccount(accountId, list); });
}

void ResourceService::CheckCode(const std::string& code) {
  if (code.find(',') != std::string::npos) throw base::biz::ClientError("code不能包含','");
  if (store_.CountWithCode(code) != 0) throw base::biz::ClientError("该code已存在");
}

}  // namespace server::sys
