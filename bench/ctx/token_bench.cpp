// Costs on every request: verifying the token, and writing a typical paged answer as JSON.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/json.hpp>

#include "base/ctx/token.hpp"
#include "base/model/describe.hpp"
#include "base/model/model.hpp"
#include "base/model/result.hpp"

namespace {

// The benchmarks time single steps of a request: making a token, checking one, turning a page of
// records into JSON and formatting a date-time. The settings constant is initialised before main,
// so the signing key is in place when the first benchmark asks for a token. Inputs are built ahead
// of each timed loop, and results go to DoNotOptimize so that the work is not dropped. The two
// reference benchmarks do comparable work with bare OpenSSL and Boost.JSON, which gives the other
// figures something to be read against.
const bool kSettings = [] {
  base::ctx::SetTokenSettings("a-benchmark-signing-key-of-32-bytes", 60);
  return true;
}();

void BM_CreateToken(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(base::ctx::CreateToken(12, "admin"));
}
BENCHMARK(BM_CreateToken);

void BM_ParseToken(benchmark::State& state) {
  const std::string token = base::ctx::CreateToken(12, "admin");
  for (auto _ : state) {
    auto p = base::ctx::ParseToken(token);
    // A refusal would mean that the failure path is being timed, so it is reported as an error.
    if (!p) state.SkipWithError("token refused");
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_ParseToken);

// Reference: one bare HMAC-SHA256 over a token's signing input, the floor of a token check.
void BM_Reference_HmacSha256(benchmark::State& state) {
  const std::string key = "a-benchmark-signing-key-of-32-bytes";
  const std::string token = base::ctx::CreateToken(12, "admin");
  // Cuts at the last dot: a token "h.p.s" leaves "h.p", the part the signature covers.
  const std::string input = token.substr(0, token.rfind('.'));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    // The one-shot call takes the key anew each time, so key setup is part of the measured cost.
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), mac, &len);
    benchmark::DoNotOptimize(mac);
  }
}
BENCHMARK(BM_Reference_HmacSha256);

void BM_ParseTokenForged(benchmark::State& state) {
  std::string token = base::ctx::CreateToken(12, "admin");
  // The replacement differs from what was there: 'A' becomes 'B' and any other character becomes
  // 'A'. The length stays the same.
  token.back() = token.back() == 'A' ? 'B' : 'A';
  for (auto _ : state) benchmark::DoNotOptimize(base::ctx::ParseToken(token));
}
BENCHMARK(BM_ParseTokenForged);

// A machine list row as the console sends it.
struct MachineVO : base::model::Model {
  std::string Name;
  std::string Ip;
  int Port = 22;
  std::string Username;
  std::int8_t Status = 1;
  std::uint64_t ProjectId = 0;
};
// A field added to the struct is not in this list until its name is written here too.
QUILLON_RECORD(MachineVO, (base::model::Model), (Name, Ip, Port, Username, Status, ProjectId))

void BM_PageResultJson(benchmark::State& state) {
  base::model::PageResult<MachineVO> page;
  // The total counts rows over all pages, so 25 goes with the 10 rows held here.
  page.Total = 25;
  for (int i = 0; i < 10; ++i) {
    MachineVO m;
    m.Id = static_cast<std::uint64_t>(100 + i);
    m.CreateTime = base::model::DateTime::Now();
    m.UpdateTime = m.CreateTime;
    m.Creator = m.Modifier = "admin";
    m.CreatorId = m.ModifierId = 1;
    m.Name = "web-server-" + std::to_string(i);
    m.Ip = "10.0.0." + std::to_string(i);
    m.Username = "root";
    m.ProjectId = 3;
    page.List.push_back(std::move(m));
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    // What a handler's `rc.ResData = page` and the success answer do.
    std::string body = base::model::Success(base::model::ToJson(page)).ToJson();
    // The page does not change between iterations, so the last size stands for all of them.
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PageResultJson);

// Reference: the same envelope built by hand as a Boost.JSON value (date-times already text) and
// serialised, i.e. what any JSON writer must do at least.
void BM_Reference_BoostJsonPage(benchmark::State& state) {
  // Formatted once outside the loop, which keeps date formatting out of the reference figure.
  const std::string now = base::model::DateTime::Now().ToRfc3339();
  for (auto _ : state) {
    boost::json::array list;
    list.reserve(10);
    for (int i = 0; i < 10; ++i) {
      list.push_back(boost::json::object{{"id", 100 + i},
                                         {"createTime", now},
                                         {"creatorId", 1},
                                         {"creator", "admin"},
                                         {"updateTime", now},
                                         {"modifierId", 1},
                                         {"modifier", "admin"},
                                         {"name", "web-server-" + std::to_string(i)},
                                         {"ip", "10.0.0." + std::to_string(i)},
                                         {"port", 22},
                                         {"username", "root"},
                                         {"status", 1},
                                         {"projectId", 3}});
    }
    // The list is moved, not copied, into the envelope; each iteration builds a new one.
    boost::json::object envelope{{"code", 200},
                                 {"msg", "success"},
                                 {"data", boost::json::object{{"total", 25}, {"list", std::move(list)}}}};
    std::string body = boost::json::serialize(envelope);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_Reference_BoostJsonPage);

// The two halves of the above: record to JSON value, JSON value to text.
void BM_PageResultToValue(benchmark::State& state) {
  base::model::PageResult<MachineVO> page;
  page.Total = 25;
  MachineVO m;
  m.CreateTime = base::model::DateTime::Now();
  m.UpdateTime = m.CreateTime;
  m.Name = "web-server";
  // Ten copies of one row. Fields not set above keep their defaults, such as an empty Ip, so these
  // rows carry less text than those of BM_PageResultJson.
  page.List.assign(10, m);
  for (auto _ : state) benchmark::DoNotOptimize(base::model::ToJson(page));
}
BENCHMARK(BM_PageResultToValue);

void BM_DateTimeText(benchmark::State& state) {
  // The clock is read once, so the loop times formatting alone. A page of ten rows holds twenty
  // such values in CreateTime and UpdateTime.
  auto t = base::model::DateTime::Now();
  for (auto _ : state) benchmark::DoNotOptimize(t.ToRfc3339());
}
BENCHMARK(BM_DateTimeText);

}  // namespace
