// Per-request cost of counting a request (one counter by route and code, one latency
// observation): our atomic counters beside prometheus-cpp's core library, on one thread and on
// several threads hitting the same route (the hot path: one busy route, many workers).
#include <benchmark/benchmark.h>

#include <chrono>

#include "base/metrics/metrics.hpp"

#ifdef QUILLON_BENCH_PROMETHEUS
#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#endif

namespace {

using namespace std::chrono_literals;

base::metrics::RequestStats& Ours() {
  static base::metrics::RequestStats stats;
  return stats;
}
base::metrics::RouteStats& OurRoute() {
  static base::metrics::RouteStats& r = Ours().Add("GET", "/api/dbs/:id/exec-sql");
  return r;
}

void BM_OursRecord(benchmark::State& state) {
  auto& r = OurRoute();
  int i = 0;
  for (auto _ : state) r.Record((++i & 15) == 0 ? 400 : 200, 1200us);
}
BENCHMARK(BM_OursRecord)->ThreadRange(1, 8)->UseRealTime();

// With the two clock reads Dispatch adds around the handler chain.
void BM_OursRecordWithClock(benchmark::State& state) {
  auto& r = OurRoute();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::ClobberMemory();
    r.Record(200, std::chrono::steady_clock::now() - start);
  }
}
BENCHMARK(BM_OursRecordWithClock)->ThreadRange(1, 8)->UseRealTime();

// A page of 60 routes that all had requests.
void BM_OursPage(benchmark::State& state) {
  base::metrics::RequestStats page;
  for (int k = 0; k < 60; ++k) page.Add("GET", "/api/route/" + std::to_string(k)).Record(200, 1ms);
  for (auto _ : state) {
    std::string out;
    page.Write(out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_OursPage);

#ifdef QUILLON_BENCH_PROMETHEUS
struct Prom {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  prometheus::Family<prometheus::Counter>& requests =
      prometheus::BuildCounter().Name("quillon_http_requests_total").Help("h").Register(*registry);
  prometheus::Family<prometheus::Histogram>& latency =
      prometheus::BuildHistogram().Name("quillon_http_request_duration_seconds").Help("h").Register(*registry);
  // Label lookups done once, as a route table would cache them.
  prometheus::Counter& ok = requests.Add({{"method", "GET"}, {"route", "/api/dbs/:id/exec-sql"}, {"code", "200"}});
  prometheus::Counter& bad = requests.Add({{"method", "GET"}, {"route", "/api/dbs/:id/exec-sql"}, {"code", "400"}});
  prometheus::Histogram& hist = latency.Add({{"method", "GET"}, {"route", "/api/dbs/:id/exec-sql"}},
                                            prometheus::Histogram::BucketBoundaries{0.001, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                                                    0.25, 0.5, 1, 2.5, 5, 10});
};
Prom& P() {
  static Prom p;
  return p;
}

void BM_PrometheusCppCachedRecord(benchmark::State& state) {
  auto& p = P();
  int i = 0;
  for (auto _ : state) {
    ((++i & 15) == 0 ? p.bad : p.ok).Increment();
    p.hist.Observe(0.0012);
  }
}
BENCHMARK(BM_PrometheusCppCachedRecord)->ThreadRange(1, 8)->UseRealTime();

// Codes are known only after the handler: a label lookup per request unless codes are cached too.
void BM_PrometheusCppLookupRecord(benchmark::State& state) {
  auto& p = P();
  for (auto _ : state) {
    p.requests.Add({{"method", "GET"}, {"route", "/api/dbs/:id/exec-sql"}, {"code", "200"}}).Increment();
    p.hist.Observe(0.0012);
  }
}
BENCHMARK(BM_PrometheusCppLookupRecord)->ThreadRange(1, 8)->UseRealTime();

void BM_PrometheusCppPage(benchmark::State& state) {
  Prom p;
  for (int k = 0; k < 60; ++k)
    p.latency.Add({{"method", "GET"}, {"route", "/api/route/" + std::to_string(k)}},
                  prometheus::Histogram::BucketBoundaries{0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10})
        .Observe(0.001);
  prometheus::TextSerializer s;
  for (auto _ : state) benchmark::DoNotOptimize(s.Serialize(p.registry->Collect()));
}
BENCHMARK(BM_PrometheusCppPage);
#endif

}  // namespace
