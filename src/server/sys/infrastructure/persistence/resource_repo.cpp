#include "server/sys/infrastructure/persistence/resource_repo.hpp"

#include "base/biz/assert.hpp"
#include "base/model/repository.hpp"

namespace server::sys::infrastructure::persistence {

namespace {

using ResourceEntity = domain::entity::Resource;

class resourceRepo final : public domain::repository::Resource {
 public:
  void GetResourceList(const ResourceEntity& condition, std::vector<ResourceEntity>& list,
                       const std::vector<std::string>& order) override {
    base::model::ListByOrder(condition, list, order);
  }
  void GetResourceList(const ResourceEntity& condition, std::vector<apis::vo::ResourceManageVO>& list,
                       const std::vector<std::string>& order) override {
    base::model::ListByOrder(condition, list, order);
  }

  std::optional<ResourceEntity> GetById(std::uint64_t id, const std::vector<std::string>& cols) override {
    ResourceEntity r;
    if (base::model::GetById(r, id, cols)) return std::nullopt;
    return r;
  }

  void GetByIdIn(const std::vector<std::uint64_t>& ids, std::vector<ResourceEntity>& list,
                 const std::vector<std::string>& order) override {
    base::model::GetByIdIn(ResourceEntity{}, list, ids, order);
  }

  void Delete(std::uint64_t id) override {
    base::biz::ErrIsNil(base::model::DeleteById(ResourceEntity{}, id), "删除失败");
  }

  base::model::Err GetByCondition(ResourceEntity& condition, const std::vector<std::string>& cols) override {
    return base::model::GetBy(condition, cols);
  }

  void GetAccountResources(std::uint64_t accountId, std::vector<apis::vo::AccountResourceVO>& list) override {
    base::biz::ErrIsNilAppendErr(base::model::GetListBySql2Model(kAccountResourcesSql, list, accountId),
                                 "查询账号资源失败: %s");
  }
  void GetAccountResources(std::uint64_t accountId, std::vector<apis::vo::ResourceManageVO>& list) override {
    base::biz::ErrIsNilAppendErr(base::model::GetListBySql2Model(kAccountResourcesSql, list, accountId),
                                 "查询账号资源失败: %s");
  }
};

}  // namespace

domain::repository::Resource& ResourceDao() {
  static resourceRepo repo;
  return repo;
}

}  // namespace server::sys::infrastructure::persistence
