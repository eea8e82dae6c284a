#pragma once
// The whole console (console fixture) with the accounts the authorization tests ask as, made once
// for the binary: an administrator signed in through the seed's ADMIN role, an account without
// roles signed in the same way, and a holder whose codes a test sets (SaveCodes) before it asks.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx/token.hpp"
#include "base/utils/md5.hpp"
#include "support/console_client.hpp"
#include "support/console_fixture.hpp"
#include "support/url_encode.hpp"

namespace authz {

using quillon_test::Answer;
using quillon_test::UrlEncode;

// The refusal of the permission check, for a missing token and a missing code alike.
inline bool Refused(const Answer& a) { return a.Code() == 501 && a.Msg() == "token error"; }

// Percent-encodes a query value.
class AuthzTest : public ::testing::Test {
 public:
  static constexpr const char* kSchemaPrefix = "quillon_t_authz";

 protected:
  static void SetUpTestSuite() {
    if (server_) return;
    server_ = login_test::ConsoleServer::Start(kSchemaPrefix, whyNot_);
    if (!server_) return;
    auto& s = *server_;
    const auto admin = s.AddAccount("authz-admin", base::utils::Md5("authz-admin-1"));
    s.GrantAdmin(admin);
    adminToken_ = s.Token("authz-admin", "authz-admin-1");
    s.AddAccount("authz-none", base::utils::Md5("authz-none-1"));
    noRoleToken_ = s.Token("authz-none", "authz-none-1");
    holderId_ = s.AddAccount("authz-holder", base::utils::Md5("authz-holder-1"));
    holderToken_ = s.SignedIn(holderId_, "authz-holder", {});
  }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << whyNot_;
  }

 public:
  // Every suite of the binary shares the console; it is stopped once all have run.
  static void Stop() { server_.reset(); }
  static login_test::ConsoleServer& S() { return *server_; }

 protected:
  // The holder's token, holding exactly `codes` from now on.
  static const std::string& Holding(std::vector<std::string> codes) {
    server_->P().permissions.SaveCodes(holderId_, std::move(codes));
    return holderToken_;
  }

  static inline std::unique_ptr<login_test::ConsoleServer> server_;
  static inline std::string whyNot_;
  static inline std::string adminToken_, noRoleToken_, holderToken_;
  static inline std::uint64_t holderId_ = 0;
};

}  // namespace authz
