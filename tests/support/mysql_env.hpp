/*
 * Takes the server login from the environment, skips the test when there is none, and otherwise
 * gives it an admin pool that creates and drops its database.
 */
#pragma once
// Connection settings of the test MariaDB (scripts/services.sh env) and a private schema per test
// process, dropped at the end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "base/mysql/pool.hpp"

namespace quillon_test {

inline std::optional<base::mysql::Options> MysqlOptionsFromEnv() {
  const char* host = std::getenv("QUILLON_MYSQL_HOST");
  const char* port = std::getenv("QUILLON_MYSQL_PORT");
  const char* user = std::getenv("QUILLON_MYSQL_USER");
  const char* pass = std::getenv("QUILLON_TEST_MYSQL_PASSWORD");
  // An unset or empty host, or an unset user, means not configured; a missing port falls back to
  // 3306.
  if (!host || !*host || !user) return std::nullopt;
  base::mysql::Options o;
  o.host = host;
  o.port = port && *port ? static_cast<unsigned>(std::atoi(port)) : 3306;
  o.user = user;
  o.password = pass ? pass : "";
  o.connectTimeout = std::chrono::seconds(5);
  return o;
}

// Expands to several statements, so it needs a braced scope; GTEST_SKIP returns, so the calling
// function must be void.
#define QUILLON_REQUIRE_MYSQL(opts)                                                              \
  auto opts##_maybe = ::quillon_test::MysqlOptionsFromEnv();                                     \
  if (!opts##_maybe) GTEST_SKIP() << "MariaDB not configured (run: eval \"$(scripts/services.sh env)\")"; \
  base::mysql::Options opts = *opts##_maybe

// Creates `<prefix>_<pid>` on construction and drops it on destruction.
class Schema {
 public:
  // Prefix "t" in process 4242 gives t_4242; a second object with that prefix there would drop the
  // first one's database.
  Schema(const base::mysql::Options& admin, const std::string& prefix)
      : name_(prefix + "_" + std::to_string(::getpid())) {
    auto o = admin;
    o.database.clear();
    admin_ = base::mysql::Pool::Open(o);
    // Pids are reused, so a killed run may have left this name behind.
    admin_->Exec("DROP DATABASE IF EXISTS " + base::mysql::QuoteIdent(name_));
    admin_->Exec("CREATE DATABASE " + base::mysql::QuoteIdent(name_) + " CHARACTER SET utf8mb4");
  }
  ~Schema() {
    // An exception escaping a destructor would terminate the test process.
    try {
      admin_->Exec("DROP DATABASE IF EXISTS " + base::mysql::QuoteIdent(name_));
    } catch (...) {
    }
  }
  const std::string& Name() const { return name_; }
  base::mysql::Pool& Admin() { return *admin_; }

 private:
  std::string name_;
  std::shared_ptr<base::mysql::Pool> admin_;
};

}  // namespace quillon_test
