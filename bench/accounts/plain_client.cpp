// The database work of one account-list page done by a bare Connector/C client: N threads, each
// with its own connection, run the count statement and the page statement in a loop. The rate of
// these pairs is what the HTTP answer could reach if everything around the database were free.
//
//   plain_client --threads 64 --seconds 10 --warmup 2 [--text] COUNT_SQL PAGE_SQL
//
// Server and login from QUILLON_MYSQL_{HOST,PORT,USER,PASSWORD,DB} (never on the command line).
// Default: each statement prepared once per connection and executed again and again, results bound
// as text like the console's pool reads them. --text sends them over the text protocol instead.
// Prints one line: "pairs=N seconds=S pairs_per_sec=R total=T rows=K cpu=C p50_ms=A p99_ms=B" (C: CPU
// seconds this process used during the counted seconds; A, B: median and 99th percentile of a pair).
#include <mysql.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string Env(const char* name, const char* fallback = nullptr) {
  const char* v = std::getenv(name);
  if (v && *v) return v;
  if (fallback) return fallback;
  std::fprintf(stderr, "plain_client: %s is not set\n", name);
  std::exit(2);
}

struct Settings {
  std::string host, user, password, db;
  unsigned port = 3306;
  int threads = 64;
  double seconds = 10;
  double warmup = 2;
  bool text = false;
  std::string countSql, pageSql;
};

// 0: warming up, 1: counting, 2: stop.
std::atomic<int> phase{0};
std::atomic<int> ready{0};
std::atomic<bool> failed{false};

void Fail(const char* what, const char* detail) {
  std::fprintf(stderr, "plain_client: %s: %s\n", what, detail);
  failed = true;
  phase = 2;
}

// One prepared statement with every column bound as text.
class Stmt {
 public:
  bool Prepare(MYSQL* m, const std::string& sql) {
    st_ = mysql_stmt_init(m);
    if (!st_) return false;
    if (mysql_stmt_prepare(st_, sql.data(), sql.size()) != 0) return false;
    MYSQL_RES* meta = mysql_stmt_result_metadata(st_);
    if (!meta) return false;
    unsigned n = mysql_num_fields(meta);
    mysql_free_result(meta);
    binds_.assign(n, MYSQL_BIND{});
    bufs_.assign(n, std::string(256, '\0'));
    lens_.assign(n, 0);
    nulls_.assign(n, 0);
    errs_.assign(n, 0);
    for (unsigned i = 0; i < n; ++i) {
      MYSQL_BIND& b = binds_[i];
      std::memset(&b, 0, sizeof b);
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = bufs_[i].data();
      b.buffer_length = bufs_[i].size();
      b.length = &lens_[i];
      b.is_null = &nulls_[i];
      b.error = &errs_[i];
    }
    return mysql_stmt_bind_result(st_, binds_.data()) == 0;
  }

  // Runs it and reads every row; returns the number of rows, -1 on failure. `first` gets the first
  // column of the first row.
  long Run(std::string* first) {
    if (mysql_stmt_execute(st_) != 0 || mysql_stmt_store_result(st_) != 0) return -1;
    long rows = 0;
    for (;;) {
      int rc = mysql_stmt_fetch(st_);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) return -1;
      if (rows == 0 && first && !binds_.empty()) first->assign(bufs_[0].data(), lens_[0]);
      ++rows;
    }
    mysql_stmt_free_result(st_);
    return rows;
  }

  const char* Error() const { return st_ ? mysql_stmt_error(st_) : "out of memory"; }
  ~Stmt() {
    if (st_) mysql_stmt_close(st_);
  }

 private:
  MYSQL_STMT* st_ = nullptr;
  std::vector<MYSQL_BIND> binds_;
  std::vector<std::string> bufs_;
  std::vector<unsigned long> lens_;
  std::vector<my_bool> nulls_, errs_;
};

long RunText(MYSQL* m, const std::string& sql, std::string* first) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return -1;
  MYSQL_RES* res = mysql_store_result(m);
  if (!res) return -1;
  long rows = 0;
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    unsigned long* lens = mysql_fetch_lengths(res);
    if (rows == 0 && first && row[0]) first->assign(row[0], lens[0]);
    ++rows;
  }
  mysql_free_result(res);
  return rows;
}

struct Outcome {
  long long pairs = 0;
  std::vector<float> micros;  // duration of each counted pair
  std::string total;
  long rows = -1;
};

void Worker(const Settings& s, Outcome& out) {
  mysql_thread_init();
  MYSQL* m = mysql_init(nullptr);
  unsigned proto = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &proto);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  Stmt count, page;
  bool ok = mysql_real_connect(m, s.host.c_str(), s.user.c_str(), s.password.c_str(), s.db.c_str(), s.port, nullptr,
                               CLIENT_MULTI_RESULTS) != nullptr;
  if (!ok) {
    Fail("connect", mysql_error(m));
  } else if (!s.text && !count.Prepare(m, s.countSql)) {
    Fail("prepare count", count.Error());
    ok = false;
  } else if (!s.text && !page.Prepare(m, s.pageSql)) {
    Fail("prepare page", page.Error());
    ok = false;
  }
  ++ready;
  if (ok) {
    // The first pair's answers are what the script checks against the HTTP answer.
    bool first = true;
    while (phase.load(std::memory_order_relaxed) != 2) {
      const auto start = std::chrono::steady_clock::now();
      std::string total;
      long n = s.text ? RunText(m, s.countSql, &total) : count.Run(&total);
      long rows = n < 0 ? -1 : (s.text ? RunText(m, s.pageSql, nullptr) : page.Run(nullptr));
      if (n < 0 || rows < 0) {
        Fail("statement", s.text ? mysql_error(m) : (n < 0 ? count.Error() : page.Error()));
        break;
      }
      if (first) {
        out.total = total;
        out.rows = rows;
        first = false;
      }
      if (phase.load(std::memory_order_relaxed) == 1) {
        ++out.pairs;
        out.micros.push_back(
            std::chrono::duration<float, std::micro>(std::chrono::steady_clock::now() - start).count());
      }
    }
  }
  mysql_close(m);
  mysql_thread_end();
}

void Usage() {
  std::fprintf(stderr, "usage: plain_client [--threads N] [--seconds S] [--warmup S] [--text] COUNT_SQL PAGE_SQL\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  std::vector<std::string> sqls;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (a == "--threads") s.threads = std::atoi(next());
    else if (a == "--seconds") s.seconds = std::atof(next());
    else if (a == "--warmup") s.warmup = std::atof(next());
    else if (a == "--text") s.text = true;
    else if (a.rfind("--", 0) == 0) Usage();
    else sqls.push_back(a);
  }
  if (sqls.size() != 2 || s.threads <= 0 || s.seconds <= 0 || s.warmup < 0) Usage();
  s.countSql = sqls[0];
  s.pageSql = sqls[1];
  s.host = Env("QUILLON_MYSQL_HOST", "127.0.0.1");
  s.port = static_cast<unsigned>(std::atoi(Env("QUILLON_MYSQL_PORT", "3306").c_str()));
  s.user = Env("QUILLON_MYSQL_USER");
  s.password = Env("QUILLON_TEST_MYSQL_PASSWORD", "");
  s.db = Env("QUILLON_MYSQL_DB");

  if (mysql_library_init(0, nullptr, nullptr) != 0) {
    std::fprintf(stderr, "plain_client: could not initialise Connector/C\n");
    return 1;
  }
  std::vector<Outcome> outcomes(s.threads);
  std::vector<std::thread> threads;
  threads.reserve(s.threads);
  for (int i = 0; i < s.threads; ++i) threads.emplace_back(Worker, std::cref(s), std::ref(outcomes[i]));
  while (ready.load() < s.threads) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  using Clock = std::chrono::steady_clock;
  std::this_thread::sleep_for(std::chrono::duration<double>(s.warmup));
  auto cpuNow = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  double cpu0 = cpuNow();
  auto t0 = Clock::now();
  phase = 1;
  std::this_thread::sleep_for(std::chrono::duration<double>(s.seconds));
  phase = 2;
  auto t1 = Clock::now();
  double cpu = cpuNow() - cpu0;
  for (auto& t : threads) t.join();
  mysql_library_end();
  if (failed) return 1;

  long long pairs = 0;
  std::vector<float> all;
  for (const auto& o : outcomes) {
    pairs += o.pairs;
    all.insert(all.end(), o.micros.begin(), o.micros.end());
  }
  auto quantile = [&all](double q) -> double {
    if (all.empty()) return 0;
    auto at = all.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(all.size() - 1));
    std::nth_element(all.begin(), at, all.end());
    return *at / 1000.0;
  };
  double p50 = quantile(0.50), p99 = quantile(0.99);
  double secs = std::chrono::duration<double>(t1 - t0).count();
  std::printf("pairs=%lld seconds=%.2f pairs_per_sec=%.2f total=%s rows=%ld cpu=%.3f p50_ms=%.2f p99_ms=%.2f\n", pairs,
              secs, pairs / secs, outcomes[0].total.c_str(), outcomes[0].rows, cpu, p50, p99);
  return 0;
}
