#pragma once
// The sign-in captcha handler.
#include "base/captcha/captcha.hpp"
#include "base/ctx/req_ctx.hpp"

namespace server::sys {

class CaptchaHandlers {
 public:
  explicit CaptchaHandlers(base::captcha::AnswerStore& store) : store_(store) {}
  // Answers {"base64Captcha": "data:image/png;base64,…", "cid": id} for a new captcha.
  void GenerateCaptcha(base::ctx::ReqCtx& rc);

 private:
  base::captcha::AnswerStore& store_;
};

}  // namespace server::sys
