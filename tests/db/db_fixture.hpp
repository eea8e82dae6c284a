#pragma once
// The managed database routes served for real: a console schema loaded from db/schema.sql, the
// DbModule built over it, its route table on an in-process server at 127.0.0.1:0 with the real
// permission check and operation log, and managed schemas on the test MariaDB for the routes to
// work on. One server per test process; every test starts without database records.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/mysql/pool.hpp"
#include "base/utils/secret.hpp"
#include "server/db/db_module.hpp"
#include "support/console_client.hpp"
#include "support/eventually.hpp"
#include "support/url_encode.hpp"

namespace db_test {

using quillon_test::Answer;

// The managed schemas every test may use.
struct Managed {
  std::string main;   // t_types, t_user, t_num, t_load
  std::string other;  // one table t_other
  std::string many;   // 80 tables t_m01..t_m80 with column comments
  std::string empty;  // no tables
};

class DbConsole {
 public:
  // nullptr (and the reason) when MariaDB is not configured.
  static std::unique_ptr<DbConsole> Start(std::string& whyNot);
  ~DbConsole();

  std::uint16_t Port() const;
  Answer Call(const std::string& method, const std::string& path, const std::string& token,
              const std::string& body = {});
  // GET with the query parameters percent-encoded.
  Answer Get(const std::string& path, const std::vector<std::pair<std::string, std::string>>& query,
             const std::string& token);
  // Runs on the console schema / as the test user without a schema.
  base::mysql::Result Console(const std::string& sql, const std::vector<base::mysql::Arg>& args = {});
  base::mysql::Result Admin(const std::string& sql, const std::vector<base::mysql::Arg>& args = {});

  // The JSON body of a save for a managed schema on the test server (the test user's login).
  boost::json::object Form(const std::string& database, const std::string& name = "db") const;
  // Saves it as admin and answers its id; fails the test on anything but success.
  std::uint64_t Register(const std::string& database, const std::string& name = "db");
  // A record written straight into t_db with this stored password text (no test connection).
  std::uint64_t InsertRow(const std::string& host, unsigned port, const std::string& database,
                          const std::string& storedPassword, const std::string& type = "mysql");

  // {"colNames": [...], "res": [...]} of exec-sql, failing the test unless it succeeded.
  boost::json::value Sql(std::uint64_t dbId, const std::string& sql);

  // Closes every cached pool and removes every record and saved SQL (ids are not reused).
  void Reset();
  std::string LogText() const;

  const Managed& Schemas() const { return managed_; }
  const base::mysql::Options& AdminOptions() const { return admin_; }
  const base::utils::SecretBox& Secrets() const { return secrets_; }
  server::db::DbModule& Module() { return *module_; }
  const std::string& AdminToken() const { return adminToken_; }
  const std::string& BobToken() const { return bobToken_; }
  static constexpr std::uint64_t kAdminId = 1, kBobId = 2;

 private:
  DbConsole();
  struct State;
  std::unique_ptr<State> st_;
  base::mysql::Options admin_;
  base::utils::SecretBox secrets_;
  Managed managed_;
  server::db::DbModule* module_ = nullptr;
  std::string adminToken_, bobToken_;
};

// Settings of the pools the fixture's module opens: short, so that the failure cases run fast.
server::db::DbPoolSettings TestPoolSettings();

class DbApiTest : public ::testing::Test {
 public:
  static std::uint16_t Port() { return console_->Port(); }

 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  static DbConsole& S() { return *console_; }
  static inline std::unique_ptr<DbConsole> console_;
  static inline std::string whyNot_;
};

// Values of one column of an exec-sql answer, in row order.
std::vector<std::string> Column(const boost::json::value& data, const std::string& name);
std::vector<std::string> Names(const boost::json::value& data);

}  // namespace db_test
