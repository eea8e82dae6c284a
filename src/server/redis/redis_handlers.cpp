/*
 * Turns requests on the Redis routes into service calls and the results into JSON answers. Input
 * comes from the path, the query or the body; malformed keys, numbers and bodies are refused here,
 * before the service is called. The service calls also carry the caller's project scope, and what
 * they return goes into rc.ResData.
 */
#include "server/redis/redis_handlers.hpp"

#include <boost/json.hpp>

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/biz/errors.hpp"
#include "base/webx/webx.hpp"
#include "server/common/save_form.hpp"
#include "server/project/project_scope_of.hpp"
#include "server/redis/redis_answers.hpp"
#include "server/redis/redis_form.hpp"

namespace server::redis {

namespace {

// The record id of the path; anything but a positive number names no record (id 0).
std::uint64_t RedisId(base::ctx::ReqCtx& rc) {
  auto v = base::webx::PathParamInt(*rc.WebCtx, "id");
  // The sign is checked before the cast, since -3 would otherwise wrap to a huge id instead of 0.
  return v > 0 ? static_cast<std::uint64_t>(v) : 0;
}

// The whole text as a number of type N, or nothing.
template <class N>
std::optional<N> WholeNumber(std::string_view text) {
  N v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use: "12x" gives 12 with end before the x,
  // so it is refused. A number too large for N sets ec, as does "-1" for an unsigned N.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Missing or empty: "key不能为空", before any client is obtained.
std::string BindKey(base::ctx::ReqCtx& rc) {
  std::string key = rc.WebCtx->Req().Query("key").value_or("");
  if (key.empty()) throw base::biz::ClientError("key不能为空");
  return key;
}

// Binds the string write's body: the key's rules, and `value` present (null included, which
// stores the empty text).
KeyValue BindKeyValue(base::ctx::ReqCtx& rc) {
  namespace detail = base::webx::detail;
  boost::json::value body = detail::ParseBody(rc.WebCtx->Req().Body());
  KeyValue kv;
  if (auto err = base::model::FromJson(body, kv)) detail::RaiseBinding(err.Error());
  std::string msg = base::webx::Validate(kv);
  // Value starts as JSON null, so after binding an absent value and an explicit null look the
  // same. Only the body's own member names, compared without regard to case, tell them apart.
  bool hasValue = false;
  if (const auto* o = body.if_object())
    for (const auto& member : *o)
      if (base::model::detail::EqualsIgnoreCase(member.key(), "value")) hasValue = true;
  if (!hasValue) {
    // An empty key and a missing value are reported together, one line each.
    if (!msg.empty()) msg += '\n';
    msg += detail::ValidationLine("KeyValue.Value", "Value", "required");
  }
  if (!msg.empty()) detail::RaiseBinding(std::move(msg));
  return kv;
}

// KeepPassword has no place in the record, so Save passes it to the service separately.
RedisRecord RecordOf(const Redis& form) {
  RedisRecord r;
  r.Id = form.Id;
  r.Host = form.Host;
  r.Password = form.Password;
  r.Db = form.Db;
  r.ProjectId = form.ProjectId;
  r.EnvId = form.EnvId;
  r.Project = form.Project;
  r.Env = form.Env;
  return r;
}

RedisRow RowOf(const RedisRecord& r) {
  return {.Id = r.Id,
          .Host = r.Host,
          .Db = r.Db,
          .ProjectId = r.ProjectId,
          .Project = r.Project,
          .Env = r.Env,
          .EnvId = r.EnvId,
          .CreateTime = r.CreateTime,
          .Creator = r.Creator,
          .CreatorId = r.CreatorId};
}

}  // namespace

// Worked out anew for each request; Test is the one handler that does without it.
ProjectScope RedisHandlers::Scope(const base::ctx::ReqCtx& rc) {
  return ::server::project::ScopeOf(permissions_, rc);
}

// ------------------------------------------------------------------------------- registry

void RedisHandlers::List(base::ctx::ReqCtx& rc) {
  RedisRecord condition;
  // An absent parameter gives 0. BindQuery runs afterwards, so whatever it sets replaces these
  // two.
  condition.EnvId = static_cast<std::uint64_t>(base::webx::QueryInt(*rc.WebCtx, "envId", 0));
  condition.ProjectId = static_cast<std::uint64_t>(base::webx::QueryInt(*rc.WebCtx, "projectId", 0));
  base::webx::BindQuery(*rc.WebCtx, condition);
  auto page = base::webx::GetPageParam(*rc.WebCtx);
  auto result = service_.List(Scope(rc), std::move(condition), page);
  base::model::PageResult<RedisRow> out;
  out.Total = result.Total;
  out.List.reserve(result.List.size());
  for (const auto& r : result.List) out.List.push_back(RowOf(r));
  rc.ResData = out.ToJson();
}

void RedisHandlers::Save(base::ctx::ReqCtx& rc) {
  Redis form;
  ::server::common::BindSaveForm(*rc.WebCtx, form);
  ::server::common::LogSave(rc, form);

  RedisRecord redis = RecordOf(form);
  // The account comes from the request's login, not from the form, and must be set before the
  // record reaches the service.
  redis.SetBaseInfo(rc.LoginAccount);
  service_.Save(redis, form.KeepPassword, Scope(rc));
}

void RedisHandlers::Delete(base::ctx::ReqCtx& rc) {
  const std::uint64_t id = RedisId(rc);
  // Set before the call, so the id is on the request even if Delete throws.
  rc.ReqParam = id;
  service_.Delete(id, Scope(rc));
}

// ------------------------------------------------------------------------------------ keys

void RedisHandlers::Info(base::ctx::ReqCtx& rc) { rc.ResData = service_.Info(RedisId(rc), Scope(rc)); }

void RedisHandlers::Scan(base::ctx::ReqCtx& rc) {
  const std::uint64_t id = RedisId(rc);
  auto cursor = WholeNumber<std::uint64_t>(rc.WebCtx->Req().Param("cursor"));
  if (!cursor) throw base::biz::ClientError("cursor必须是无符号整数");
  // Signed, unlike the cursor: "-5" passes here, and RedisInstance::Scan leaves COUNT out for
  // anything not above 0. With both parameters bad, the cursor's message is the one raised.
  auto count = WholeNumber<std::int64_t>(rc.WebCtx->Req().Param("count"));
  if (!count) throw base::biz::ClientError("count必须是整数");
  const std::string match = rc.WebCtx->Req().Query("match").value_or("");
  rc.ResData = service_.Scan(id, Scope(rc), *cursor, match, *count);
}

void RedisHandlers::DeleteKey(base::ctx::ReqCtx& rc) {
  const std::string key = BindKey(rc);
  rc.ReqParam = key;
  service_.DeleteKey(RedisId(rc), Scope(rc), key);
}

void RedisHandlers::GetStringValue(base::ctx::ReqCtx& rc) {
  const std::string key = BindKey(rc);
  std::string value = service_.StringValue(RedisId(rc), Scope(rc), key);
  // Taken in a statement of its own, because inside the Set call the move could be evaluated
  // before empty().
  const bool empty = value.empty();
  rc.ResData.Set(boost::json::string(std::move(value)), empty);
}

void RedisHandlers::SetStringValue(base::ctx::ReqCtx& rc) {
  KeyValue kv = BindKeyValue(rc);
  rc.ResData = service_.SetStringValue(RedisId(rc), Scope(rc), kv.Key, kv.Value, kv.Timed);
}

void RedisHandlers::GetHashValue(base::ctx::ReqCtx& rc) {
  const std::string key = BindKey(rc);
  auto fields = service_.HashValue(RedisId(rc), Scope(rc), key);
  boost::json::object out;
  out.reserve(fields.size());
  // Values are moved out of the local result; a field name met twice would keep its last value.
  for (auto& [field, value] : fields) out[field] = std::move(value);
  rc.ResData.Set(std::move(out), false);
}

void RedisHandlers::GetSetValue(base::ctx::ReqCtx& rc) {
  const std::string key = BindKey(rc);
  rc.ResData = service_.SetMembers(RedisId(rc), Scope(rc), key);
}

// Works on the raw body alone, with neither the service nor a record id.
void RedisHandlers::Test(base::ctx::ReqCtx& rc) { CheckSampleProduct(rc.WebCtx->Req().Body()); }

}  // namespace server::redis
