#pragma once
// Changing one's own password. The account route table adds the route with one line:
//
//   auto g = api.Group("sys/accounts");
//   base::ctx::RegisterRoutes(g, {...});
//   apis::RegisterPasswordRoutes(g);   // POST /api/sys/accounts/change-password
#include <string>

#include "base/ctx/req_ctx.hpp"
#include "base/ctx/route.hpp"
#include "base/http/http.hpp"
#include "base/model/describe.hpp"

namespace server::sys::apis {

struct ChangePasswordForm {
  std::string OldPassword;
  std::string NewPassword;

  static constexpr base::model::RecordTraits QuillonTraits() {
    return {.fields = {{.field = "OldPassword", .json = "oldPassword", .validate = "required"},
                       {.field = "NewPassword", .json = "newPassword", .validate = "required,min=8"}}};
  }
};
QUILLON_RECORD(ChangePasswordForm, (), (OldPassword, NewPassword))

// POST change-password (token required): checks the old password of the signed-in account and
// stores the new one as a salted KDF text. The operation log shows only the user name.
void ChangePassword(base::ctx::ReqCtx& rc);

// The route entry, for a table that lists it itself.
base::ctx::Route ChangePasswordRoute();
// Registers ChangePasswordRoute on the sys/accounts group.
void RegisterPasswordRoutes(base::http::RouterGroup& accounts);

}  // namespace server::sys::apis
