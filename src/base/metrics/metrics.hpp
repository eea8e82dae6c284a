#pragma once
// What the /metrics page shows, in the Prometheus text format: counters of requests per route
// pattern and answer code with their latency, plus gauges read when the page is asked for.
//
// Recording runs on every request, so it takes no lock and allocates nothing: a few relaxed
// atomic additions on the route's own counters (each route's block sits on its own cache lines).
// Labels are only route patterns, methods and codes: never a path as sent, a key name or SQL.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace base::metrics {

// Upper bounds of the latency buckets in microseconds (the page gives them in seconds).
inline constexpr std::array<std::uint64_t, 12> kLatencyBoundsUs = {
    1'000, 5'000, 10'000, 25'000, 50'000, 100'000, 250'000, 500'000, 1'000'000, 2'500'000, 5'000'000, 10'000'000};

// The counters of one route: answers by code (the first kCodeSlots distinct codes each get a
// counter of their own, later ones are counted together as "other") and a latency histogram.
// The counters are split into shards on cache lines of their own, a thread always adding to the
// same one: workers answering one busy route do not fight over one line. The code table is
// shared; once its codes are known it is only read.
class RouteStats {
 public:
  static constexpr int kCodeSlots = 8;
  static constexpr int kShards = 8;

  RouteStats(std::string method, std::string pattern);
  RouteStats(const RouteStats&) = delete;
  RouteStats& operator=(const RouteStats&) = delete;

  void Record(int code, std::chrono::nanoseconds took) noexcept;

  const std::string& Method() const { return method_; }
  const std::string& Pattern() const { return pattern_; }
  // Requests recorded so far (the histogram's count).
  std::uint64_t Count() const;
  // Appends this route's samples of the request counter and of the histogram.
  void WriteCounts(std::string& out) const;
  void WriteLatency(std::string& out) const;

 private:
  static constexpr int kEmpty = INT32_MIN;
  static constexpr std::size_t kBuckets = kLatencyBoundsUs.size() + 1;  // last: above all bounds
  struct alignas(64) Shard {
    std::array<std::atomic<std::uint64_t>, kCodeSlots> codes{};
    std::atomic<std::uint64_t> otherCodes{0};
    std::array<std::atomic<std::uint64_t>, kBuckets> buckets{};
    std::atomic<std::uint64_t> sumUs{0};
  };
  std::uint64_t Sum(std::atomic<std::uint64_t> Shard::*field) const;

  const std::string method_;
  const std::string pattern_;
  alignas(64) std::array<std::atomic<int>, kCodeSlots> codes_{};  // kEmpty until claimed
  std::array<Shard, kShards> shards_;
};

// Every route's counters, and one block for requests that matched no route. Routes are added
// while the route tree is built (before serving); recording and writing need no lock then.
class RequestStats {
 public:
  RequestStats() = default;
  RequestStats(const RequestStats&) = delete;
  RequestStats& operator=(const RequestStats&) = delete;

  // A stable block for the route (its address never changes).
  RouteStats& Add(std::string_view method, std::string_view pattern);
  RouteStats& Unmatched() { return unmatched_; }
  // Every route added so far, in the order added (the route tests list what is registered).
  const std::deque<RouteStats>& Routes() const { return routes_; }
  // quillon_http_requests_total and quillon_http_request_duration_seconds, with their headers.
  void Write(std::string& out) const;

 private:
  std::deque<RouteStats> routes_;
  RouteStats unmatched_{"", "unmatched"};
};

using Label = std::pair<std::string_view, std::string_view>;

// "# HELP" and "# TYPE" lines of a metric family.
void WriteHeader(std::string& out, std::string_view name, std::string_view type, std::string_view help);
// One sample line: name{k="v",...} value. Label values are escaped as the format demands.
void WriteSample(std::string& out, std::string_view name, std::initializer_list<Label> labels, double value);
void WriteSample(std::string& out, std::string_view name, std::initializer_list<Label> labels, std::uint64_t value);
// A gauge with its header and one unlabelled sample.
void WriteGauge(std::string& out, std::string_view name, std::string_view help, double value);
// Backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view v);

// The process's resident memory in bytes and its open descriptors (from /proc; -1 when unreadable).
long long ResidentBytes();
long long OpenFds();

// The media type of the page.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace base::metrics
