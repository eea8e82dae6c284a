#pragma once
// Binding of the save bodies that carry a record's password and `keepPassword` (machines,
// databases, Redis records).
#include <string>

#include <boost/json/value.hpp>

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

}  // namespace server::common
