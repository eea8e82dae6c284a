#pragma once
// Handlers of the resource tree (group sys/resources).
#include <string>

#include <boost/json/value.hpp>

#include "base/ctx/req_ctx.hpp"
#include "server/sys/resource_service.hpp"

namespace server::sys {

class ResourceHandlers {
 public:
  // The service must outlive the handlers.
  explicit ResourceHandlers(ResourceService& resources) : resources_(resources) {}

  // Every resource as a tree, siblings by weight.
  void GetAllResourceTree(base::ctx::ReqCtx& rc);
  // The whole resource, or null.
  void GetById(base::ctx::ReqCtx& rc);
  void SaveResource(base::ctx::ReqCtx& rc);
  void ChangeStatus(base::ctx::ReqCtx& rc);
  void DelResource(base::ctx::ReqCtx& rc);

 private:
  ResourceService& resources_;
};

// The stored form of a resource's front-end data: compact JSON with the keys of every object in
// sorted order, so equal data always gives equal text.
std::string MetaText(const boost::json::value& meta);

}  // namespace server::sys
