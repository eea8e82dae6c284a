// Key browsing and editing over HTTP against real servers: the scan with its one script
// exchange, server information, values of every kind, writes, deletes, bad input, and servers
// that stall, restart, drop our connections or refuse scripts.
#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <fstream>
#include <map>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "redis/redis_fixture.hpp"
#include "support/sanitizers.hpp"
#include "support/eventually.hpp"

namespace {

using redis_test::Answer;
using redis_test::PrivateRedis;
using redis_test::RawRedis;
using redis_test::Reply;
using redis_test::RedisApiTest;
using redis_test::Url;
using Clock = std::chrono::steady_clock;

// The key-information script as it must reach the server, written out independently of the code.
const std::string kExpectedScript =
    "\n\t\t\tlocal result = {}\n"
    "\t\t\t-- KEYS[1]为第1个参数，lua数组下标从1开始\n"
    "\t\t\tlocal ttl = redis.call('ttl', KEYS[1]);\n"
    "\t\t\tlocal keyType = redis.call('type', KEYS[1]);\n"
    "\t\t\tfor i = 1, #KEYS do\n"
    "\t\t\t\tlocal ttl = redis.call('ttl', KEYS[i]);\n"
    "\t\t\t\tlocal keyType = redis.call('type', KEYS[i]);\n"
    "\t\t\t\ttable.insert(result, string.format(\"%d,%s\", ttl, keyType['ok']));\n"
    "\t\t\tend;\n"
    "\t\t\treturn table.concat(result, \".\");";

// Redis answers TTL -1 for a key without expiry. Written as an unsigned 64-bit number, -1 becomes
// 2^64 - 1, which is this value.
constexpr std::uint64_t kNoExpiry = 18446744073709551615u;

// Reads how often the server has run a command, from a line such as
// "cmdstat_eval:calls=3,usec=...". The 15 is the length of "cmdstat_" (8) plus ":calls=" (7), so
// for eval the number starts 19 characters on, and stoll stops at the comma. A command that has
// not run has no line and counts as 0. The count is cumulative, so tests compare two readings.
std::int64_t CommandCalls(RawRedis& r, const std::string& command) {
  std::string stats = r.Must({"INFO", "commandstats"}).str;
  auto at = stats.find("cmdstat_" + command + ":calls=");
  if (at == std::string::npos) return 0;
  return std::stoll(stats.substr(at + command.size() + 15));
}

// A base path of the record's key routes.
std::string Base(std::uint64_t id) { return "/api/redis/" + std::to_string(id); }

// Fixture for the key routes. It holds raw connections to the two shared servers, database 9 on
// the plain one and 10 on the one with a password, through which tests prepare data and check
// results without the code under test. Tests that count commands, stop the server or need special
// settings start a PrivateRedis instead.
class RedisKeys : public RedisApiTest {
 protected:
  void SetUp() override {
    RedisApiTest::SetUp();
    // The base SetUp may skip the test. The raw connections then stay null, which is why TearDown
    // checks them.
    if (IsSkipped()) return;
    const auto& s = C().Redis();
    plain_ = std::make_unique<RawRedis>(s.host, s.port, "", 9);
    auth_ = std::make_unique<RawRedis>(s.host, s.authPort, s.password, 10);
    // Keys are removed before the test as well as after it, since leftovers of an aborted run
    // would upset the exact counts.
    redis_test::CleanKeys(*plain_);
    redis_test::CleanKeys(*auth_);
  }
  void TearDown() override {
    if (plain_) redis_test::CleanKeys(*plain_);
    if (auth_) redis_test::CleanKeys(*auth_);
  }

  // Scans the whole key space under the prefix: key -> (type, ttl).
  std::map<std::string, std::pair<std::string, std::uint64_t>> ScanAll(std::uint64_t id) {
    std::map<std::string, std::pair<std::string, std::uint64_t>> out;
    std::uint64_t cursor = 0;
    // Cursor 0 both starts a scan and marks its end, so the condition can only be tested after a
    // page has been read. SCAN may return a key more than once; the map folds such repeats.
    do {
      Answer a = C().Call("GET", Base(id) + "/scan/" + std::to_string(cursor) + "/50?match=" +
                                     quillon_test::UrlEncode(redis_test::KeyPrefix() + "*"));
      EXPECT_EQ(a.Code(), 200) << a.body;
      // A failed answer brings no next cursor, so going on could repeat the same request for ever.
      if (a.Code() != 200) break;
      cursor = a.Data().at("cursor").to_number<std::uint64_t>();
      for (const auto& k : a.Data().at("keys").as_array())
        out[std::string(k.at("key").as_string())] = {std::string(k.at("type").as_string()),
                                                     k.at("ttl").to_number<std::uint64_t>()};
    } while (cursor != 0);
    return out;
  }

  // Puts the test prefix before a name. ScanAll matches on that prefix, so keys of others on a
  // shared server stay out of its result.
  std::string P(const std::string& name) const { return redis_test::KeyPrefix() + name; }

  std::unique_ptr<RawRedis> plain_, auth_;
};

TEST_F(RedisKeys, APageCarriesTypeAndTimeToLiveFromOneScriptExchange) {
  PrivateRedis server;
  auto raw = server.Raw();
  raw->Must({"SET", "s", "v", "EX", "100"});
  raw->Must({"HSET", "h", "f", "v"});
  // Empties the server's script cache, so that SCRIPT EXISTS below can find the script only if the
  // page request ran it.
  raw->Must({"SCRIPT", "FLUSH"});
  const std::uint64_t id = C().AddRedis(server.Address(), 0);
  const std::int64_t evalsBefore = CommandCalls(*raw, "eval");

  Answer a = C().Call("GET", Base(id) + "/scan/0/0");
  ASSERT_EQ(a.Code(), 200) << a.body;
  const auto& d = a.Data().as_object();
  EXPECT_EQ(d.at("cursor").to_number<std::uint64_t>(), 0u);
  EXPECT_EQ(d.at("dbSize").to_number<std::int64_t>(), 2);
  std::map<std::string, std::pair<std::string, std::uint64_t>> keys;
  for (const auto& k : d.at("keys").as_array()) {
    // Exactly three fields: key, type and ttl.
    EXPECT_EQ(k.as_object().size(), 3u) << a.body;
    keys[std::string(k.at("key").as_string())] = {std::string(k.at("type").as_string()), k.at("ttl").to_number<std::uint64_t>()};
  }
  ASSERT_EQ(keys.size(), 2u) << a.body;
  EXPECT_EQ(keys["s"].first, "string");
  // A second may pass between SET and the scan, hence 99 or 100.
  EXPECT_GE(keys["s"].second, 99u);
  EXPECT_LE(keys["s"].second, 100u);
  EXPECT_EQ(keys["h"], (std::pair<std::string, std::uint64_t>{"hash", kNoExpiry}));
  EXPECT_NE(a.body.find("\"ttl\":18446744073709551615"), std::string::npos) << "written as an unsigned number";

  // This count has to come before the next line, which sends an EVAL of its own.
  EXPECT_EQ(CommandCalls(*raw, "eval") - evalsBefore, 1) << "one script for the whole page";
  // The server computes the SHA-1 that names a cached script. The expected text goes in as an
  // argument and is not run, so this call does not put it into the cache itself.
  const std::string sha = raw->Must({"EVAL", "return redis.sha1hex(ARGV[1])", "0", kExpectedScript}).str;
  Reply exists = raw->Must({"SCRIPT", "EXISTS", sha});
  ASSERT_EQ(exists.elements.size(), 1u);
  EXPECT_EQ(exists.elements[0].integer, 1) << "the script ran with exactly the expected text";
}

TEST_F(RedisKeys, ScanSendsMatchAndCountOnlyWhenGiven) {
  PrivateRedis server;
  for (int i = 0; i < 30; ++i) server.Raw()->Must({"SET", "user:" + std::to_string(i), "x"});
  server.Raw()->Must({"SET", "other", "x"});
  const std::uint64_t id = C().AddRedis(server.Address(), 0);
  C().Call("GET", Base(id) + "/info");  // the client exists before the monitor starts

  auto monitor = server.Raw();
  // From here on the connection receives a line for each command the server processes, so it can
  // serve no other purpose.
  monitor->Must({"MONITOR"});
  // Skips lines of other commands until one holds "SCAN" in quotes, then cuts off the time and
  // client address in front, which leaves the command and its arguments.
  auto scanLine = [&] {
    for (;;) {
      std::string line = monitor->Next().str;
      auto at = line.find("\"SCAN\"");
      if (at != std::string::npos) return line.substr(at);
    }
  };
  struct Case {
    std::string path;
    std::string sent;
  };
  // An empty match and a count of 0 or below are left out of the command. The cursor is passed on
  // as given, even a 7 that no earlier scan returned.
  const std::vector<Case> cases = {
      {"/scan/0/0", R"("SCAN" "0")"},
      {"/scan/0/20?match=user:*", R"("SCAN" "0" "MATCH" "user:*" "COUNT" "20")"},
      {"/scan/0/-5?match=", R"("SCAN" "0")"},
      {"/scan/7/3", R"("SCAN" "7" "COUNT" "3")"},
  };
  for (const auto& c : cases) {
    Answer a = C().Call("GET", Base(id) + c.path);
    EXPECT_EQ(a.Code(), 200) << c.path << ": " << a.body;
    // One line is read per request. A request that sent a second SCAN would leave it in the
    // stream, and the next case would read it and fail.
    EXPECT_EQ(scanLine(), c.sent) << c.path;
  }
}

TEST_F(RedisKeys, AnEmptyPageSendsNoScript) {
  PrivateRedis server;
  server.Raw()->Must({"SET", "a", "1"});
  const std::uint64_t id = C().AddRedis(server.Address(), 0);
  auto raw = server.Raw();
  const std::int64_t before = CommandCalls(*raw, "eval");
  Answer a = C().Call("GET", Base(id) + "/scan/0/10?match=nothing-matches*");
  ASSERT_EQ(a.Code(), 200) << a.body;
  // The exact text fixes two details: keys is an empty array and not null, and dbSize counts the
  // whole database, here 1, whatever the pattern matches.
  EXPECT_EQ(boost::json::serialize(a.Data()), R"({"cursor":0,"keys":[],"dbSize":1})");
  EXPECT_EQ(CommandCalls(*raw, "eval"), before);
}

TEST_F(RedisKeys, KeysOfEveryTypeOnBothSharedServers) {
  const auto& s = C().Redis();
  for (bool withPassword : {false, true}) {
    RawRedis& raw = withPassword ? *auth_ : *plain_;
    // The record must point at the same server and database as the raw connection, 10 with the
    // password and 9 without, or the scan would not see the keys written below.
    const std::uint64_t id =
        withPassword ? C().AddRedis(s.Auth(), 10, s.password) : C().AddRedis(s.Plain(), 9);
    ASSERT_NE(id, 0u);
    raw.Must({"SET", P("str"), "v", "EX", "300"});
    raw.Must({"HSET", P("hash"), "f", "v"});
    raw.Must({"SADD", P("set"), "m"});
    raw.Must({"RPUSH", P("list"), "a"});
    raw.Must({"ZADD", P("zset"), "1", "a"});
    // With 120 more keys than the five above, the total of 125 exceeds the 50 that ScanAll asks
    // for per page, so the cursor has to be carried through several requests.
    for (int i = 0; i < 120; ++i) raw.Must({"SET", P("many:" + std::to_string(i)), "x"});

    auto all = ScanAll(id);
    EXPECT_EQ(all.size(), 125u) << (withPassword ? "auth" : "plain");
    EXPECT_EQ(all[P("str")].first, "string");
    EXPECT_LE(all[P("str")].second, 300u);
    EXPECT_GE(all[P("str")].second, 290u);
    for (const char* t : {"hash", "set", "list", "zset"})
      EXPECT_EQ(all[P(t)], (std::pair<std::string, std::uint64_t>{t, kNoExpiry})) << t;

    Answer page = C().Call("GET", Base(id) + "/scan/0/10");
    // dbSize covers all keys of a shared database, not just those of this test, so only a lower
    // bound holds.
    EXPECT_GE(page.Data().at("dbSize").to_number<std::int64_t>(), 125);
  }
}

TEST_F(RedisKeys, BadPathAndQueryValuesGetClearErrors) {
  const std::uint64_t id = C().AddRedis(C().Redis().Plain(), 9);
  struct Case {
    std::string path;
    std::string msg;  // "" = success
  };
  // The cursor is an unsigned 64-bit number: 18446744073709551615 is accepted and one more is
  // refused. The count is signed, so 9223372036854775808 is one too large, while -5 is valid and
  // simply not sent. A pattern may hold any bytes, NUL and invalid UTF-8 included.
  const std::vector<Case> cases = {
      {"/scan/abc/10", "cursor必须是无符号整数"},
      {"/scan/-1/10", "cursor必须是无符号整数"},
      {"/scan/18446744073709551616/10", "cursor必须是无符号整数"},
      {"/scan/0/ten", "count必须是整数"},
      {"/scan/0/9223372036854775808", "count必须是整数"},
      {"/scan/0/1.5", "count必须是整数"},
      {"/scan/0/-5", ""},
      {"/scan/18446744073709551615/10", ""},
      {"/scan/0/10?match=%00%FF%FE*%0D%0A", ""},
  };
  for (const auto& c : cases) {
    Answer a = C().Call("GET", Base(id) + c.path);
    if (c.msg.empty()) {
      EXPECT_EQ(a.Code(), 200) << c.path << ": " << a.body;
    } else {
      EXPECT_EQ(a.Code(), 400) << c.path;
      EXPECT_EQ(a.Msg(), c.msg) << c.path;
    }
  }
  // An id that is malformed, zero, negative or too large for 64 bits is answered like a record
  // that does not exist, not with a parse error.
  for (const std::string bad : {"abc", "0", "-3", "99999999999999999999999"})
    EXPECT_EQ(C().Call("GET", "/api/redis/" + bad + "/scan/0/10").Msg(), "redis信息不存在") << bad;
}

TEST_F(RedisKeys, ServerInformationBySection) {
  const std::uint64_t id = C().AddRedis(C().Redis().Plain(), 9);
  Answer a = C().Call("GET", Base(id) + "/info");
  ASSERT_EQ(a.Code(), 200) << a.body;
  const auto& o = a.Data().as_object();
  for (const char* section : {"Server", "Clients", "Memory", "Keyspace"}) EXPECT_TRUE(o.contains(section)) << section;
  EXPECT_EQ(o.at("Server").at("tcp_port").as_string(), std::to_string(C().Redis().port));
  // Each section is an object whose values are all strings, numbers such as tcp_port included.
  for (const auto& [name, fields] : o)
    for (const auto& [k, v] : fields.as_object()) EXPECT_TRUE(v.is_string()) << name << "." << k;
}

TEST_F(RedisKeys, ValuesOfStringsHashesAndSets) {
  const std::uint64_t id = C().AddRedis(C().Redis().Plain(), 9);
  plain_->Must({"SET", P("s"), "text ☃"});
  plain_->Must({"HSET", P("h"), "a", "1", "b", "2"});
  plain_->Must({"SADD", P("set"), "x", "y", "z"});

  EXPECT_EQ(redis_test::Str(C().Call("GET", Url(Base(id) + "/string-value", P("s"))).Data()), "text ☃");
  EXPECT_EQ(boost::json::serialize(C().Call("GET", Url(Base(id) + "/hash-value", P("h"))).Data()),
            R"({"a":"1","b":"2"})");
  // A Redis set has no defined order, so the members are compared as a std::set.
  std::set<std::string> members;
  Answer set = C().Call("GET", Url(Base(id) + "/set-value", P("set")));
  for (const auto& m : set.Data().as_array()) members.emplace(m.as_string());
  EXPECT_EQ(members, (std::set<std::string>{"x", "y", "z"}));

  // A missing string key is an error, since GET answers nil. HGETALL and SMEMBERS cannot tell a
  // missing key from an empty one, so those two routes answer {} and [] further down.
  Answer missing = C().Call("GET", Url(Base(id) + "/string-value", P("nothing")));
  EXPECT_EQ(missing.Code(), 400);
  EXPECT_EQ(missing.Msg(), "获取字符串值失败: redis: nil");
  Answer wrong = C().Call("GET", Url(Base(id) + "/string-value", P("h")));
  // The server's own text follows the route's prefix, so only the beginning of the message is
  // compared.
  EXPECT_EQ(wrong.Msg().rfind("获取字符串值失败: WRONGTYPE", 0), 0u) << wrong.Msg();
  EXPECT_EQ(C().Call("GET", Url(Base(id) + "/hash-value", P("s"))).Msg().rfind("获取hash值失败: WRONGTYPE", 0), 0u);
  EXPECT_EQ(C().Call("GET", Url(Base(id) + "/set-value", P("s"))).Msg().rfind("获取set值失败: WRONGTYPE", 0), 0u);
  EXPECT_EQ(boost::json::serialize(C().Call("GET", Url(Base(id) + "/hash-value", P("none"))).Data()), "{}");
  EXPECT_EQ(boost::json::serialize(C().Call("GET", Url(Base(id) + "/set-value", P("none"))).Data()), "[]");

  for (const char* route : {"/string-value", "/hash-value", "/set-value"}) {
    // No query at all, an empty key and an unrelated parameter must all give the same message.
    for (const std::string query : {"", "?key=", "?other=1"}) {
      Answer a = C().Call("GET", Base(id) + route + query);
      EXPECT_EQ(a.Msg(), "key不能为空") << route << query;
    }
    // The key is checked before the record is looked up.
    EXPECT_EQ(C().Call("GET", std::string("/api/redis/999") + route).Msg(), "key不能为空");
  }
}

TEST_F(RedisKeys, BinaryKeysAndValuesAnswerValidJson) {
  const std::uint64_t id = C().AddRedis(C().Redis().Plain(), 9);
  // The length 6 keeps the NUL inside the key: 'b', 'i', 'n', 0xff, 0x00, 'k'. 0xff occurs nowhere
  // in valid UTF-8.
  const std::string key = P(std::string("bin\xff\x00k", 6));
  plain_->Must({"SET", key, std::string("v\xc3\x28\x00\x01", 5)});
  plain_->Must({"HSET", P("h"), std::string("f\xfe", 2), "ok"});

  Answer s = C().Call("GET", Url(Base(id) + "/string-value", key));
  ASSERT_EQ(s.Code(), 200) << s.body;
  ASSERT_TRUE(s.json.is_object()) << "valid JSON: " << s.body;
  // 0xC3 opens a two-byte sequence, but 0x28 is '(' and cannot continue it. Only the 0xC3 is
  // replaced by U+FFFD (EF BF BD); '(' , 0x00 and 0x01 stay, which makes 1 + 3 + 1 + 1 + 1 = 7
  // bytes.
  EXPECT_EQ(redis_test::Str(s.Data()), std::string("v\xEF\xBF\xBD(\x00\x01", 7));

  Answer h = C().Call("GET", Url(Base(id) + "/hash-value", P("h")));
  ASSERT_TRUE(h.json.is_object()) << h.body;
  EXPECT_TRUE(h.Data().as_object().contains("f\xEF\xBF\xBD")) << h.body;

  Answer scan = C().Call("GET", Base(id) + "/scan/0/1000?match=" + quillon_test::UrlEncode(P("bin*")));
  ASSERT_TRUE(scan.json.is_object()) << scan.body;
  ASSERT_EQ(scan.Data().at("keys").as_array().size(), 1u) << scan.body;
  // The type shows that the script was given the original bytes: for a key with replaced ones the
  // server would answer "none".
  EXPECT_EQ(redis_test::Str(scan.Data().at("keys").at(0).at("type")), "string");

  // The URL carries the raw bytes percent-encoded. The key as a scan shows it would not do, since
  // replacing the invalid byte loses it.
  Answer del = C().Call("DELETE", Url(Base(id) + "/key", key));
  EXPECT_EQ(del.Code(), 200) << del.body;
  EXPECT_EQ(plain_->Cmd({"EXISTS", key}).integer, 0) << "the exact bytes reach the server";
}

TEST_F(RedisKeys, WritesStoreTheValueAsText) {
  const std::uint64_t id = C().AddRedis(C().Redis().Plain(), 9);
  struct Case {
    std::string value;  // JSON text
    std::string stored;
  };
  // Numbers are stored as plain decimals without an exponent, so 1e21 becomes a 1 with 21 zeros.
  // 18446744073709551615 must stay exact, where a double would round it to ...616. Booleans become
  // 1 and 0, and null an empty string. The last case is 17 bytes in UTF-8: 6 for the word, 3 for
  // the snowman, 1 for the NUL, 4 for the emoji and 3 spaces.
  const std::vector<Case> cases = {
      {"12", "12"},
      {"-3", "-3"},
      {"1.5", "1.5"},
      {"1e21", "1000000000000000000000"},
      {"1e-7", "0.0000001"},
      {"0.1", "0.1"},
      {"18446744073709551615", "18446744073709551615"},
      {"true", "1"},
      {"false", "0"},
      {"null", ""},
      {R"("")", ""},
      {R"("héllo ☃ \u0000 \ud83d\ude00")", std::string("héllo ☃ \0 \xF0\x9F\x98\x80", 17)},
  };
  for (const auto& c : cases) {
    // The value is pasted into the body unquoted, so a string case has to bring its own quotes.
    // All cases write the same key, each replacing the one before.
    Answer a = C().Call("POST", Base(id) + "/string-value",
                        R"({"key":")" + P("w") + R"(","value":)" + c.value + "}");
    ASSERT_EQ(a.Code(), 200) << c.value << ": " << a.body;
    EXPECT_EQ(redis_test::Str(a.Data()), "OK");
    EXPECT_EQ(plain_->Cmd({"GET", P("w")}).str, c.stored) << c.value;
  }
  // Objects and arrays have no single text form and are refused instead of being stored as JSON.
  for (const char* bad : {R"({"a":1})", "[1,2]"}) {
    Answer a = C().Call("POST", Base(id) + "/string-value", R"({"key":")" + P("w") + R"(","value":)" + bad + "}");
    EXPECT_EQ(a.Code(), 400);
    EXPECT_EQ(a.Msg().rfind("保存字符串值失败: a JSON ", 0), 0u) << a.Msg();
  }
  // A missing value is refused, although an explicit null was accepted above and stored as an
  // empty string.
  EXPECT_EQ(C().Call("POST", Base(id) + "/string-value", R"({"key":"k"})").Msg(),
            "Key: 'KeyValue.Value' Error:Field validation for 'Value' failed on the 'required' tag");
  EXPECT_EQ(C().Call("POST", Base(id) + "/string-value", R"({"value":1})").Msg(),
            "Key: 'KeyValue.Key' Error:Field validation for 'Key' failed on the 'required' tag");
  // The field is unsigned, so a negative time already fails while the body is decoded and nothing
  // reaches the server.
  EXPECT_EQ(C().Call("POST", Base(id) + "/string-value", R"({"key":"k","value":1,"timed":-1})").Msg(),
            "json: cannot unmarshal number into field timed of type uint64");
  // 2^64 - 1 does fit the unsigned field, so it passes the decoding and it is the server that
  // refuses it as an expiry, hence the "ERR " after the prefix.
  Answer tooLong = C().Call("POST", Base(id) + "/string-value",
                            R"({"key":")" + P("w") + R"(","value":1,"Timed":18446744073709551615})");
  EXPECT_EQ(tooLong.Msg().rfind("保存字符串值失败: ERR ", 0), 0u) << tooLong.Msg();
}

TEST_F(RedisKeys, WritesWithAndWithoutExpiryAndThroughTheHashRoute) {
  const std::uint64_t id = C().AddRedis(C().Redis().Plain(), 9);
  auto post = [&](const std::string& route, const std::string& body) {
    Answer a = C().Call("POST", Base(id) + route, body);
    EXPECT_EQ(a.Code(), 200) << a.body;
  };
  // The expiry is spelled "Timed" here and "timed" in the next write; both forms are accepted.
  post("/string-value", R"({"key":")" + P("t") + R"(","value":12,"Timed":60})");
  EXPECT_EQ(plain_->Cmd({"GET", P("t")}).str, "12");
  // One second may have gone by since the write, so 59 passes as well as 60.
  EXPECT_GE(plain_->Cmd({"TTL", P("t")}).integer, 59);
  post("/string-value", R"({"key":")" + P("t") + R"(","value":13,"timed":0})");
  EXPECT_EQ(plain_->Cmd({"TTL", P("t")}).integer, -1) << "Timed 0 writes without expiry (and clears one)";

  // The hash route stores a plain string as well: TYPE reports string, not hash.
  post("/hash-value", R"({"key":")" + P("viaHash") + R"(","value":"plain string"})");
  EXPECT_EQ(plain_->Cmd({"TYPE", P("viaHash")}).str, "string");
  EXPECT_EQ(plain_->Cmd({"GET", P("viaHash")}).str, "plain string");
}

TEST_F(RedisKeys, DeletingKeys) {
  const std::uint64_t id = C().AddRedis(C().Redis().Plain(), 9);
  plain_->Must({"SET", P("gone"), "x"});
  // The capture has to exist before the request whose log entry is checked at the end.
  quillon_test::LogCapture log;
  EXPECT_EQ(C().Call("DELETE", Url(Base(id) + "/key", P("gone"))).Code(), 200);
  EXPECT_EQ(plain_->Cmd({"EXISTS", P("gone")}).integer, 0);
  // DEL answers 0 for a missing key, which is no error, so a repeated delete succeeds with null
  // data.
  Answer again = C().Call("DELETE", Url(Base(id) + "/key", P("gone")));
  EXPECT_EQ(again.Code(), 200) << "deleting a missing key succeeds";
  EXPECT_TRUE(again.Data().is_null());
  EXPECT_EQ(C().Call("DELETE", Base(id) + "/key").Msg(), "key不能为空");
  const std::string text = log.Text();
  EXPECT_NE(text.find("redis删除key"), std::string::npos) << text;
  EXPECT_NE(text.find(P("gone")), std::string::npos) << "the key is the logged parameter: " << text;
}

TEST_F(RedisKeys, AServerWithoutScriptsOrDeleteAnswersFailures) {
  // Renaming a command to an empty name disables it, so this server answers EVAL and DEL as
  // unknown commands while SET and SCAN still work.
  PrivateRedis server({"rename-command EVAL \"\"", "rename-command DEL \"\""});
  server.Raw()->Must({"SET", "k", "v"});
  const std::uint64_t id = C().AddRedis(server.Address(), 0);

  Answer scan = C().Call("GET", Base(id) + "/scan/0/10");
  // A failed script gives a general 500 without the server's text, whereas the failed delete below
  // is a 400 that quotes it.
  EXPECT_EQ(scan.Code(), 500) << scan.body;
  EXPECT_EQ(scan.Msg(), "server error");
  EXPECT_EQ(C().Call("GET", Base(id) + "/scan/0/10?match=none*").Code(), 200) << "a page without keys needs no script";

  Answer del = C().Call("DELETE", Url(Base(id) + "/key", "k"));
  EXPECT_EQ(del.Code(), 400) << "a failed delete is not a success";
  EXPECT_EQ(del.Msg().rfind("删除key失败: ERR unknown command", 0), 0u) << del.Msg();
}

TEST_F(RedisKeys, AServerThatStallsFailsWithinSeconds) {
  redis_test::SilentListener silent;
  // The row is written by SQL because saving a record over HTTP tests its connection first, and
  // this server would fail that test.
  auto r = C().Sql("INSERT INTO t_redis (host, password, db, project_id, project, env_id, env) VALUES (?, '', 0, 1, 'p', 1, 'e')",
                   {silent.Address()});
  const std::uint64_t id = r.lastInsertId;
  auto start = Clock::now();
  Answer a = C().Call("GET", Url(Base(id) + "/string-value", "k"));
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  // This prefix belongs to the step that sets up the record's client, so the request ended before
  // it got to reading the key.
  EXPECT_EQ(a.Msg().rfind("redis连接失败: i/o timeout", 0), 0u) << a.Msg();
  EXPECT_LT(took, 3.0);
  EXPECT_EQ(C().Module().Cache().Size(), 0u) << "a client that never connected is not kept";
}

TEST_F(RedisKeys, RestartsAndKilledConnectionsCostTheNextRequestNothing) {
  PrivateRedis server;
  server.Raw()->Must({"SET", "k", "v1"});
  const std::uint64_t id = C().AddRedis(server.Address(), 0);
  const std::string url = Url(Base(id) + "/string-value", "k");
  // The first request leaves a client with an open connection behind, which the stop below then
  // breaks.
  ASSERT_EQ(redis_test::Str(C().Call("GET", url).Data()), "v1");

  server.Stop();
  Answer down = C().Call("GET", url);
  // The message comes from reading the value and not from setting up a client, so the client
  // created earlier is still in use and fails only when it dials again.
  EXPECT_EQ(down.Msg().rfind("获取字符串值失败: connect ", 0), 0u) << down.Msg();
  server.Start();  // an empty server again
  // A different value from before shows that the answer comes from the restarted server and is not
  // a remembered one.
  server.Raw()->Must({"SET", "k", "v2"});
  EXPECT_EQ(redis_test::Str(C().Call("GET", url).Data()), "v2");

  // This time the server stays up and only the pooled connections are cut, so the next request
  // must notice the dead one and dial again.
  server.Raw()->Must({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
  EXPECT_EQ(redis_test::Str(C().Call("GET", url).Data()), "v2");
}

TEST_F(RedisKeys, RacingFirstRequestsShareOneClient) {
  PrivateRedis server;
  auto raw = server.Raw();
  raw->Must({"SET", "k", "v"});
  // A record stored directly, so nothing connected to it yet.
  auto r = C().Sql("INSERT INTO t_redis (host, password, db, project_id, project, env_id, env) VALUES (?, '', 0, 1, 'p', 1, 'e')",
                   {server.Address()});
  const std::string url = Url(Base(r.lastInsertId) + "/string-value", "k");
  std::vector<std::future<Answer>> got;
  // All 16 requests may find the cache without a client for this record. Each must get its answer,
  // and the cache must end up with a single client.
  for (int i = 0; i < 16; ++i) got.push_back(std::async(std::launch::async, [&] { return C().Call("GET", url); }));
  for (auto& f : got) EXPECT_EQ(redis_test::Str(f.get().Data()), "v");
  EXPECT_EQ(C().Module().Cache().Size(), 1u);
  // One client: its connections are all that is open, at most the idle ones it keeps.
  EXPECT_LE(raw->OtherClients(), 16);
  // Deleting the record also drops its cached client and closes its connections. A second client
  // created in the race would not be reached by this and would still show in the server's list.
  C().Module().Service().Delete(r.lastInsertId);
  // The result is not used on purpose: the server may take a moment to notice closed connections,
  // and the check after it reports the count if they are still there.
  quillon_test::Eventually([&] { return raw->OtherClients() == 0; }, std::chrono::seconds(1));
  EXPECT_EQ(raw->OtherClients(), 0) << "no client outside the cache stayed open";
}

// The second number in statm is the resident size in pages, so the first is read just to get past
// it. Multiplied by the page size it gives bytes; if the file cannot be read, the result is 0.
std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST_F(RedisKeys, AHundredMegabyteValueIsServedAndItsMemoryReturns) {
  PrivateRedis server;
  // Under a sanitizer the memory figures mean nothing and 100 MiB take longer than the client's
  // read time-out: a smaller value still goes through every step there.
  const std::size_t size = quillon_test::kRssIsMeaningful ? 100u << 20 : 16u << 20;
  server.Raw()->Must({"SET", "big", std::string(size, 'b')});
  const std::uint64_t id = C().AddRedis(server.Address(), 0);
  // A first request creates the record's client, so that its fixed cost is already part of the
  // cold figure.
  C().Call("GET", Base(id) + "/info");
  ::malloc_trim(0);
  const std::size_t cold = ResidentBytes();
  // An ASSERT inside a lambda ends only the lambda, so after a failed read the test still goes on
  // to its memory checks.
  auto readBig = [&](int times) {
    for (int i = 0; i < times; ++i) {
      Answer a = C().Call("GET", Url(Base(id) + "/string-value", "big"));
      ASSERT_EQ(a.Code(), 200) << a.Msg();
      ASSERT_EQ(a.Data().as_string().size(), size);
    }
    ::malloc_trim(0);
  };
  // The last answer's buffers go a moment after the client has read it, later on a busy machine:
  // the figure is taken once it is under the bound, or after 3 s.
  auto residentBelow = [](std::size_t bound) {
    // Returns the last figure measured, whether or not it got under the bound, so the checks below
    // can fail with a real number. Under a sanitizer the condition is true at once and nothing is
    // waited for.
    std::size_t rss = 0;
    quillon_test::Eventually(
        [&] {
          ::malloc_trim(0);
          rss = ResidentBytes();
          return !quillon_test::kRssIsMeaningful || rss < bound;
        },
        std::chrono::seconds(3));
    return rss;
  };
  // Two reads warm up the allocator, and four more must then add almost nothing. The first bound
  // of 64 MiB is less than one value of 100 MiB, so a single kept copy would break it. The second
  // allows 16 MiB for four reads, so a loss of more than 4 MiB per read would show.
  readBig(2);
  const std::size_t warm = residentBelow(cold + (64u << 20));
  readBig(4);
  const std::size_t after = residentBelow(warm + (16u << 20));
  // Neither a request nor an idle connection keeps the value (the allocator keeps some free
  // memory of its own after large blocks, hence the allowance).
  if (quillon_test::kRssIsMeaningful) {
    EXPECT_LT(warm, cold + (64u << 20)) << "cold " << cold << ", warm " << warm;
    EXPECT_LT(after, warm + (16u << 20)) << "warm " << warm << ", after " << after;
  }

  // The HTTP layer refuses a form body that large; the server stays up and answers the next one.
  const std::string huge = R"({"key":"big2","value":")" + std::string(size, 'w') + R"("})";
  Answer refused = C().Call("POST", Base(id) + "/string-value", huge);
  // The HTTP status itself is compared here, not the code inside a JSON answer as elsewhere.
  EXPECT_EQ(refused.status, 413);
  const std::string large = R"({"key":"big3","value":")" + std::string(3u << 20, 'w') + R"("})";
  // A body of 3 MiB must still pass, so the limit lies above that size. STRLEN then confirms the
  // full 3145728 bytes without sending the value back.
  EXPECT_EQ(C().Call("POST", Base(id) + "/string-value", large).Code(), 200);
  EXPECT_EQ(server.Raw()->Cmd({"STRLEN", "big3"}).integer, 3 << 20);
}

TEST_F(RedisKeys, TheSchemaTestRoute) {
  struct Case {
    std::string body;
    std::string part;  // of the message; "" = success
  };
  // A price of 0 is refused just like -1, so the lower bound is exclusive. A missing property is
  // named in the message, and a body that is no JSON gets a message of its own.
  const std::vector<Case> cases = {
      {R"({"id":1,"name":"pen","price":2.5})", ""},
      {R"({"id":1,"name":"pen","price":0})", "price"},
      {R"({"id":1,"price":3})", "Missing required property 'name'"},
      {R"({"id":1,"name":"pen","price":-1,"extra":true})", "price"},
      {"not json", "the document is no JSON"},
  };
  for (const auto& c : cases) {
    Answer a = C().CallAs("", "POST", "/api/redis/test", c.body);
    if (c.part.empty()) {
      EXPECT_EQ(a.Code(), 200) << a.body;
      EXPECT_TRUE(a.Data().is_null());
    } else {
      EXPECT_EQ(a.Code(), 400) << c.body;
      EXPECT_NE(a.Msg().find(c.part), std::string::npos) << a.Msg();
    }
  }
  // This body breaks the schema in more than one place: id is a string, name a number and price is
  // missing. The violations are reported together in one message, separated by '|'.
  Answer many = C().CallAs("", "POST", "/api/redis/test", R"({"id":"1","name":2})");
  EXPECT_NE(many.Msg().find('|'), std::string::npos) << many.Msg();
}

}  // namespace
