// What exec-sql's database work costs without the console around it: CALLERS threads share
// CONNS Connector/C connections (a mutex-guarded list, as the managed pool's limit of 2 makes
// the console's requests share them) and run one statement over the text protocol in a loop,
// reading every row as text.
//
//   plain_client --callers 16 --conns 2 --seconds 10 --warmup 2 SQL
//
// Server, login and schema from QUILLON_MYSQL_{HOST,PORT,USER,PASSWORD,DB}. Prints one line:
// "queries=N seconds=S per_sec=R rows=K cols=C" (rows and columns of one answer).
#include <mysql.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each caller thread borrows a connection, blocking while none is free, runs the statement, copies
// the cells into strings and hands the connection back. The main thread opens the connections
// before it starts the callers, then sleeps through warm-up and measurement and steers them
// through the atomic phase. The rate therefore includes the time spent waiting for a connection.
// Settings are read first, and a missing or empty one ends the process with code 2 before anything
// is connected.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v && *v) return v;
  std::fprintf(stderr, "plain_client: %s is not set\n", name);
  std::exit(2);
}

std::atomic<int> phase{0};  // 0 warming up, 1 counting, 2 stop
// Set by a failing caller and never cleared; main then returns 1 instead of printing figures.
std::atomic<bool> failed{false};
std::atomic<long> counted{0};
// Each caller overwrites these after its statement. All run the same SQL, so the last writer's
// numbers serve for the answer.
std::atomic<long> lastRows{-1}, lastCols{-1};

// A queue of idle connections. A MYSQL handle must not be used by two threads at once, and a
// borrowed one is out of the queue until Give puts it back. The queue does not own the handles;
// main closes them.
class Shared {
 public:
  MYSQL* Take() {
    std::unique_lock lock(mu_);
    // The condition is tested again after each wake-up, since another caller may have taken the
    // connection first.
    cv_.wait(lock, [&] { return !free_.empty(); });
    MYSQL* m = free_.front();
    free_.pop_front();
    return m;
  }
  void Give(MYSQL* m) {
    {
      std::lock_guard lock(mu_);
      free_.push_back(m);
    }
    // One returned connection can serve one waiter. The mutex is already released, so the woken
    // thread need not block on it again.
    cv_.notify_one();
  }
  // Takes no lock, so it may be called only before the caller threads start.
  void Add(MYSQL* m) { free_.push_back(m); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<MYSQL*> free_;
};

}  // namespace

int main(int argc, char** argv) {
  int callers = 16, conns = 2;
  double seconds = 10, warmup = 2;
  std::string sql;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--callers" && i + 1 < argc) callers = std::atoi(argv[++i]);
    else if (a == "--conns" && i + 1 < argc) conns = std::atoi(argv[++i]);
    else if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
    else if (a == "--warmup" && i + 1 < argc) warmup = std::atof(argv[++i]);
    else sql = a;
  }
  // atoi gives 0 for text that is no number, so "--callers x" ends up here too.
  if (sql.empty() || callers < 1 || conns < 1) {
    std::fprintf(stderr, "usage: plain_client --callers N --conns N --seconds S --warmup S SQL\n");
    return 2;
  }
  const std::string host = Env("QUILLON_MYSQL_HOST"), user = Env("QUILLON_MYSQL_USER"),
                    password = Env("QUILLON_TEST_MYSQL_PASSWORD"), db = Env("QUILLON_MYSQL_DB");
  const unsigned port = static_cast<unsigned>(std::atoi(Env("QUILLON_MYSQL_PORT").c_str()));
  // Library setup is not thread-safe, so it is done before any thread exists.
  mysql_library_init(0, nullptr, nullptr);

  Shared shared;
  std::vector<MYSQL*> all;
  for (int i = 0; i < conns; ++i) {
    MYSQL* m = mysql_init(nullptr);
    unsigned int off = 0;
    mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &off);
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // Without this, the host name "localhost" would go over a Unix socket. Options take effect
    // only when set before the connect.
    unsigned int proto = MYSQL_PROTOCOL_TCP;
    mysql_options(m, MYSQL_OPT_PROTOCOL, &proto);
    if (!mysql_real_connect(m, host.c_str(), user.c_str(), password.c_str(), db.c_str(), port, nullptr,
                            CLIENT_MULTI_RESULTS)) {
      std::fprintf(stderr, "plain_client: connect: %s\n", mysql_error(m));
      return 1;
    }
    shared.Add(m);
    all.push_back(m);
  }

  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t)
    threads.emplace_back([&] {
      mysql_thread_init();
      while (phase.load(std::memory_order_relaxed) < 2) {
        MYSQL* m = shared.Take();
        long rows = 0, cols = 0;
        bool ok = mysql_real_query(m, sql.data(), sql.size()) == 0;
        // Brings the whole answer into client memory, so the row loop below does not touch the
        // network. A statement without a result set yields null and is treated as a failure.
        MYSQL_RES* res = ok ? mysql_store_result(m) : nullptr;
        if (res) {
          cols = mysql_num_fields(res);
          std::size_t bytes = 0;
          while (MYSQL_ROW row = mysql_fetch_row(res)) {
            // The lengths belong to the current row and must be fetched again for each one.
            const unsigned long* lens = mysql_fetch_lengths(res);
            for (long c = 0; c < cols; ++c) {
              // SQL NULL arrives as a null pointer and is skipped; the explicit length keeps zero
              // bytes inside a value.
              if (row[c]) bytes += std::string(row[c], lens[c]).size();  // the values taken as text
            }
            ++rows;
          }
          mysql_free_result(res);
          (void)bytes;
        }
        if (!ok || !res) {
          std::fprintf(stderr, "plain_client: %s\n", mysql_error(m));
          failed = true;
          phase = 2;
        }
        // Given back after a failure as well, otherwise callers blocked in Take would never wake
        // and the joins would hang.
        shared.Give(m);
        lastRows = rows;
        lastCols = cols;
        // A statement begun during warm-up counts if it ends while counting is on.
        if (phase.load(std::memory_order_relaxed) == 1) counted.fetch_add(1, std::memory_order_relaxed);
      }
      mysql_thread_end();
    });

  std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
  const long before = counted.load();
  phase = 1;
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // Read before the phase changes, so statements that finish later do not enter the rate: 5000 in
  // 10.00 s print as 500.0.
  const long n = counted.load() - before;
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  phase = 2;
  // Callers may still be inside a statement, so the connections are closed only after the joins.
  for (auto& t : threads) t.join();
  for (MYSQL* m : all) mysql_close(m);
  if (failed) return 1;
  std::printf("queries=%ld seconds=%.2f per_sec=%.1f rows=%ld cols=%ld\n", n, took, n / took, lastRows.load(),
              lastCols.load());
  return 0;
}
