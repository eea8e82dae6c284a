#include "server/sys/resource_handlers.hpp"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "base/model/result.hpp"
#include "base/utils/copy.hpp"
#include "base/webx/webx.hpp"
#include "server/sys/account_handlers.hpp"
#include "server/sys/resource_form.hpp"
#include "server/sys/resource_vo.hpp"
#include "server/sys/resource.hpp"
#include "server/sys/identifier.hpp"

namespace server::sys::apis {

namespace {

boost::json::value SortedKeys(const boost::json::value& v) {
  if (v.is_object()) {
    std::vector<std::pair<std::string_view, const boost::json::value*>> members;
    for (const auto& kv : v.get_object()) members.emplace_back(kv.key(), &kv.value());
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    boost::json::object out;
    for (const auto& [k, val] : members) out[k] = SortedKeys(*val);
    return out;
  }
  if (v.is_array()) {
    boost::json::array out;
    for (const auto& e : v.get_array()) out.push_back(SortedKeys(e));
    return out;
  }
  return v;
}

}  // namespace

std::string MetaText(const boost::json::value& meta) { return base::model::JsonText(SortedKeys(meta)); }

void Resource::GetAllResourceTree(base::ctx::ReqCtx& rc) {
  vo::ResourceManageVOList list;
  resourceApp_.GetResourceList(domain::entity::Resource{}, list, {"weight asc"});
  rc.ResData = vo::ToTrees(list, 0);
}

void Resource::GetById(base::ctx::ReqCtx& rc) {
  rc.ResData = resourceApp_.GetById(static_cast<std::uint64_t>(base::webx::PathParamInt(*rc.WebCtx, "id")));
}

void Resource::SaveResource(base::ctx::ReqCtx& rc) {
  form::ResourceForm form;
  base::webx::BindJsonAndValid(*rc.WebCtx, form);
  // An edit never changes the code (it is fixed at creation), so only a new resource's is checked.
  if (form.Id == 0) domain::CheckIdentifier<form::ResourceForm>(form.Code, "Code");
  rc.ReqParam = form;

  domain::entity::Resource resource;
  if (auto err = base::utils::Copy(resource, form)) throw std::runtime_error(err.Error());
  resource.Meta = form.Meta ? MetaText(*form.Meta) : "null";
  resource.SetBaseInfo(rc.LoginAccount);
  resourceApp_.Save(resource);
}

void Resource::ChangeStatus(base::ctx::ReqCtx& rc) {
  domain::entity::Resource resource;
  resource.Id = static_cast<std::uint64_t>(base::webx::PathParamInt(*rc.WebCtx, "id"));
  resource.Status = PathParamStatus(rc);
  resourceApp_.Save(resource);
}

void Resource::DelResource(base::ctx::ReqCtx& rc) {
  resourceApp_.Delete(static_cast<std::uint64_t>(base::webx::PathParamInt(*rc.WebCtx, "id")));
}

}  // namespace server::sys::apis
