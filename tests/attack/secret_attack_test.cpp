// Secrets the console holds or is handed (account passwords, machine, database and Redis
// passwords, the token and crypto keys, stored hashes and sealed credentials) never come back in
// an answer and never reach the operation log, on success or failure.
#include <gtest/gtest.h>

#include "attack/attack_fixture.hpp"

namespace {

using attack::Answer;
using attack::Attack;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

TEST_F(Attack, NoAnswerAndNoLogLineHoldsASecret) {
  const std::string bossPass = "Boss-Pass-9137";
  const auto boss = S().AddAccount("boss", base::utils::HashPassword(bossPass, 1000));
  S().GrantAdmin(boss);
  std::vector<Answer> answers;
  auto call = [&](const std::string& method, const std::string& path, const std::string& token, const std::string& body = {}) {
    answers.push_back(S().Call(method, path, token, body));
    return answers.back();
  };
  const std::string badLogin = boost::json::serialize(boost::json::object{
      {"username", "boss"}, {"password", "Wrong-Pass-3319"}, {"captcha", "x"}, {"cid", "y"}});
  call("POST", "/api/sys/accounts/login", "", badLogin);
  answers.push_back(S().Login("boss", "Wrong-Pass-3319"));
  answers.push_back(S().Login("boss", bossPass));
  ASSERT_EQ(answers.back().Code(), 200) << answers.back().body;
  std::string token(answers.back().Data().at("token").as_string());

  S().Sql("INSERT INTO t_project (id, name, remark, create_time) VALUES (1, 'proj', 'r', NOW())");
  S().Sql("INSERT INTO t_project_env (id, name, project_id, remark, create_time) VALUES (1, 'dev', 1, 'r', NOW())");
  for (const char* t : {"t_db", "t_db_sql", "t_redis"}) S().Sql(std::string("TRUNCATE TABLE ") + t);

  std::vector<std::string> secrets = {bossPass,
                                      "Wrong-Pass-3319",
                                      "Acct-Pass-5582",
                                      "New-Pass-4471-x",
                                      login_test::kJwtKey,
                                      attack::kCryptoKey,
                                      attack::kMachinePassword,
                                      attack::kDbPassword,
                                      attack::kRedisPassword};
  for (const char* name : {"QUILLON_TEST_MYSQL_PASSWORD", "QUILLON_REDIS_PASSWORD", "QUILLON_SSH_PASSWORD"})
    if (!Env(name).empty()) secrets.push_back(Env(name));

  // Accounts: created with a password, password changed (a wrong old one first).
  call("POST", "/api/sys/accounts", token, R"({"username":"carol","password":"Acct-Pass-5582"})");
  call("POST", "/api/sys/accounts/change-password", token,
       R"({"oldPassword":"Wrong-Pass-3319","newPassword":"New-Pass-4471-x"})");
  call("POST", "/api/sys/accounts/change-password", token,
       boost::json::serialize(boost::json::object{{"oldPassword", bossPass}, {"newPassword", "New-Pass-4471-x"}}));
  // Machines, databases and Redis servers: saved with a wrong password (the test login fails and
  // the form is logged) and, where the test servers run, with the right one.
  auto ssh = machine_test::SshEnvFromEnv();
  const std::string sshHost = ssh ? ssh->host : "127.0.0.1";
  const int sshPort = ssh ? ssh->port : 1;
  const std::string sshUser = ssh ? ssh->user : "nobody";
  call("POST", "/api/machines", token,
       boost::json::serialize(boost::json::object{{"name", "bad"}, {"ip", sshHost}, {"port", sshPort},
                                                  {"username", sshUser}, {"password", attack::kMachinePassword}}));
  if (ssh) {
    for (std::uint64_t id = 1; id <= 8; ++id) S().P().machines.Clients().Close(id);
    call("POST", "/api/machines", token,
         boost::json::serialize(boost::json::object{{"name", "box"}, {"ip", ssh->host}, {"port", ssh->port},
                                                    {"username", ssh->user}, {"password", ssh->password}}));
  }
  const auto& o = S().AdminOptions();
  auto dbForm = [&](const std::string& name, const std::string& password) {
    return boost::json::serialize(boost::json::object{
        {"name", name}, {"type", "mysql"}, {"host", o.host}, {"port", o.port}, {"username", o.user},
        {"password", password}, {"database", S().SchemaName()}, {"projectId", 1}, {"envId", 1},
        {"project", "proj"}, {"env", "dev"}});
  };
  call("POST", "/api/dbs", token, dbForm("bad", attack::kDbPassword));
  call("POST", "/api/dbs", token, dbForm("good", o.password));
  auto redisForm = [&](const std::string& host, const std::string& password) {
    return boost::json::serialize(boost::json::object{{"host", host}, {"password", password}, {"db", 0},
                                                      {"projectId", 1}, {"envId", 1}, {"project", "proj"}, {"env", "dev"}});
  };
  const std::string authHost = "127.0.0.1:" + (Env("QUILLON_REDIS_AUTH_PORT").empty() ? "1" : Env("QUILLON_REDIS_AUTH_PORT"));
  call("POST", "/api/redis", token, redisForm(authHost, attack::kRedisPassword));
  if (!Env("QUILLON_REDIS_PASSWORD").empty()) call("POST", "/api/redis", token, redisForm(authHost, Env("QUILLON_REDIS_PASSWORD")));

  // Everything that reads them back.
  for (const char* path : {"/api/sys/accounts", "/api/sys/accounts?username=boss", "/api/machines", "/api/dbs",
                           "/api/redis", "/api/projects", "/api/accounts/projects"})
    call("GET", path, token);
  for (const auto& row : S().Sql("SELECT id FROM t_redis").rows) {
    call("GET", "/api/redis/" + *row[0] + "/info", token);
    call("GET", "/api/redis/" + *row[0] + "/scan/0/10", token);
  }
  for (const auto& row : S().Sql("SELECT id FROM t_db").rows) {
    call("GET", "/api/dbs/" + *row[0] + "/exec-sql?sql=" + "SELECT%201", token);
    call("GET", "/api/dbs/" + *row[0] + "/t-metadata", token);
  }
  for (const auto& row : S().Sql("SELECT id FROM t_machine").rows) call("GET", "/api/machines/" + *row[0] + "/top", token);
  // A token is a credential too: sent in the query of a logged route, it is not logged.
  call("DELETE", "/api/sys/accounts/999999?token=" + token, "");
  call("GET", "/api/sys/accounts?token=" + token, "");
  for (const auto& row : S().Sql("SELECT id FROM t_sys_account").rows) {
    call("GET", "/api/sys/accounts/" + *row[0] + "/roles", token);
    call("DELETE", "/api/sys/accounts/" + *row[0] + "x", token);
  }

  // What is stored in their place is no secret to hand out either.
  for (const char* q : {"SELECT password FROM t_sys_account", "SELECT password FROM t_machine",
                        "SELECT password FROM t_db", "SELECT password FROM t_redis"})
    for (const auto& row : S().Sql(q).rows)
      if (row[0] && row[0]->size() >= 8) secrets.push_back(*row[0]);
  EXPECT_GE(S().Sql("SELECT COUNT(*) FROM t_db").rows[0][0].value_or("0"), "1") << "the database save ran";

  S().WaitBackground();
  const std::string log = S().LogText();
  ASSERT_FALSE(log.empty());
  for (const auto& secret : secrets) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "the log holds a secret: " << secret.substr(0, 4) << "...";
    for (const auto& a : answers)
      EXPECT_EQ(a.body.find(secret), std::string::npos) << "an answer holds a secret: " << a.body.substr(0, 300);
  }
  // The sign-in answer carries the token, so it is looked for in the log only.
  EXPECT_EQ(log.find(token), std::string::npos) << "the log holds a token";
  RecordProperty("requests", static_cast<int>(answers.size()));
  RecordProperty("secrets", static_cast<int>(secrets.size()));
}

}  // namespace
