/*
 * Translates requests on the resource tree into ResourceService calls and puts what the reads find
 * in rc.ResData. Both writes that save go through ResourceService::Save, which creates or updates
 * depending on the id. Front-end data is rewritten with sorted keys before it is stored, so the
 * order in which a client sends members leaves no trace.
 */
#include "server/sys/resource_handlers.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "base/model/result.hpp"
#include "base/webx/webx.hpp"
#include "server/sys/account_handlers.hpp"
#include "server/sys/resource_form.hpp"
#include "server/sys/resource_vo.hpp"
#include "server/sys/resource.hpp"
#include "server/sys/identifier.hpp"

namespace server::sys {

namespace {

// Rebuilds the value recursively, so nested objects are sorted too: {"b":1,"a":{"d":2,"c":3}}
// becomes {"a":{"c":3,"d":2},"b":1}. Array elements keep their order, since position carries
// meaning there.
boost::json::value SortedKeys(const boost::json::value& v) {
  if (v.is_object()) {
    // Holds views and pointers into `v`, which stays alive and unmodified until the copy is built.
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

std::uint64_t PathId(base::ctx::ReqCtx& rc) {
  return static_cast<std::uint64_t>(base::webx::PathParamInt(*rc.WebCtx, "id"));
}

}  // namespace

std::string MetaText(const boost::json::value& meta) { return base::model::JsonText(SortedKeys(meta)); }

void ResourceHandlers::GetAllResourceTree(base::ctx::ReqCtx& rc) {
  ResourceManageVOList list;
  resources_.All(list);
  // Parent id 0 marks the top level; without any such row the result is null, not an empty list.
  rc.ResData = ToTrees(list, 0);
}

void ResourceHandlers::GetById(base::ctx::ReqCtx& rc) { rc.ResData = resources_.ById(PathId(rc)); }

void ResourceHandlers::SaveResource(base::ctx::ReqCtx& rc) {
  ResourceForm form;
  base::webx::BindJsonAndValid(*rc.WebCtx, form);
  // An edit never changes the code (it is fixed at creation), so only a new resource's is checked.
  if (form.Id == 0) CheckIdentifier<ResourceForm>(form.Code, "Code");
  rc.ReqParam = form;

  Resource resource;
  resource.Id = form.Id;
  resource.Pid = form.Pid;
  resource.Code = form.Code;
  resource.Name = form.Name;
  resource.Type = form.Type;
  resource.Weight = form.Weight;
  // Absent data is stored as the JSON text null rather than as an empty string, which is not valid
  // JSON.
  resource.Meta = form.Meta ? MetaText(*form.Meta) : "null";
  resource.SetBaseInfo(rc.LoginAccount);
  resources_.Save(resource);
}

void ResourceHandlers::ChangeStatus(base::ctx::ReqCtx& rc) {
  Resource resource;
  resource.Id = PathId(rc);
  // Code stays empty here, so for an existing id Save skips its comparison with the stored code
  // and leaves the other fields unwritten.
  resource.Status = PathParamStatus(rc);
  resources_.Save(resource);
}

void ResourceHandlers::DelResource(base::ctx::ReqCtx& rc) { resources_.Delete(PathId(rc)); }

}  // namespace server::sys
