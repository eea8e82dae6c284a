#include "server/sys/captcha_handlers.hpp"

#include <boost/json/object.hpp>

#include "base/captcha/captcha.hpp"

namespace server::sys {

void CaptchaHandlers::GenerateCaptcha(base::ctx::ReqCtx& rc) {
  auto [id, image] = base::captcha::Generate(store_);
  boost::json::object res;
  res["base64Captcha"] = image;
  res["cid"] = id;
  rc.ResData = boost::json::value(std::move(res));
}

}  // namespace server::sys
