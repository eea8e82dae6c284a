#include "server/sys/resource_service.hpp"

#include <stdexcept>
#include <string_view>

#include "base/biz/assert.hpp"
#include "base/model/repository.hpp"
#include "base/utils/sprintf.hpp"
#include "server/sys/role_resource.hpp"
#include "server/sys/resource_repository.hpp"

namespace server::sys::application {

namespace {

using ResourceEntity = domain::entity::Resource;

constexpr std::string_view kDeleteResourceLinksSql = "DELETE FROM t_sys_role_resource WHERE resource_id = ?";

class resourceAppImpl final : public application::Resource {
 public:
  resourceAppImpl(base::mysql::Pool& db, domain::repository::Resource& repo, AccountCodes& codes)
      : db_(db), repo_(repo), codes_(codes) {}

  void GetResourceList(const ResourceEntity& condition, std::vector<ResourceEntity>& list,
                       const std::vector<std::string>& order) override {
    repo_.GetResourceList(condition, list, order);
  }
  void GetResourceList(const ResourceEntity& condition, std::vector<domain::entity::ResourceRow>& list,
                       const std::vector<std::string>& order) override {
    repo_.GetResourceList(condition, list, order);
  }
  std::optional<ResourceEntity> GetById(std::uint64_t id, const std::vector<std::string>& cols) override {
    return repo_.GetById(id, cols);
  }
  void GetByIdIn(const std::vector<std::uint64_t>& ids, std::vector<ResourceEntity>& list,
                 const std::vector<std::string>& order) override {
    repo_.GetByIdIn(ids, list, order);
  }

  void Save(ResourceEntity& resource) override {
    if (resource.Id != 0) {
      if (!resource.Code.empty()) {
        auto stored = repo_.GetById(resource.Id, {"code"});
        // Editing a resource that does not exist is not a user mistake the screens can make; it
        // ends as a server error and writes nothing.
        if (!stored) throw std::runtime_error(base::utils::Sprintf("resource %d not found", resource.Id));
        base::biz::IsTrue(stored->Code == resource.Code, kCodeFixed);
        resource.Code.clear();  // not written
      }
      base::biz::ErrIsNil(base::model::UpdateById(db_, resource), "保存资源失败");
      codes_.Refresh(codes_.HoldersOfResource(resource.Id));
      return;
    }
    if (resource.Pid != 0) {
      base::biz::IsTrue(resource.Pid > 0 && repo_.GetById(static_cast<std::uint64_t>(resource.Pid), {"id"}),
                        "该父资源不存在");
    }
    if (resource.Status == 0) resource.Status = domain::entity::kResourceEnabled;
    checkCode(resource.Code);
    base::model::Err err = base::model::Insert(db_, resource);
    // The unique key decides between simultaneous creations of one code.
    if (err) checkCode(resource.Code);
    base::biz::ErrIsNil(err, "保存资源失败");
  }

  void Delete(std::uint64_t id) override {
    ResourceEntity children;
    children.Pid = static_cast<std::int64_t>(id);
    std::vector<ResourceEntity> list;
    // Id 0 stands for the top: everything hangs below it.
    repo_.GetResourceList(children, list, {"id"});
    base::biz::IsTrue(list.empty(), "请先删除该资源的所有子资源");
    const std::vector<std::uint64_t> holders = codes_.HoldersOfResource(id);
    base::biz::ErrIsNil(base::model::DeleteById(db_, ResourceEntity{}, id), "删除失败");
    try {
      db_.Exec(kDeleteResourceLinksSql, {base::mysql::Arg(id)});
    } catch (const std::exception& e) {
      base::biz::ErrIsNil(base::model::Err::New(e.what()), "删除失败");
    }
    codes_.Refresh(holders);
  }

  void GetAccountResources(std::uint64_t accountId, std::vector<domain::entity::AccountResourceRow>& list) override {
    repo_.GetAccountResources(accountId, list);
  }
  void GetAccountResources(std::uint64_t accountId, std::vector<domain::entity::ResourceRow>& list) override {
    repo_.GetAccountResources(accountId, list);
  }

 private:
  void checkCode(const std::string& code) {
    base::biz::IsTrue(code.find(',') == std::string::npos, "code不能包含','");
    ResourceEntity byCode;
    byCode.Code = code;
    base::biz::IsTrue(base::model::CountBy(db_, byCode) == 0, "该code已存在");
  }

  base::mysql::Pool& db_;
  domain::repository::Resource& repo_;
  AccountCodes& codes_;
};

}  // namespace

std::unique_ptr<Resource> NewResourceApp(base::mysql::Pool& db, domain::repository::Resource& repo,
                                         AccountCodes& codes) {
  return std::make_unique<resourceAppImpl>(db, repo, codes);
}

}  // namespace server::sys::application
