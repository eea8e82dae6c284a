#pragma once
// The Redis routes served for real: a private schema on the test MariaDB (db/schema.sql), the
// Redis module built directly on it, its route table on an in-process server at 127.0.0.1:0 with
// the real permission check and operation log, and a signed-in account.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/mysql/pool.hpp"
#include "support/redis_env.hpp"
#include "base/redis/client.hpp"
#include "server/redis/redis_module.hpp"
#include "support/console_client.hpp"
#include "support/url_encode.hpp"

namespace redis_test {

using quillon_test::Answer;

// Short deadlines, so the time-out tests take well under a second each.
inline base::redis::ClientSettings TestClientSettings() {
  base::redis::ClientSettings s;
  s.connectTimeout = std::chrono::milliseconds(700);
  s.ioTimeout = std::chrono::milliseconds(700);
  s.commandTimeout = std::chrono::milliseconds(5000);
  s.poolTimeout = std::chrono::milliseconds(2000);
  return s;
}

class Console {
 public:
  // nullptr (and the reason) when MariaDB or Redis is not configured.
  static std::unique_ptr<Console> Start(std::string& whyNot,
                                        base::redis::ClientSettings settings = TestClientSettings());
  ~Console();

  server::redis::RedisModule& Module();
  const Servers& Redis() const;
  base::mysql::Result Sql(const std::string& sql, const std::vector<base::mysql::Arg>& args = {});
  // The secret box the module stores passwords with.
  std::string OpenStored(const std::string& stored) const;

  // With the signed-in account's token; `token` empty sends none.
  Answer Call(const std::string& method, const std::string& path, const std::string& body = {});
  Answer CallAs(const std::string& token, const std::string& method, const std::string& path,
                const std::string& body = {});
  const std::string& Token() const;

  // Saves a record through the route and answers its id (0 when the save failed).
  std::uint64_t AddRedis(const std::string& host, int db, const std::string& password = {},
                         std::uint64_t projectId = 1, std::uint64_t envId = 1);

 private:
  Console() = default;
  struct State;
  std::unique_ptr<State> st_;
};

// One console per test suite; every test starts with an empty t_redis and no cached clients.
class RedisApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static Console& C() { return *console_; }
  static std::unique_ptr<Console> console_;
  static std::string whyNot_;
};

// Keys of this test process on the shared servers carry this prefix; they are removed afterwards.
std::string KeyPrefix();
// Removes the keys with KeyPrefix() from the database.
void CleanKeys(RawRedis& r);

std::string Url(const std::string& path, const std::string& key);
// A JSON string's text; "(not a string: ...)" for anything else.
inline std::string Str(const boost::json::value& v) {
  if (!v.is_string()) return "(not a string: " + boost::json::serialize(v) + ")";
  return std::string(v.get_string());
}

}  // namespace redis_test
