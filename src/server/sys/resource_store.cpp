#include "server/sys/resource_store.hpp"

#include "base/biz/assert.hpp"
#include "base/model/repository.hpp"

namespace server::sys::infrastructure::persistence {

namespace {

using ResourceEntity = domain::entity::Resource;

class resourceRepo final : public domain::repository::Resource {
 public:
  explicit resourceRepo(base::mysql::Pool& db) : db_(db) {}
  void GetResourceList(const ResourceEntity& condition, std::vector<ResourceEntity>& list,
                       const std::vector<std::string>& order) override {
    base::model::ListByOrder(db_, condition, list, order);
  }
  void GetResourceList(const ResourceEntity& condition, std::vector<domain::entity::ResourceRow>& list,
                       const std::vector<std::string>& order) override {
    base::model::ListByOrder(db_, condition, list, order);
  }

  std::optional<ResourceEntity> GetById(std::uint64_t id, const std::vector<std::string>& cols) override {
    ResourceEntity r;
    if (base::model::GetById(db_, r, id, cols)) return std::nullopt;
    return r;
  }

  void GetByIdIn(const std::vector<std::uint64_t>& ids, std::vector<ResourceEntity>& list,
                 const std::vector<std::string>& order) override {
    base::model::GetByIdIn(db_, ResourceEntity{}, list, ids, order);
  }

  void Delete(std::uint64_t id) override {
    base::biz::ErrIsNil(base::model::DeleteById(db_, ResourceEntity{}, id), "删除失败");
  }

  base::model::Err GetByCondition(ResourceEntity& condition, const std::vector<std::string>& cols) override {
    return base::model::GetBy(db_, condition, cols);
  }

  void GetAccountResources(std::uint64_t accountId, std::vector<domain::entity::AccountResourceRow>& list) override {
    base::biz::ErrIsNilAppendErr(base::model::GetListBySql2Model(db_, kAccountResourcesSql, list, accountId),
                                 "查询账号资源失败: %s");
  }
  void GetAccountResources(std::uint64_t accountId, std::vector<domain::entity::ResourceRow>& list) override {
    base::biz::ErrIsNilAppendErr(base::model::GetListBySql2Model(db_, kAccountResourcesSql, list, accountId),
                                 "查询账号资源失败: %s");
  }
 private:
  base::mysql::Pool& db_;
};

}  // namespace

std::unique_ptr<domain::repository::Resource> NewResourceRepo(base::mysql::Pool& db) { return std::make_unique<resourceRepo>(db); }

}  // namespace server::sys::infrastructure::persistence
