// The whole console built, served and torn down several times in one process: every thread its
// parts start is joined when they go, and a second console works like the first.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/json.hpp>

#include "base/config/config.hpp"
#include "base/ctx/token.hpp"
#include "base/http/http.hpp"
#include "base/utils/password.hpp"
#include "support/mysql_env.hpp"
#include "server/initialize/parts.hpp"
#include "server/initialize/router.hpp"
#include "support/console_client.hpp"

namespace {

// Linux lists one entry per live thread of the process in this directory, so the number of entries
// is the number of threads.
std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

constexpr const char* kKey = "lifecycle-test-key-0123456789abcdef";

TEST(ConsoleLifecycle, StartsAndStopsRepeatedlyAndLeavesNoThreadBehind) {
  auto opts = quillon_test::MysqlOptionsFromEnv();
  if (!opts) GTEST_SKIP() << "MariaDB not configured (run: eval \"$(scripts/services.sh env)\")";
  quillon_test::Schema schema(*opts, "quillon_t_life");
  auto o = *opts;
  o.database = schema.Name();
  auto pool = base::mysql::Pool::Open(o);
  quillon_test::RunSqlFile(*pool, "db/schema.sql");
  quillon_test::RunSqlFile(*pool, "db/seed.sql");
  pool->Exec("INSERT INTO t_sys_account (username, password, status, create_time, update_time) "
             "VALUES ('life', ?, 1, NOW(), NOW())",
             {base::utils::HashPassword("life-pass-1")});

  base::config::Config c;
  c.Server = base::config::Server{};
  c.Jwt = base::config::Jwt{kKey, 60};
  try {
    base::config::SetConf(c);
  } catch (const std::logic_error&) {
  }
  base::ctx::SetTokenSettings(kKey, 60);

  const std::size_t before = ThreadCount();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    {
      server::initialize::Parts parts(base::config::Conf(), pool);
      auto engine = server::initialize::InitRouter(parts);
      base::http::ServerOptions so;
      so.ioThreads = 2;
      so.workerThreads = 4;
      base::http::Server server(*engine, so);
      server.Listen("127.0.0.1:0");
      std::thread serving([&] { server.Serve(); });

      auto captcha = quillon_test::Call(server.Port(), "GET", "/api/sys/captcha");
      ASSERT_EQ(captcha.Code(), 200) << captcha.body;
      std::string cid(captcha.Data().at("cid").as_string());
      auto answer = parts.captchas.Peek(cid);
      ASSERT_TRUE(answer);
      boost::json::object body{{"username", "life"}, {"password", "life-pass-1"}, {"captcha", *answer}, {"cid", cid}};
      auto login = quillon_test::Call(server.Port(), "POST", "/api/sys/accounts/login", {}, boost::json::serialize(body));
      EXPECT_EQ(login.Code(), 200) << login.body;
      std::string token(login.Data().at("token").as_string());
      // The account holds no role: its own projects are what it may ask for.
      EXPECT_EQ(quillon_test::Call(server.Port(), "GET", "/api/accounts/projects", token).Code(), 200);

      server.Stop(1);
      serving.join();
    }  // the engine, then the parts: background work drained, janitors and pools joined
    EXPECT_EQ(ThreadCount(), before) << "a thread outlived the console it belonged to";
  }
}

}  // namespace
