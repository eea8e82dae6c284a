#pragma once
// The per-request context every API handler receives, and Handle, the one place that turns a
// raised failure into an answer.
//
//   rc.ReqParam = form.Username;   // what the operation log shows as the parameters
//   rc.ResData = page;             // written as `data` of the envelope
//
// ReqParam and ResData hold the value as JSON (boost::json::value) together with whether the
// value was blank (utils::IsBlank) before conversion: a record whose members are all zero is
// blank although its JSON is an object. Assign any value that converts to JSON (numbers, texts,
// records with field descriptions, vectors, optionals, boost::json::value). Unassigned ResData
// is null, which the envelope writes as `data: null`.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "base/ctx/to_json.hpp"
#include "base/http/http.hpp"
#include "base/model/login_account.hpp"
#include "base/utils/is_blank.hpp"

namespace base::ctx {

struct LogInfo {
  bool LogResp = false;     // also write the result into the operation log
  std::string Description;  // the operation's name in the log, e.g. "用户登录"
};

struct Permission {
  bool NeedToken = true;
  std::string Code;  // permission code the account must hold; empty for none
  // Also open to a token whose account has still to change the password it was given (changing
  // it, signing out); every other route refuses such a token.
  bool BeforePasswordChange = false;
};

// A LogInfo with that description; LogResp false unless asked for. Created once per route.
std::shared_ptr<const LogInfo> NewLogInfo(std::string description, bool logResp = false);
// A Permission that needs a token and the given code. Created once per route.
std::shared_ptr<const Permission> NewPermission(std::string code);

// A value handed over by the handler, kept as JSON plus its blankness.
class AnyValue {
 public:
  AnyValue() = default;
  AnyValue(const AnyValue&) = default;
  AnyValue(AnyValue&&) noexcept = default;
  AnyValue& operator=(const AnyValue&) = default;
  AnyValue& operator=(AnyValue&&) noexcept = default;

  // Conversion failures propagate (and end the request as a server error).
  // Records and lists of them are written straight to JSON text (the answer needs nothing else);
  // the tree is built from that text only when asked for (the operation log).
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, AnyValue>)
  AnyValue& operator=(const T& v) {
    if constexpr (model::Record<T> || model::detail::IsVector<T>::value ||
                  requires(std::string& s) { v.AppendJson(s); }) {
      text_.clear();
      model::AppendJson(text_, v);
      json_ = nullptr;
      hasText_ = true;
      parsed_ = false;
    } else {
      json_ = ToJsonValue(v);
      hasText_ = false;
    }
    blank_ = utils::IsBlank(v);
    return *this;
  }
  // Sets JSON already built; blank tells whether it stands for a blank value.
  void Set(boost::json::value json, bool blank) {
    json_ = std::move(json);
    hasText_ = false;
    blank_ = blank;
  }
  // Sets JSON already written as text (JsonText of the value it stands for).
  void SetText(std::string json, bool blank) {
    text_ = std::move(json);
    json_ = nullptr;
    hasText_ = true;
    parsed_ = false;
    blank_ = blank;
  }
  void Reset() {
    json_ = nullptr;
    hasText_ = false;
    blank_ = true;
  }

  const boost::json::value& Json() const {
    if (hasText_ && !parsed_) {
      json_ = ParseJson(text_);
      parsed_ = true;
    }
    return json_;
  }
  boost::json::value& Json() {
    std::as_const(*this).Json();
    hasText_ = false;  // the caller may change the tree: the text no longer stands for it
    return json_;
  }
  // The value's JSON text when it was written as text, else null.
  const std::string* JsonText() const { return hasText_ ? &text_ : nullptr; }
  bool Blank() const { return blank_; }

 private:
  static boost::json::value ParseJson(const std::string& text);

  mutable boost::json::value json_;
  std::string text_;
  bool hasText_ = false;
  mutable bool parsed_ = false;
  bool blank_ = true;
};

class ReqCtx;
// A feature handler.
using HandlerFunc = std::function<void(ReqCtx&)>;
// An interceptor: returns the failure that stops the request, or nullptr to go on.
using HandlerInterceptorFunc = std::function<std::exception_ptr(ReqCtx&)>;

// Where a non-business failure was raised, captured at throw time (see throw_trace.hpp).
struct StackTrace;

class ReqCtx {
 public:
  explicit ReqCtx(http::Context* web) : WebCtx(web) {}

  http::Context* WebCtx = nullptr;
  // What the permission check demands; null means a token is required and no code checked.
  std::shared_ptr<const ctx::Permission> RequiredPermission;
  // The signed-in account; set by the permission check, absent on routes open without a token.
  std::optional<model::LoginAccount> LoginAccount;
  // Operation-log settings; null means the request is not written to the operation log.
  std::shared_ptr<const ctx::LogInfo> LogInfo;
  AnyValue ReqParam;
  AnyValue ResData;
  // The failure raised while handling the request, if any.
  std::exception_ptr Err;

  ReqCtx& WithLog(std::shared_ptr<const ctx::LogInfo> logInfo) {
    LogInfo = std::move(logInfo);
    return *this;
  }
  ReqCtx& WithRequiredPermission(std::shared_ptr<const ctx::Permission> permission) {
    RequiredPermission = std::move(permission);
    return *this;
  }
  // Attaches a Permission with that NeedToken and no code. WithNeedToken(false) opens the route
  // to callers without a token.
  ReqCtx& WithNeedToken(bool needToken);

  // Runs the handler: before-interceptors, the handler (timed), the success answer; any failure
  // becomes the error answer and is kept in Err; the after-interceptors run in every case.
  void Handle(const HandlerFunc& handler);

  // Sends the bytes as a file download instead of the envelope.
  void Download(std::string data, std::string_view filename);

  // Milliseconds the handler took (truncated).
  std::int64_t Timed() const { return timed_; }
  // The handler wrote its own answer; Handle writes no envelope.
  bool NoRes() const { return noRes_; }
  void SetNoRes(bool v = true) { noRes_ = v; }
  // Stack at the raise of Err when Err is not a business error and was raised on this thread.
  const std::shared_ptr<const StackTrace>& ErrTrace() const { return errTrace_; }

 private:
  std::int64_t timed_ = 0;
  bool noRes_ = false;
  std::shared_ptr<const StackTrace> errTrace_;
};

// A context with nothing attached but the HTTP layer's context: the route needs a token, checks
// no permission code and is not logged.
inline ReqCtx NewReqCtxWithWeb(http::Context& c) { return ReqCtx(&c); }

// Interceptor lists, filled during start-up only and read without locks afterwards.
void UseBeforeHandlerInterceptor(HandlerInterceptorFunc f);
void UseAfterHandlerInterceptor(HandlerInterceptorFunc f);
const std::vector<HandlerInterceptorFunc>& BeforeHandlerInterceptors();
const std::vector<HandlerInterceptorFunc>& AfterHandlerInterceptors();
// Empties both lists. For tests; never called while serving.
void ResetHandlerInterceptors();

// Calls the functions in order and returns the first failure one returns, without calling the
// rest; nullptr when all succeed. A function that raises is not caught here.
std::exception_ptr ApplyHandlerInterceptor(const std::vector<HandlerInterceptorFunc>& list, ReqCtx& rc);

}  // namespace base::ctx
