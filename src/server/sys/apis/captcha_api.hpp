#pragma once
// The sign-in captcha handler.
#include "base/ctx/req_ctx.hpp"

namespace server::sys::apis {

// Answers {"base64Captcha": "data:image/png;base64,…", "cid": id} for a new captcha.
void GenerateCaptcha(base::ctx::ReqCtx& rc);

}  // namespace server::sys::apis
