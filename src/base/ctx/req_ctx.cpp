/*
 * Runs one API request from the interceptors to the answer and keeps the two interceptor lists
 * around it. Handle passes the same ReqCtx through the before list, the handler and the after
 * list, so a later stage can read what an earlier one stored there. A refusal returned by a
 * before-interceptor and an exception thrown by the handler end in the same catch block, which
 * writes the error answer.
 */
#include "base/ctx/req_ctx.hpp"

#include "base/ctx/throw_trace.hpp"
#include "base/global/global.hpp"
#include "base/utils/assert/assert.hpp"
#include "base/webx/webx.hpp"

namespace base::ctx {

namespace {

// A function-local static is built on first use, so registering from another file's static
// initialiser works too.
std::vector<HandlerInterceptorFunc>& beforeList() {
  static std::vector<HandlerInterceptorFunc> l;
  return l;
}
std::vector<HandlerInterceptorFunc>& afterList() {
  static std::vector<HandlerInterceptorFunc> l;
  return l;
}

// Shared by every route that attaches WithNeedToken: no allocation per request.
const std::shared_ptr<const Permission>& tokenPermission(bool needToken) {
  static const auto yes = std::make_shared<const Permission>(Permission{true, {}});
  static const auto no = std::make_shared<const Permission>(Permission{false, {}});
  return needToken ? yes : no;
}

}  // namespace

boost::json::value AnyValue::ParseJson(const std::string& text) { return boost::json::parse(text); }

std::shared_ptr<const LogInfo> NewLogInfo(std::string description, bool logResp) {
  return std::make_shared<const LogInfo>(LogInfo{logResp, std::move(description)});
}

std::shared_ptr<const Permission> NewPermission(std::string code) {
  return std::make_shared<const Permission>(Permission{true, std::move(code)});
}

ReqCtx& ReqCtx::WithNeedToken(bool needToken) {
  RequiredPermission = tokenPermission(needToken);
  return *this;
}

void UseBeforeHandlerInterceptor(HandlerInterceptorFunc f) { beforeList().push_back(std::move(f)); }
void UseAfterHandlerInterceptor(HandlerInterceptorFunc f) { afterList().push_back(std::move(f)); }
const std::vector<HandlerInterceptorFunc>& BeforeHandlerInterceptors() { return beforeList(); }
const std::vector<HandlerInterceptorFunc>& AfterHandlerInterceptors() { return afterList(); }
void ResetHandlerInterceptors() {
  beforeList().clear();
  afterList().clear();
}

std::exception_ptr ApplyHandlerInterceptor(const std::vector<HandlerInterceptorFunc>& list, ReqCtx& rc) {
  for (const auto& f : list) {
    // Calling an empty std::function would throw std::bad_function_call, so it is passed over.
    if (!f) continue;
    if (auto err = f(rc)) return err;
  }
  return nullptr;
}

void ReqCtx::Handle(const HandlerFunc& handler) {
  try {
    if (WebCtx == nullptr) throw utils::PlainTextError("web context is missing");
    ReqParam.Set(0, true);  // blank: the operation log leaves it out
    ResData.Reset();
    // Rethrowing a refusal takes it to the catch below: the handler is skipped and timed_ stays 0
    // on a fresh context, as it does when the handler throws.
    if (auto err = ApplyHandlerInterceptor(beforeList(), *this)) std::rethrow_exception(err);
    const auto start = std::chrono::steady_clock::now();
    handler(*this);
    timed_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (!noRes_) {
      // Text already written goes out as it is; Json() would parse it into a tree and give up the
      // text.
      if (const std::string* text = ResData.JsonText()) webx::SuccessResText(*WebCtx, *text);
      else webx::SuccessRes(*WebCtx, ResData.Json());
    }
  } catch (...) {
    Err = std::current_exception();
    errTrace_ = CurrentExceptionTrace();
    if (WebCtx) {
      webx::ErrorRes(*WebCtx, Err);
    } else {
      webx::LogFailure(Err);
    }
  }
  // Its result is ignored; a raise here is not ours to catch.
  ApplyHandlerInterceptor(afterList(), *this);
}

void ReqCtx::Download(std::string data, std::string_view filename) {
  // Makes Handle add no envelope after the file. If sending throws, the catch in Handle still
  // writes an error answer, since it does not look at noRes_.
  noRes_ = true;
  webx::Download(*WebCtx, std::move(data), filename);
}

}  // namespace base::ctx
