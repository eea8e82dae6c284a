// The request counters and the text format of the metrics page.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/metrics/metrics.hpp"

namespace {

using base::metrics::RequestStats;
using namespace std::chrono_literals;

// Wrapping the line in newlines makes only a whole line match: a sample ending in " 2" is not
// found in one ending in " 20". The page must therefore start with a newline for its first line to
// be found, which is why the tests begin with page = "\n".
bool Has(const std::string& page, const std::string& line) { return page.find("\n" + line + "\n") != std::string::npos; }

TEST(Metrics, CountsByRouteAndCodeWithACumulativeHistogram) {
  RequestStats stats;
  auto& one = stats.Add("GET", "/api/sys/accounts/:id");
  stats.Add("POST", "/api/never");
  one.Record(200, 300us);     // first bucket
  one.Record(200, 7ms);       // third bucket (le 0.01)
  one.Record(501, 20s);       // above every bound
  // This sample is reported with an empty method and the route "unmatched".
  stats.Unmatched().Record(404, 1us);
  std::string page = "\n";
  stats.Write(page);

  EXPECT_TRUE(Has(page, R"(quillon_http_requests_total{method="GET",route="/api/sys/accounts/:id",code="200"} 2)")) << page;
  EXPECT_TRUE(Has(page, R"(quillon_http_requests_total{method="GET",route="/api/sys/accounts/:id",code="501"} 1)"));
  EXPECT_TRUE(Has(page, R"(quillon_http_requests_total{method="",route="unmatched",code="404"} 1)"));
  // Buckets are cumulative. 300us counts from 0.001 on, 7ms joins it at 0.01, and 20s is past the
  // bound of 10, so it shows only in +Inf: 1, 1, 2, 2, 3.
  const char* buckets[][2] = {{"0.001", "1"}, {"0.005", "1"}, {"0.01", "2"}, {"10", "2"}, {"+Inf", "3"}};
  for (const auto& [le, n] : buckets)
    EXPECT_TRUE(Has(page, std::string(R"(quillon_http_request_duration_seconds_bucket{method="GET",route="/api/sys/accounts/:id",le=")") +
                              le + "\"} " + n))
        << le;
  EXPECT_TRUE(Has(page, R"(quillon_http_request_duration_seconds_count{method="GET",route="/api/sys/accounts/:id"} 3)"));
  // The sum is in seconds: 0.0003 + 0.007 + 20 = 20.0073.
  EXPECT_TRUE(Has(page, R"(quillon_http_request_duration_seconds_sum{method="GET",route="/api/sys/accounts/:id"} 20.0073)"));
  // A route without requests has no samples; each family has one header.
  EXPECT_EQ(page.find("/api/never"), std::string::npos);
  EXPECT_TRUE(Has(page, "# TYPE quillon_http_requests_total counter"));
  EXPECT_TRUE(Has(page, "# TYPE quillon_http_request_duration_seconds histogram"));
}

TEST(Metrics, CodesBeyondTheSlotsAreCountedAsOther) {
  RequestStats stats;
  auto& r = stats.Add("GET", "/x");
  // Records three more distinct codes than there are slots, so the last three share the "other"
  // sample.
  for (int code = 400; code < 400 + base::metrics::RouteStats::kCodeSlots + 3; ++code) r.Record(code, 1ms);
  // A code that already holds a slot keeps counting there after the slots are full, so 400 reaches
  // 2 and "other" stays at 3.
  r.Record(400, 1ms);
  std::string page = "\n";
  stats.Write(page);
  EXPECT_TRUE(Has(page, R"(quillon_http_requests_total{method="GET",route="/x",code="400"} 2)")) << page;
  EXPECT_TRUE(Has(page, R"(quillon_http_requests_total{method="GET",route="/x",code="other"} 3)")) << page;
  // The literal depends on the slot count: with more than 8 slots, 408 would get a line of its
  // own.
  EXPECT_EQ(page.find("code=\"408\""), std::string::npos);
}

TEST(Metrics, ConcurrentRecordingLosesNothing) {
  RequestStats stats;
  auto& r = stats.Add("GET", "/hot");
  constexpr int kThreads = 8, kEach = 20000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&r, t] {
      // Odd i gives 200, so 8 threads record it 10000 times each. Even i gives 400, 401 or 402 by
      // thread, so several threads race to claim the same new code.
      for (int i = 0; i < kEach; ++i) r.Record(i % 2 ? 200 : 400 + t % 3, 1ms);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(r.Count(), std::uint64_t{kThreads} * kEach);
  std::string page = "\n";
  stats.Write(page);
  EXPECT_TRUE(Has(page, R"(quillon_http_requests_total{method="GET",route="/hot",code="200"} 80000)")) << page;
  // Codes claimed by racing threads each appear once.
  for (const char* code : {"400", "401", "402"})
    EXPECT_EQ(page.find(std::string("code=\"") + code + "\""), page.rfind(std::string("code=\"") + code + "\"")) << code;
}

TEST(Metrics, LabelValuesAreEscapedAndProcessFiguresRead) {
  EXPECT_EQ(base::metrics::EscapeLabelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
  std::string out;
  base::metrics::WriteGauge(out, "g", "help text", 2.5);
  EXPECT_EQ(out, "# HELP g help text\n# TYPE g gauge\ng 2.5\n");
  EXPECT_GT(base::metrics::ResidentBytes(), 0);
  // Expects at least standard input, output and error to be open in the test process.
  EXPECT_GE(base::metrics::OpenFds(), 3);
}

}  // namespace
