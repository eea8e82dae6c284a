/*
 * Counts requests per route and renders the counters as Prometheus text. Record adds to the shard
 * of the calling thread, and the write methods add the shards up again when a page is built.
 * RequestStats::Write walks the routes and hands each one the output string, to which the sample
 * helpers append. All atomics are relaxed: they lose no addition, but a page built during traffic
 * may show one counter of a request before another.
 */
#include "base/metrics/metrics.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

namespace base::metrics {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

void AppendNumber(std::string& out, double v) {
  if (v == static_cast<double>(static_cast<long long>(v)) && v < 9e15 && v > -9e15) {
    fmt::format_to(std::back_inserter(out), "{}", static_cast<long long>(v));
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

void AppendLabels(std::string& out, std::initializer_list<Label> labels) {
  if (labels.size() == 0) return;
  out += '{';
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) out += ',';
    first = false;
    out += k;
    out += "=\"";
    out += EscapeLabelValue(v);
    out += '"';
  }
  out += '}';
}

// Microseconds to seconds as text: 2500000 becomes "2.5", 1000 becomes "0.001".
std::string Seconds(std::uint64_t us) { return fmt::format("{}", static_cast<double>(us) / 1e6); }

// The bounds as the page writes them, made once.
const std::array<std::string, kLatencyBoundsUs.size()> kBoundTexts = [] {
  std::array<std::string, kLatencyBoundsUs.size()> t;
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = Seconds(kLatencyBoundsUs[i]);
  return t;
}();

}  // namespace

namespace {
// Threads take shards in turn, so up to kShards busy workers each add to their own lines.
std::atomic<unsigned> nextShard{0};
}  // namespace

RouteStats::RouteStats(std::string method, std::string pattern)
    : method_(std::move(method)), pattern_(std::move(pattern)) {
  // Without this the slots would hold 0, which Record takes for a claimed code; no slot would be
  // free and nearly all codes would be counted as "other".
  for (auto& c : codes_) c.store(kEmpty, kRelaxed);
}

void RouteStats::Record(int code, std::chrono::nanoseconds took) noexcept {
  // Chosen once per thread and kept for every route, as the counter is shared by all RouteStats.
  // The ninth thread wraps round to shard 0, which is why the shards still need atomic additions.
  thread_local const unsigned mine = nextShard.fetch_add(1, kRelaxed) % kShards;
  Shard& shard = shards_[mine];
  // A code equal to the free-slot mark is shifted by one, so it cannot be mistaken for an empty
  // slot.
  if (code == kEmpty) code = kEmpty + 1;
  bool counted = false;
  // Slots fill from the front and are never released, so a known code is met before any free slot.
  // Codes 200, 404, 200 use slots 0, 1, 0; a ninth distinct code finds no slot and goes to
  // otherCodes. The slot index is the same in every shard, because the code table is shared.
  for (int i = 0; i < kCodeSlots; ++i) {
    int seen = codes_[i].load(kRelaxed);
    // A free slot is claimed; when another thread claimed it first, it may have taken this code.
    if (seen == code || (seen == kEmpty && (codes_[i].compare_exchange_strong(seen, code, kRelaxed) || seen == code))) {
      shard.codes[i].fetch_add(1, kRelaxed);
      counted = true;
      break;
    }
  }
  if (!counted) shard.otherCodes.fetch_add(1, kRelaxed);

  const auto us = static_cast<std::uint64_t>(took.count() < 0 ? 0 : took.count() / 1000);
  // Bounds are inclusive, as the "le" label demands: 1000 us stays in bucket 0, 1001 us goes to
  // bucket 1, and 12 s passes all twelve bounds into bucket 12.
  std::size_t b = 0;
  while (b < kLatencyBoundsUs.size() && us > kLatencyBoundsUs[b]) ++b;
  shard.buckets[b].fetch_add(1, kRelaxed);
  shard.sumUs.fetch_add(us, kRelaxed);
}

// Each Record adds to exactly one bucket, so the sum of all buckets is the number of requests.
std::uint64_t RouteStats::Count() const {
  std::uint64_t n = 0;
  for (const auto& s : shards_)
    for (const auto& b : s.buckets) n += b.load(kRelaxed);
  return n;
}

void RouteStats::WriteCounts(std::string& out) const {
  for (int i = 0; i < kCodeSlots; ++i) {
    const int code = codes_[i].load(kRelaxed);
    // Slots are claimed in order, so the first empty one ends the list.
    if (code == kEmpty) break;
    std::uint64_t n = 0;
    for (const auto& s : shards_) n += s.codes[i].load(kRelaxed);
    const std::string text = std::to_string(code);
    WriteSample(out, "quillon_http_requests_total", {{"method", method_}, {"route", pattern_}, {"code", text}}, n);
  }
  std::uint64_t other = 0;
  for (const auto& s : shards_) other += s.otherCodes.load(kRelaxed);
  if (other != 0)
    WriteSample(out, "quillon_http_requests_total", {{"method", method_}, {"route", pattern_}, {"code", "other"}},
                other);
}

void RouteStats::WriteLatency(std::string& out) const {
  // Read once, so the cumulative buckets, +Inf and the count agree within this page.
  std::array<std::uint64_t, kBuckets> n{};
  std::uint64_t sumUs = 0;
  for (const auto& s : shards_) {
    for (std::size_t i = 0; i < kBuckets; ++i) n[i] += s.buckets[i].load(kRelaxed);
    sumUs += s.sumUs.load(kRelaxed);
  }
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kLatencyBoundsUs.size(); ++i) {
    // Prometheus buckets include all smaller ones: stored counts 3, 2, 0 are written as 3, 5, 5.
    cumulative += n[i];
    WriteSample(out, "quillon_http_request_duration_seconds_bucket",
                {{"method", method_}, {"route", pattern_}, {"le", kBoundTexts[i]}}, cumulative);
  }
  // Adds the requests above the last bound, so +Inf equals the total, which is also written as the
  // count below.
  cumulative += n.back();
  WriteSample(out, "quillon_http_request_duration_seconds_bucket",
              {{"method", method_}, {"route", pattern_}, {"le", "+Inf"}}, cumulative);
  out += "quillon_http_request_duration_seconds_sum";
  AppendLabels(out, {{"method", method_}, {"route", pattern_}});
  out += ' ';
  out += Seconds(sumUs);
  out += '\n';
  WriteSample(out, "quillon_http_request_duration_seconds_count", {{"method", method_}, {"route", pattern_}},
              cumulative);
}

RouteStats& RequestStats::Add(std::string_view method, std::string_view pattern) {
  // A deque growing at its end leaves its elements in place, so references handed out earlier stay
  // valid; RouteStats cannot be copied or moved, so a vector would not do.
  return routes_.emplace_back(std::string(method), std::string(pattern));
}

void RequestStats::Write(std::string& out) const {
  WriteHeader(out, "quillon_http_requests_total", "counter",
              "Requests answered, by method, route pattern and code (the envelope code for API routes, "
              "the HTTP status otherwise).");
  // The text format wants all samples of one metric family together, hence one pass over the
  // routes for the counts and a second for the latencies.
  for (const auto& r : routes_) r.WriteCounts(out);
  unmatched_.WriteCounts(out);
  WriteHeader(out, "quillon_http_request_duration_seconds", "histogram",
              "Time the handlers of a route took, by method and route pattern.");
  // Routes never asked for are left out: the page stays short on a console with many routes.
  for (const auto& r : routes_)
    if (r.Count() > 0) r.WriteLatency(out);
  if (unmatched_.Count() > 0) unmatched_.WriteLatency(out);
}

void WriteHeader(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void WriteSample(std::string& out, std::string_view name, std::initializer_list<Label> labels, double value) {
  out += name;
  AppendLabels(out, labels);
  out += ' ';
  AppendNumber(out, value);
  out += '\n';
}

// Integers are written directly rather than through double, so counts above 2^53 stay exact.
void WriteSample(std::string& out, std::string_view name, std::initializer_list<Label> labels, std::uint64_t value) {
  out += name;
  AppendLabels(out, labels);
  fmt::format_to(std::back_inserter(out), " {}\n", value);
}

void WriteGauge(std::string& out, std::string_view name, std::string_view help, double value) {
  WriteHeader(out, name, "gauge", help);
  WriteSample(out, name, {}, value);
}

// One pass over the input, so the backslashes added here are not escaped again.
std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char ch : v) {
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '"') {
      out += "\\\"";
    } else if (ch == '\n') {
      out += "\\n";
    } else {
      out += ch;
    }
  }
  return out;
}

long long ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  long long size = 0, resident = 0;
  const int got = std::fscanf(f, "%lld %lld", &size, &resident);
  std::fclose(f);
  if (got != 2) return -1;
  // statm counts in pages: 2560 resident pages of 4096 bytes give 10485760.
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Names starting with a dot ("." and "..") are skipped. With descriptors 0, 1 and 2 open, the
// directory adds a fourth, and 4 - 1 gives 3.
long long OpenFds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  long long n = 0;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

}  // namespace base::metrics
