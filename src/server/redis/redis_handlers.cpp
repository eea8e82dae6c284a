#include "server/redis/redis_handlers.hpp"

#include <boost/json.hpp>

#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/biz/assert.hpp"
#include "base/utils/copy.hpp"
#include "base/webx/webx.hpp"
#include "server/redis/redis_form.hpp"
#include "server/common/save_form.hpp"
#include "server/redis/redis_vo.hpp"
#include "server/project/project_scope_of.hpp"
#include "server/redis/valid_json.hpp"

namespace server::devops::apis {

namespace rds = infrastructure::redis;

const std::string_view kSampleProductSchema = R"({
  "$schema": "http://json-schema.org/draft-04/schema#",
  "title": "Product",
  "description": "A product from Acme's catalog",
  "type": "object",
  "properties": {
    "id": {
      "description": "The unique identifier for a product",
      "type": "integer"
    },
    "name": {
      "description": "Name of the product",
      "type": "string"
    },
    "price": {
      "type": "number",
      "minimum": 0,
      "exclusiveMinimum": true
    }
  },
  "required": ["id", "name", "price"]
})";

namespace {

// The record id of the path; anything but a positive number names no record (id 0).
std::uint64_t RedisId(base::ctx::ReqCtx& rc) {
  auto v = base::webx::PathParamInt(*rc.WebCtx, "id");
  return v > 0 ? static_cast<std::uint64_t>(v) : 0;
}

// The whole text as a number of type N, or nothing.
template <class N>
std::optional<N> WholeNumber(std::string_view text) {
  N v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Missing or empty: "key不能为空", before any client is obtained.
std::string CheckKey(base::ctx::ReqCtx& rc) {
  std::string key = rc.WebCtx->Req().Query("key").value_or("");
  base::biz::NotEmpty(key, "key不能为空");
  return key;
}

// A JSON value as the text SET stores: texts unchanged (their UTF-8 bytes), numbers in their
// shortest plain decimal form, true/false as 1/0, null as "". Objects and arrays have no text.
std::optional<std::string> ValueText(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return std::string(v.get_string());
    case boost::json::kind::int64:
      return std::to_string(v.get_int64());
    case boost::json::kind::uint64:
      return std::to_string(v.get_uint64());
    case boost::json::kind::double_: {
      // Shortest text that reads back as the same number, never with an exponent (1e21 is 22
      // digits, 1e-7 is 0.0000001).
      char buf[400];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get_double(), std::chars_format::fixed);
      if (ec != std::errc()) return std::nullopt;
      return std::string(buf, end);
    }
    case boost::json::kind::bool_:
      return v.get_bool() ? "1" : "0";
    case boost::json::kind::null:
      return std::string();
    default:
      return std::nullopt;
  }
}

// Binds the string write's body: the key's rules, and `value` present (null included, which
// stores the empty text).
form::KeyValue BindKeyValue(base::ctx::ReqCtx& rc) {
  namespace detail = base::webx::detail;
  boost::json::value body = detail::ParseBody(rc.WebCtx->Req().Body());
  form::KeyValue kv;
  if (auto err = base::model::FromJson(body, kv)) detail::RaiseBinding(err.Error());
  std::string msg = base::webx::Validate(kv);
  bool hasValue = false;
  if (const auto* o = body.if_object())
    for (const auto& member : *o)
      if (base::model::detail::EqualsIgnoreCase(member.key(), "value")) hasValue = true;
  if (!hasValue) {
    if (!msg.empty()) msg += '\n';
    msg += detail::ValidationLine("KeyValue.Value", "Value", "required");
  }
  if (!msg.empty()) detail::RaiseBinding(std::move(msg));
  return kv;
}

}  // namespace

// ------------------------------------------------------------------------------- registry

void Redis::RedisList(base::ctx::ReqCtx& rc) {
  domain::entity::Redis condition;
  condition.EnvId = static_cast<std::uint64_t>(base::webx::QueryInt(*rc.WebCtx, "envId", 0));
  condition.ProjectId = static_cast<std::uint64_t>(base::webx::QueryInt(*rc.WebCtx, "projectId", 0));
  base::webx::BindQuery(*rc.WebCtx, condition);
  // Filtering by password would let anyone test guesses against rows stored in the clear.
  condition.Password.clear();
  auto page = base::webx::GetPageParam(*rc.WebCtx);
  std::vector<domain::entity::Redis> rows;
  auto result = RedisApp.GetPageList(application::ScopeOf(Permissions, rc), condition, page, rows);
  base::model::PageResult<vo::Redis> out;
  out.Total = result.Total;
  out.List.reserve(result.List.size());
  for (const auto& r : result.List) {
    vo::Redis row;
    base::biz::ErrIsNil(base::utils::Copy(row, r), "查询失败");
    out.List.push_back(std::move(row));
  }
  rc.ResData = out.ToJson();
}

void Redis::Save(base::ctx::ReqCtx& rc) {
  form::Redis f;
  form::BindSaveForm(*rc.WebCtx, f);
  form::Redis logged = f;
  logged.Password.clear();
  boost::json::value json = base::model::ToJson(logged);
  // keepPassword only when asked for, so other saves log as they did (it is the last member:
  // erasing it moves nothing).
  if (!f.KeepPassword) json.as_object().erase("keepPassword");
  rc.ReqParam.Set(std::move(json), false);

  domain::entity::Redis redis;
  base::biz::ErrIsNil(base::utils::Copy(redis, f), "保存redis信息失败");
  redis.SetBaseInfo(rc.LoginAccount);
  RedisApp.CheckSave(redis, application::ScopeOf(Permissions, rc));
  RedisApp.Save(redis, f.KeepPassword);
}

void Redis::DeleteRedis(base::ctx::ReqCtx& rc) {
  const std::uint64_t id = RedisId(rc);
  rc.ReqParam = id;
  // A record out of the account's scope is deleted as a missing one is: nothing changes.
  if (!RedisApp.Visible(id, application::ScopeOf(Permissions, rc))) return;
  RedisApp.Delete(id);
}

// ------------------------------------------------------------------------------------ keys

void Redis::RedisInfo(base::ctx::ReqCtx& rc) {
  auto inst = RedisApp.GetRedisInstance(RedisId(rc), application::ScopeOf(Permissions, rc));
  std::string info;
  try {
    info = inst->Cli().Info();
  } catch (const rds::Error&) {
    // Not reported: the answer is then empty.
  }
  rc.ResData = application::ParseInfo(info);
}

void Redis::Scan(base::ctx::ReqCtx& rc) {
  const std::uint64_t id = RedisId(rc);
  auto cursor = WholeNumber<std::uint64_t>(rc.WebCtx->Req().Param("cursor"));
  base::biz::IsTrue(cursor.has_value(), "cursor必须是无符号整数");
  auto count = WholeNumber<std::int64_t>(rc.WebCtx->Req().Param("count"));
  base::biz::IsTrue(count.has_value(), "count必须是整数");
  const std::string match = rc.WebCtx->Req().Query("match").value_or("");

  auto inst = RedisApp.GetRedisInstance(id, application::ScopeOf(Permissions, rc));
  application::ScanPage page = inst->Scan(*cursor, match, *count);

  vo::Keys out;
  out.Cursor = page.Cursor;
  if (!page.Keys.empty()) {
    std::vector<application::KeyInfo> infos = inst->KeyInfos(page.Keys);
    out.List.reserve(infos.size());
    for (auto& k : infos) out.List.push_back({std::move(k.Key), k.Ttl, std::move(k.Type)});
  }
  try {
    out.DbSize = inst->Cli().DbSize();
  } catch (const rds::Error&) {
    out.DbSize = 0;  // not reported
  }
  rc.ResData = out;
}

void Redis::DeleteKey(base::ctx::ReqCtx& rc) {
  const std::string key = CheckKey(rc);
  rc.ReqParam = key;
  auto inst = RedisApp.GetRedisInstance(RedisId(rc), application::ScopeOf(Permissions, rc));
  try {
    inst->Cli().Del(key);
  } catch (const rds::Error& e) {
    // A failed delete must not answer success: the key would silently stay.
    base::biz::ErrIsNilAppendErr(e, "删除key失败: %s");
  }
}

void Redis::GetStringValue(base::ctx::ReqCtx& rc) {
  const std::string key = CheckKey(rc);
  auto inst = RedisApp.GetRedisInstance(RedisId(rc), application::ScopeOf(Permissions, rc));
  std::string value;
  try {
    value = inst->Cli().Get(key);
  } catch (const rds::Error& e) {
    base::biz::ErrIsNilAppendErr(e, "获取字符串值失败: %s");
  }
  rc.ResData.Set(boost::json::string(value), value.empty());
}

void Redis::SetStringValue(base::ctx::ReqCtx& rc) {
  form::KeyValue kv = BindKeyValue(rc);
  auto inst = RedisApp.GetRedisInstance(RedisId(rc), application::ScopeOf(Permissions, rc));
  std::string status;
  try {
    std::optional<std::string> text = ValueText(kv.Value);
    if (!text) throw rds::Error(std::string("a JSON ") + (kv.Value.is_object() ? "object" : "array") +
                                " cannot be stored as a string value");
    status = inst->Cli().Set(kv.Key, *text, kv.Timed);
  } catch (const rds::Error& e) {
    base::biz::ErrIsNilAppendErr(e, "保存字符串值失败: %s");
  }
  rc.ResData = status;
}

void Redis::GetHashValue(base::ctx::ReqCtx& rc) {
  const std::string key = CheckKey(rc);
  auto inst = RedisApp.GetRedisInstance(RedisId(rc), application::ScopeOf(Permissions, rc));
  std::vector<std::pair<std::string, std::string>> fields;
  try {
    fields = inst->Cli().HGetAll(key);
  } catch (const rds::Error& e) {
    base::biz::ErrIsNilAppendErr(e, "获取hash值失败: %s");
  }
  boost::json::object out;
  out.reserve(fields.size());
  for (auto& [field, value] : fields) out[field] = std::move(value);
  rc.ResData.Set(std::move(out), false);
}

void Redis::GetSetValue(base::ctx::ReqCtx& rc) {
  const std::string key = CheckKey(rc);
  auto inst = RedisApp.GetRedisInstance(RedisId(rc), application::ScopeOf(Permissions, rc));
  std::vector<std::string> members;
  try {
    members = inst->Cli().SMembers(key);
  } catch (const rds::Error& e) {
    base::biz::ErrIsNilAppendErr(e, "获取set值失败: %s");
  }
  rc.ResData = members;
}

void Redis::Test(base::ctx::ReqCtx& rc) {
  if (auto failure = infrastructure::jsonschema::ValidJsonString(kSampleProductSchema, rc.WebCtx->Req().Body()))
    throw base::biz::NewBizErr(std::move(*failure));
}

}  // namespace server::devops::apis
