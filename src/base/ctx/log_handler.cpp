#include "base/ctx/log_handler.hpp"

#include <fmt/format.h>

#include "base/ctx/throw_trace.hpp"
#include "base/global/global.hpp"
#include "base/model/result.hpp"
#include "base/webx/webx.hpp"

namespace base::ctx {

namespace {

// Trees built by hand (ReqCtx::AnyValue::Set) carry no field descriptions: a member named
// exactly "password" is left out of them. Records declare their secret fields instead, which
// never reach their JSON text.
bool IsPasswordKey(std::string_view k) { return k == "password"; }

bool HasPassword(const boost::json::value& v) {
  if (v.is_object()) {
    for (const auto& kv : v.get_object())
      if (IsPasswordKey(kv.key()) || HasPassword(kv.value())) return true;
  } else if (v.is_array()) {
    for (const auto& e : v.get_array())
      if (HasPassword(e)) return true;
  }
  return false;
}

void StripPassword(boost::json::value& v) {
  if (v.is_object()) {
    auto& o = v.get_object();
    for (auto it = o.begin(); it != o.end();) {
      if (IsPasswordKey(it->key())) {
        it = o.stable_erase(it);  // erase would move the last member into the gap
      } else {
        StripPassword(it->value());
        ++it;
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v.get_array()) StripPassword(e);
  }
}

// A value assigned from a record or list is logged as the JSON text it was written as, which
// holds no secret field; a tree through LoggedJsonText.
std::string LoggedText(const AnyValue& v) {
  if (const std::string* text = v.JsonText()) return *text;
  return LoggedJsonText(v.Json());
}

}  // namespace

std::string LoggedJsonText(const boost::json::value& v) {
  try {
    if (!HasPassword(v)) return model::JsonText(v);
    boost::json::value copy = v;
    StripPassword(copy);
    return model::JsonText(copy);
  } catch (const std::exception&) {
    return {};  // a value that cannot be written leaves its part empty
  }
}

std::exception_ptr LogHandler(ReqCtx& rc) {
  if (!rc.LogInfo) return nullptr;
  try {
    std::vector<logger::Field> fields;
    fields.reserve(3);
    if (rc.LoginAccount) {
      fields.push_back({"uid", std::to_string(rc.LoginAccount->Id)});
      fields.push_back({"uname", rc.LoginAccount->Username});
    }
    if (rc.WebCtx) {
      auto& req = rc.WebCtx->Req();
      fields.push_back({std::string(req.Method()), std::string(req.Path())});
    }

    std::string msg = rc.LogInfo->Description;
    if (!rc.Err) {
      msg += fmt::format(" ->{}ms", rc.Timed());
      if (!rc.ReqParam.Blank()) msg += "\n--> " + LoggedText(rc.ReqParam);
      if (rc.LogInfo->LogResp && !rc.ResData.Blank()) msg += "\n<-- " + LoggedText(rc.ResData);
      global::Log().WithFields(std::move(fields)).Info(msg);
      return nullptr;
    }

    if (!rc.ReqParam.Blank()) msg += "\n--> " + LoggedText(rc.ReqParam);
    const webx::Failure failure = webx::DescribeFailure(rc.Err);
    switch (failure.kind) {
      case webx::Failure::Kind::Biz:
        msg += fmt::format("\n<-e errCode: {}, errMsg: {}", failure.code, failure.message);
        break;
      case webx::Failure::Kind::Server:
        msg += fmt::format("\n<-e errMsg: {}", failure.cause);
        msg += '\n';
        msg += rc.ErrTrace() ? rc.ErrTrace()->ToString() : std::string("  (stack trace not available)");
        break;
      case webx::Failure::Kind::Other:
        break;
    }
    global::Log().WithFields(std::move(fields)).Error(msg);
  } catch (const std::exception&) {
    // The answer is already written; a failure while logging must not change it.
  }
  return nullptr;
}

}  // namespace base::ctx
