// The credential-key check against the real binary on a private schema: the first start writes
// the check value, a start with another key is refused naming where the key came from, --check
// reports without writing, and a database from before the check table still starts.
#include <gtest/gtest.h>

#include <optional>

#include "base/config/config.hpp"
#include "base/mysql/pool.hpp"
#include "base/utils/secret.hpp"
#include "support/mysql_env.hpp"
#include "starter/process.hpp"
#include "support/console_client.hpp"

namespace {

using starter_test::Process;
using starter_test::TempDir;

// Base64 of 32 bytes each.
const std::string kKeyA = "ERERERERERERERERERERERERERERERERERERERERERE=";
const std::string kKeyB = "IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI=";
// The text runs straight from "on " to the colon, so it matches a server started without
// server.address; with an address set, that address stands between the two.
const char kListening[] = "Listening and serving HTTP on :";

// What one server run left behind. code stays empty when the process was ended by a signal or was
// still running when the wait ran out, so tests for a refused start read it with value_or(0) and
// expect non-zero: an empty code fails them just as a normal exit with 0 does.
struct Outcome {
  bool served = false;  // got as far as listening
  std::optional<int> code;
  std::string log, err;
};

// Each test gets a schema, a pool on it and a directory of its own. The tables are not created
// here: a test first runs the SQL file it needs, because one test wants the tables as they were
// before t_crypto_check existed.
class CryptoKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = starter_test::TestMysql();
    auto admin = quillon_test::MysqlOptionsFromEnv();
    // A skip in SetUp keeps the test body from running, so no test meets the null schema_ and
    // pool_ that this return leaves.
    if (!m || !admin) GTEST_SKIP() << "QUILLON_MYSQL_PORT is not set (run scripts/services.sh start and eval its env)";
    mysql_ = *m;
    schema_ = std::make_unique<quillon_test::Schema>(*admin, "quillon_crypto");
    auto o = *admin;
    o.database = schema_->Name();
    pool_ = base::mysql::Pool::Open(o);
  }

  // The server's config on the private schema, from the server's own sample; `keys` are the jwt
  // and crypto settings.
  std::string Config(std::vector<std::string> keys = {"jwt.key=file-jwt-0123456789abcdef-0123456789",
                                                      "jwt.expire-time=60"}) const {
    // The log settings belong to the contract with Start, which waits on q.log and hands its text
    // to the tests. Changing the file name here means changing it there too.
    keys.insert(keys.end(), {"mysql.host=" + mysql_.host + ":" + mysql_.port, "mysql.db-name=" + schema_->Name(),
                             "mysql.username=" + mysql_.user, "mysql.password=" + mysql_.password,
                             "mysql.config=charset=utf8mb4&loc=Local", "log.level=info", "log.file.name=q.log",
                             "ssh.known-hosts=./known_hosts"});
    return base::config::PrintSample(keys);
  }

  // Starts the server and stops it once it listens (or sees it exit).
  Outcome Start(const std::string& config, const quillon_test::EnvVars& env) {
    dir_.Write("config.yml", config);
    // dir_ serves every start within a test, so q.log may still hold the listening line of the run
    // before. Left in place, WaitForLine would find that old line and report a refused server as
    // served.
    std::filesystem::remove(dir_.path() + "/q.log");
    Process p(dir_.path(), {}, env);
    Outcome o;
    o.served = starter_test::WaitForLine(dir_.path() + "/q.log", kListening, p).has_value();
    // A run that never listened gets no signal, so the code read below is the one the server chose
    // itself when it refused to start.
    if (o.served) p.Stop(SIGTERM);
    if (auto st = p.Wait(std::chrono::seconds(20)); st && WIFEXITED(*st)) o.code = WEXITSTATUS(*st);
    // Read after Wait, so that lines written during shutdown or just before a refusal are in the
    // text.
    o.log = starter_test::ReadFile(dir_.path() + "/q.log");
    o.err = p.Stderr();
    return o;
  }
  Outcome Start(const quillon_test::EnvVars& env) { return Start(Config(), env); }

  starter_test::RunResult Check(const std::string& config, const quillon_test::EnvVars& env) {
    dir_.Write("config.yml", config);
    return starter_test::RunBinary(dir_.path(), {"--check"}, std::chrono::seconds(30), env);
  }

  // The check value as it is stored, still sealed, or nullopt when the table has no row. More than
  // one row fails the test. t_crypto_check has to exist by the time this is called.
  std::optional<std::string> Stored() {
    auto r = pool_->Exec("SELECT sealed FROM t_crypto_check");
    EXPECT_LE(r.rows.size(), 1u);
    if (r.rows.empty()) return std::nullopt;
    return r.rows[0][0];
  }

  // The value goes into the password column just as given, so the caller decides whether the row
  // holds a sealed or a clear password. A table name other than t_machine and t_db ends up as a
  // row in t_redis.
  void AddCredential(const std::string& table, const std::string& stored) {
    if (table == "t_machine")
      pool_->Exec("INSERT INTO t_machine (name, ip, username, password, port) VALUES ('m', '10.0.0.9', 'u', ?, 22)",
                  {stored});
    else if (table == "t_db")
      pool_->Exec("INSERT INTO t_db (name, host, port, username, password) VALUES ('d', 'h', 3306, 'u', ?)", {stored});
    else
      pool_->Exec("INSERT INTO t_redis (host, password) VALUES ('h:6379', ?)", {stored});
  }

  std::string ConfigPath() const { return dir_.path() + "/config.yml"; }

  // Members are destroyed in reverse order, so pool_ lets go of its connections before schema_
  // goes away. Keep schema_ declared ahead of pool_.
  starter_test::MysqlEnv mysql_;
  std::unique_ptr<quillon_test::Schema> schema_;
  std::shared_ptr<base::mysql::Pool> pool_;
  TempDir dir_;
};

// Seals in the test process, which lets a test plant a credential as though a server running with
// that key had stored it.
std::string SealWith(const std::string& key, const std::string& plain) {
  return base::utils::SecretBox::FromBase64Key(key).Seal(plain);
}

// A wrong key shows as SecretError and gives false. A value that opens to empty text gives false
// as well, so true means that some content came back.
bool OpensWith(const std::string& key, const std::string& sealed) {
  try {
    return !base::utils::SecretBox::FromBase64Key(key).Open(sealed).empty();
  } catch (const base::utils::SecretError&) {
    return false;
  }
}

TEST_F(CryptoKeyTest, TheFirstStartWritesTheCheckValueAndTheSameKeyMatchesIt) {
  quillon_test::RunSqlFile(*pool_, "db/schema.sql");
  const quillon_test::EnvVars keyA{{"QUILLON_CRYPTO_KEY", kKeyA}};
  AddCredential("t_machine", SealWith(kKeyA, "machine-pw"));

  // --check before the first start: fine, and it writes nothing.
  auto before = Check(Config(), keyA);
  EXPECT_EQ(before.code, 0) << before.out;
  // The count of 1 is the t_machine row added above: even before a check value exists, --check
  // tries the key on the stored credentials and says how many open.
  EXPECT_NE(before.out.find("ok   尚无凭据密钥核对值, 服务启动时写入 (当前密钥取自环境变量 QUILLON_CRYPTO_KEY; 现存 1 "
                            "个加密凭据可以解开)"),
            std::string::npos)
      << before.out;
  EXPECT_FALSE(Stored());

  auto first = Start(keyA);
  ASSERT_TRUE(first.served) << first.err << first.log;
  // The search text stops before the closing bracket, because the message may go on with the
  // number of credentials that open, as the --check line above does.
  EXPECT_NE(first.log.find("已写入凭据密钥核对值 (当前密钥取自环境变量 QUILLON_CRYPTO_KEY"), std::string::npos) << first.log;
  const auto stored = Stored();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(base::utils::SecretBox::IsSealed(*stored));
  EXPECT_TRUE(OpensWith(kKeyA, *stored));
  EXPECT_EQ(first.log.find(kKeyA), std::string::npos);  // never the key itself

  auto again = Start(keyA);
  ASSERT_TRUE(again.served) << again.err << again.log;
  EXPECT_NE(again.log.find("凭据密钥与核对值一致 (当前密钥取自环境变量 QUILLON_CRYPTO_KEY)"), std::string::npos) << again.log;
  // Compares the sealed text itself with the copy taken after the first start, so a matching key
  // has to leave the row as it was.
  EXPECT_EQ(Stored(), stored);

  auto check = Check(Config(), keyA);
  EXPECT_EQ(check.code, 0) << check.out;
  EXPECT_NE(check.out.find("ok   凭据密钥与核对值一致 (当前密钥取自环境变量 QUILLON_CRYPTO_KEY)\n"), std::string::npos)
      << check.out;
}

TEST_F(CryptoKeyTest, AnotherKeyIsRefusedNamingWhereTheKeyCameFrom) {
  quillon_test::RunSqlFile(*pool_, "db/schema.sql");
  // This start writes the check value under kKeyA. No credential is added in this test, so the
  // refusals below can come from the check value alone.
  ASSERT_TRUE(Start({{"QUILLON_CRYPTO_KEY", kKeyA}}).served);
  const auto stored = Stored();
  ASSERT_TRUE(stored);

  const std::vector<std::string> jwtOnly = {"jwt.key=file-jwt-0123456789abcdef-0123456789", "jwt.expire-time=60"};
  auto withCrypto = jwtOnly;
  withCrypto.push_back(std::string("crypto.key=") + kKeyB);
  struct Case {
    const char* name;
    std::vector<std::string> keys;  // jwt and crypto settings of the file
    quillon_test::EnvVars env;
    std::string source;  // how the message names the key in use
  };
  // The last two cases set no crypto key at all. The server then derives one from jwt.key, which
  // differs from kKeyA and is refused like kKeyB; the message must say that it was derived and
  // whether jwt.key came from the file or the environment.
  const Case cases[] = {
      {"crypto key from the environment", jwtOnly, {{"QUILLON_CRYPTO_KEY", kKeyB}}, "当前密钥取自环境变量 QUILLON_CRYPTO_KEY"},
      {"crypto.key of the file", withCrypto, {},
       "当前密钥取自配置项 crypto.key (" + ConfigPath() + ")"},
      {"derived from jwt.key of the file", jwtOnly, {},
       "当前密钥由 jwt.key (配置项, " + ConfigPath() + ") 派生, 因为 crypto.key 与 QUILLON_CRYPTO_KEY 均未设置"},
      {"derived from QUILLON_JWT_KEY", jwtOnly, {{"QUILLON_JWT_KEY", "env-jwt-0123456789abcdef-0123456789"}},
       "当前密钥由 jwt.key (取自环境变量 QUILLON_JWT_KEY) 派生, 因为 crypto.key 与 QUILLON_CRYPTO_KEY 均未设置"},
  };
  const std::string mismatch = "凭据密钥不匹配: 控制台数据库中的核对值无法用当前密钥解开";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = Start(Config(c.keys), c.env);
    EXPECT_FALSE(run.served) << run.log;
    EXPECT_NE(run.code.value_or(0), 0);
    EXPECT_NE(run.err.find(mismatch), std::string::npos) << run.err;
    // Searching for the source together with the semicolon and the advice after it pins the whole
    // phrase, so extra text behind the source would fail the test.
    EXPECT_NE(run.err.find(c.source + "; 请换回加密它们时的密钥"), std::string::npos) << run.err;
    EXPECT_NE(run.log.find("[PANIC]"), std::string::npos) << run.log;
    EXPECT_EQ(run.log.find(kListening), std::string::npos);

    auto check = Check(Config(c.keys), c.env);
    EXPECT_EQ(check.code, 1) << check.out;
    EXPECT_NE(check.out.find("FAIL " + mismatch), std::string::npos) << check.out;
    EXPECT_NE(check.out.find(c.source), std::string::npos) << check.out;
    EXPECT_EQ((run.err + run.log + check.out).find(kKeyB), std::string::npos);
    EXPECT_EQ(Stored(), stored);  // the check value is never replaced
  }
}

TEST_F(CryptoKeyTest, AFirstStartWhoseKeyOpensNoStoredCredentialIsRefusedAndWritesNothing) {
  quillon_test::RunSqlFile(*pool_, "db/schema.sql");
  AddCredential("t_machine", SealWith(kKeyA, "machine-pw"));
  AddCredential("t_db", SealWith(kKeyA, "db-pw"));
  AddCredential("t_redis", "written-in-the-clear");  // an old row: opens with any key, proves nothing

  // Three rows are stored but the message counts 2: the t_redis password is not sealed, so it is
  // neither counted nor listed between the brackets.
  const std::string want =
      "凭据密钥不匹配: 存储的 2 个加密凭据 (机器 1, 数据库 1) 都无法用当前密钥解开, 它们是用另一个密钥加密的。"
      "当前密钥取自环境变量 QUILLON_CRYPTO_KEY; 请换回加密它们时的密钥";
  // The check runs before the refused start, and Stored() is read after both, so one look at the
  // table shows that neither of them wrote a value.
  auto check = Check(Config(), {{"QUILLON_CRYPTO_KEY", kKeyB}});
  EXPECT_EQ(check.code, 1) << check.out;
  EXPECT_NE(check.out.find("FAIL " + want), std::string::npos) << check.out;

  auto refused = Start({{"QUILLON_CRYPTO_KEY", kKeyB}});
  EXPECT_FALSE(refused.served) << refused.log;
  EXPECT_NE(refused.code.value_or(0), 0);
  EXPECT_NE(refused.err.find(want), std::string::npos) << refused.err;
  EXPECT_FALSE(Stored());

  // The key that sealed them is accepted, and the check value is written then.
  auto right = Start({{"QUILLON_CRYPTO_KEY", kKeyA}});
  ASSERT_TRUE(right.served) << right.err << right.log;
  EXPECT_NE(right.log.find("现存 2 个加密凭据可以解开"), std::string::npos) << right.log;
  ASSERT_TRUE(Stored());
  EXPECT_TRUE(OpensWith(kKeyA, *Stored()));
}

// One credential that opens is enough to accept the key. Here kKeyA opens the machine row and not
// the Redis row, so the server starts, writes the check value and names the row it could not open.
TEST_F(CryptoKeyTest, CredentialsLeftFromAnEarlierKeyDoNotStopAKeyThatOpensOthers) {
  quillon_test::RunSqlFile(*pool_, "db/schema.sql");
  AddCredential("t_machine", SealWith(kKeyA, "machine-pw"));
  AddCredential("t_redis", SealWith(kKeyB, "redis-pw"));
  // The id is read back instead of being assumed, because the log message must name this very row.
  // The fallback "?" would match no id and so fail the search below.
  const auto redisId = pool_->Exec("SELECT id FROM t_redis").rows.at(0).at(0).value_or("?");

  auto run = Start({{"QUILLON_CRYPTO_KEY", kKeyA}});
  ASSERT_TRUE(run.served) << run.err << run.log;
  EXPECT_NE(run.log.find("已写入凭据密钥核对值"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("1 个存储的凭据无法用当前密钥解开 (t_redis id " + redisId + ")"), std::string::npos) << run.log;
  ASSERT_TRUE(Stored());
  EXPECT_TRUE(OpensWith(kKeyA, *Stored()));
}

TEST_F(CryptoKeyTest, ADatabaseWithoutTheTableStartsWithAWarningNamingTheMigration) {
  quillon_test::RunSqlFile(*pool_, "tests/package/schema-0.1.0.sql");
  const quillon_test::EnvVars keyA{{"QUILLON_CRYPTO_KEY", kKeyA}};
  const std::string want =
      "缺少表 t_crypto_check, 无法核对凭据密钥: 请对控制台数据库运行迁移 0001_crypto_check.sql";

  auto run = Start(keyA);
  // The same missing table has two results: the server warns and still serves, while --check
  // further down counts it as a failure and exits with 1.
  ASSERT_TRUE(run.served) << run.err << run.log;
  EXPECT_NE(run.log.find("[WARNING]"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find(want), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("服务照常启动"), std::string::npos) << run.log;

  auto check = Check(Config(), keyA);
  EXPECT_EQ(check.code, 1) << check.out;
  EXPECT_NE(check.out.find("FAIL " + want), std::string::npos) << check.out;

  // After the migration the next start writes the check value.
  quillon_test::RunSqlFile(*pool_, "db/migrations/0001_crypto_check.sql");
  auto migrated = Start(keyA);
  ASSERT_TRUE(migrated.served) << migrated.err << migrated.log;
  EXPECT_NE(migrated.log.find("已写入凭据密钥核对值"), std::string::npos) << migrated.log;
  EXPECT_TRUE(Stored());
}

}  // namespace
