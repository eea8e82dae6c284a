#pragma once
// Binding and logging of the save bodies that carry a record's password and `keepPassword`
// (machines, databases, Redis records).
#include <string>

#include <boost/json/value.hpp>

#include "base/ctx/req_ctx.hpp"
#include "base/http/http.hpp"
#include "base/model/describe.hpp"
#include "base/webx/webx.hpp"

namespace server::common {

// As webx::BindJsonAndValid, except that with keepPassword true an empty password passes the
// password's rules: the stored one stands in for it (the service checks that there is one).
// Every other rule and message is as without it.
template <class Form>
void BindSaveForm(base::http::Context& c, Form& form) {
  namespace detail = base::webx::detail;
  boost::json::value body = detail::ParseBody(c.Req().Body());
  if (body.is_null()) detail::RaiseBinding("invalid JSON body: the body is null");
  if (auto err = base::model::FromJson(body, form)) detail::RaiseBinding(err.Error());
  Form checked = form;
  if (checked.KeepPassword && checked.Password.empty()) checked.Password = "stored";
  if (auto msg = base::webx::Validate(checked); !msg.empty()) detail::RaiseBinding(std::move(msg));
}

// Records the save in the operation log: the form as JSON, which leaves its secret password out;
// keepPassword only when asked for, so other saves log as they always did (it is the forms' last
// member, so erasing it moves no other member).
template <class Form>
void LogSave(base::ctx::ReqCtx& rc, const Form& form) {
  boost::json::value logged = base::model::ToJson(form);
  if (!form.KeepPassword) logged.as_object().erase("keepPassword");
  rc.ReqParam.Set(std::move(logged), false);
}

}  // namespace server::common
