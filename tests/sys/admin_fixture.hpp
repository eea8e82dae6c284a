#pragma once
// The account, resource and role routes served for real: a private schema on the test MariaDB
// loaded from db/schema.sql and db/seed.sql, the route tables on an in-process server at
// 127.0.0.1:0 with the real permission check and operation log, and a small HTTP client.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/mysql/pool.hpp"
#include "support/console_client.hpp"
#include "support/log_capture.hpp"

namespace sys_test {

using quillon_test::Answer;

class AdminServer {
 public:
  // Starts everything; nullptr (and the reason) when MariaDB is not configured.
  static std::unique_ptr<AdminServer> Start(std::string& whyNot);
  ~AdminServer();

  // Empties the system tables and loads the seed again.
  void ResetData();
  // Runs a statement on the console schema.
  base::mysql::Result Sql(const std::string& sql, const std::vector<base::mysql::Arg>& args = {});
  std::uint64_t LastInsertIdOf(const std::string& insertSql, const std::vector<base::mysql::Arg>& args = {});

  // A signed-in account as the sign-in route would leave it: a token and its permission codes.
  std::string SignIn(std::uint64_t accountId, const std::string& username, std::vector<std::string> codes);
  // Every permission code of the seed.
  static std::vector<std::string> AllCodes();

  Answer Call(const std::string& method, const std::string& path, const std::string& token,
              const std::string& body = {});

 private:
  AdminServer() = default;
  struct State;
  std::unique_ptr<State> st_;
};

using quillon_test::LogCapture;

// One server per test process; every test starts from the seed.
class AdminApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static AdminServer& S() { return *server_; }
  static std::unique_ptr<AdminServer> server_;
  static std::string whyNot_;
};

}  // namespace sys_test
