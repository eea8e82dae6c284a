#pragma once
// A thread-safe MySQL/MariaDB connection pool over MariaDB Connector/C, shared by the console
// database and the managed databases. This header is the entry point; it brings in the settings
// (options.hpp), values and results (statement.hpp) and the failure type (error.hpp).
//
// Failures are raised as base::mysql::Error (a std::runtime_error) whose what() is the driver's
// text ("Access denied for user ...", "Table 'x.y' doesn't exist"); Code() is the driver's error
// number (mysql_errno, 0 for failures of our own such as a bad option).
//
// Every outside value travels as a bound parameter (Arg) of a server-side prepared statement; a
// statement without arguments runs over the text protocol. Either way a Result holds the column
// names and each value as the server's raw text (NULL kept apart), so user SQL of managed
// databases and the console's own statements read alike.
//
//   auto pool = base::mysql::Pool::Open(base::mysql::Options::FromConfig(
//       "127.0.0.1:3306", "user", "secret", "ops", "charset=utf8&loc=Local"));
//   auto r = pool->Exec("SELECT id, name FROM t_machine WHERE name LIKE ?", {"%web%"});
//   for (auto& row : r.rows) use(row[0].value_or("NULL"));
//   auto tx = pool->Begin();  tx.Exec(...);  tx.Commit();   // rolled back unless committed
//
// A managed database gets a pool of its own with tight limits, for example:
//   Options o;  o.maxOpen = 2;  o.maxIdle = 1;  o.maxLifetime = 100s;  o.waitTimeout = 5s;
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mysql/datetime.hpp"
#include "base/mysql/error.hpp"
#include "base/mysql/options.hpp"
#include "base/mysql/statement.hpp"

namespace base::mysql {

// What a statement runs on: the pool (any free connection) or a transaction (its own one).
// Generic repository operations take one of these.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual Result Exec(std::string_view sql, std::span<const Arg> args, Mode mode) = 0;
  Result Exec(std::string_view sql, std::span<const Arg> args) { return Exec(sql, args, Mode::Auto); }
  Result Exec(std::string_view sql) { return Exec(sql, std::span<const Arg>{}); }
  Result Exec(std::string_view sql, std::initializer_list<Arg> args) {
    return Exec(sql, std::span<const Arg>(args.begin(), args.size()));
  }
  Result Exec(std::string_view sql, const std::vector<Arg>& args) { return Exec(sql, std::span<const Arg>(args)); }
  [[nodiscard]] virtual const Options& options() const = 0;
};

class Pool;
class Connection;  // one Connector/C connection; internal (connection.hpp)

// A leased connection, returned to the pool when destroyed. Statements on it never retry: use it
// for work that must stay on one session (SET, USE, temporary tables). A lease dropped at once
// would be a bug, hence [[nodiscard]].
class [[nodiscard]] Conn : public Executor {
 public:
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn() override;
  using Executor::Exec;
  Result Exec(std::string_view sql, std::span<const Arg> args, Mode mode) override;
  [[nodiscard]] const Options& options() const override;
  [[nodiscard]] std::uint64_t ThreadId() const;  // the server's connection id (for KILL)

 private:
  friend class Pool;
  friend class Tx;
  Conn(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> c);
  void Release() noexcept;
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> c_;
};

// A transaction holding one connection from Begin to Commit/Rollback. Destroyed while still open,
// it rolls back. Statements inside never retry (a lost connection loses the transaction).
class [[nodiscard]] Tx : public Executor {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx() override;
  using Executor::Exec;
  Result Exec(std::string_view sql, std::span<const Arg> args, Mode mode) override;
  [[nodiscard]] const Options& options() const override;
  void Commit();
  void Rollback();  // a no-op once finished; never throws
  [[nodiscard]] bool Done() const { return done_; }

 private:
  friend class Pool;
  explicit Tx(Conn conn) : conn_(std::move(conn)) {}
  Conn conn_;
  bool done_ = false;
};

struct PoolStats {
  int open = 0;  // connections in use + idle
  int idle = 0;
  std::uint64_t reconnects = 0;  // statements retried on a fresh connection after a lost one
};

class Pool : public Executor, public std::enable_shared_from_this<Pool> {
 public:
  // Connects once and asks the server's version, so a bad address or login fails here with the
  // driver's text. The connection stays in the pool (if maxIdle allows).
  [[nodiscard]] static std::shared_ptr<Pool> Open(Options options);
  // Makes the pool without connecting (the first statement or Ping connects).
  [[nodiscard]] static std::shared_ptr<Pool> Create(Options options);
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  using Executor::Exec;
  // Runs one statement on a free connection. A pooled connection found dead (server restarted,
  // connection killed) is replaced and the statement retried once on a fresh connection, but only
  // when running it twice cannot change data: the failure came before the statement was sent
  // (a write on a reused connection is preceded by a ping for that), or the statement is a read
  // (IsReadOnlyStatement) that did not wait out the read time-out. A write lost after it was sent
  // fails with the driver's error, since the server may have run it. With every connection in
  // use, callers queue and a released connection goes to the first of them; a short plain read is
  // sent on it by the releasing caller, so the server works on it while its caller wakes up.
  Result Exec(std::string_view sql, std::span<const Arg> args, Mode mode) override;
  [[nodiscard]] const Options& options() const override { return opts_; }

  void Ping();                                // throws Error when the server cannot be reached
  [[nodiscard]] std::string ServerVersion();  // "10.11.6-MariaDB-0+deb12u1"
  Tx Begin();
  Conn Acquire();

  void SetMaxIdle(int n);  // 0 keeps none; trims idle connections now
  void SetMaxOpen(int n);  // 0: no limit
  void SetMaxLifetime(std::chrono::milliseconds d);
  [[nodiscard]] PoolStats Stats() const;
  // Closes idle connections now; connections in use close when released. Later statements fail.
  void Close();

 private:
  friend class Conn;
  struct State;
  explicit Pool(Options o);
  // trustRecent: the caller retries once on a lost connection, so one returned to the pool a moment
  // ago is handed out without asking the kernel whether the server closed it. sendAhead (with
  // sent): a text read that a releasing caller may send before handing its connection over;
  // *sent tells whether it did.
  std::unique_ptr<Connection> Get(bool* reused, bool trustRecent = false, std::string_view sendAhead = {},
                                  bool* sent = nullptr);
  void Put(std::unique_ptr<Connection> c);
  void Discard(std::unique_ptr<Connection> c);
  // After a failed call: back to the pool, where Put closes it unless it is still in step.
  void GiveBack(std::unique_ptr<Connection> c, const Error& e);
  Options opts_;
  std::unique_ptr<State> st_;
};

// Runs mysql_library_init once per process and mysql_thread_init once per calling thread (ended
// with the thread). Pool calls it itself; call it before using Connector/C directly.
void EnsureThreadInit();

}  // namespace base::mysql
