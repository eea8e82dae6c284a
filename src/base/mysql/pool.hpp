#pragma once
// A thread-safe MySQL/MariaDB connection pool over MariaDB Connector/C, shared by the console
// database and the managed databases.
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
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/mysql/datetime.hpp"

namespace base::mysql {

class Error : public std::runtime_error {
 public:
  Error(unsigned code, const std::string& text, std::string sqlState = {})
      : std::runtime_error(text), code_(code), sqlState_(std::move(sqlState)) {}
  unsigned Code() const { return code_; }
  const std::string& SqlState() const { return sqlState_; }
  // The connection itself broke (server gone, lost, unreachable, restarted).
  bool ConnectionLost() const;

 private:
  unsigned code_;
  std::string sqlState_;
};

// Connection settings. Connector/C counts time-outs in whole seconds, so they are rounded up; 0
// leaves the driver's default, which for reads and writes means no limit at all.
struct Options {
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string unixSocket;  // when set, used instead of host:port
  std::string user;
  std::string password;
  std::string database;
  std::string charset = "utf8mb4";
  // Zone of DATETIME/TIMESTAMP texts read and written through DateTime ("loc"; local by default).
  Zone zone = Zone::Local();
  std::chrono::milliseconds connectTimeout{10'000};
  // Bounded by default: a hung server must not hold a worker (and so the console) for ever. A read
  // that waits this long fails as a lost connection and is not run again.
  std::chrono::milliseconds readTimeout{30'000};
  std::chrono::milliseconds writeTimeout{30'000};
  int maxIdle = 2;  // idle connections kept; 0 keeps none, beyond it they are closed on release
  int maxOpen = 0;  // 0: no limit
  std::chrono::milliseconds maxLifetime{0};  // a connection older than this is not reused; 0: forever
  // How long a statement waits for a free connection when maxOpen are in use.
  std::chrono::milliseconds waitTimeout{60'000};
  // LOAD DATA LOCAL is never allowed (it would read client files); not a setting on purpose.

  // From the console's `mysql` settings: host "h" or "h:port" (default port 3306; "[v6]:port"
  // works too), and `config`, a URL query string of which charset (first of a comma list), loc
  // ("Local", "UTC" or a zone name such as Asia/Shanghai), timeout, readTimeout and writeTimeout
  // (durations like "5s", "500ms", "1m30s"; "0" for no limit) are honoured and every other key
  // ignored. Time-outs the text does not set keep the defaults above (30 s for reads and writes).
  // Throws Error (code 0) on a malformed port, duration or unknown zone.
  static Options FromConfig(std::string_view host, std::string_view user, std::string_view password,
                            std::string_view database, std::string_view config);
  // "user:password@tcp(host:port)/db?query" (also "unix(/path)", or no "net(addr)" part for
  // 127.0.0.1:3306). The password may contain '@' and ':'; the query as in FromConfig.
  static Options FromDsn(std::string_view dsn);
  // Applies the honoured keys of a URL query string onto this object.
  void ApplyQuery(std::string_view query);
};

// One bound value. Lists exist for "id in (?)": a list argument expands its placeholder to one
// placeholder per element (an empty list to NULL, which matches nothing).
class Arg {
 public:
  using List = std::vector<Arg>;
  using Value = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, DateTime, List>;

  Arg() = default;  // NULL
  Arg(std::nullptr_t) {}
  Arg(std::nullopt_t) {}
  Arg(bool b) : v_(b) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>)
  Arg(I i) : v_(static_cast<std::int64_t>(i)) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>)
  Arg(I i) : v_(static_cast<std::uint64_t>(i)) {}
  Arg(double d) : v_(d) {}
  Arg(float d) : v_(static_cast<double>(d)) {}
  Arg(std::string s) : v_(std::move(s)) {}
  Arg(std::string_view s) : v_(std::string(s)) {}
  Arg(const char* s) : v_(std::string(s)) {}
  Arg(DateTime t) : v_(t) {}
  Arg(List l) : v_(std::move(l)) {}
  template <class T>
  Arg(const std::optional<T>& o) {
    if (o) *this = Arg(*o);
  }
  template <class T>
    requires(!std::is_same_v<T, Arg>)
  static Arg ListOf(const std::vector<T>& items) {
    List l;
    l.reserve(items.size());
    for (const auto& i : items) l.emplace_back(i);
    return Arg(std::move(l));
  }

  const Value& value() const { return v_; }
  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }

 private:
  Value v_;
};

struct Column {
  std::string name;   // label as the statement names it (the alias when there is one)
  std::string table;  // table alias, may be empty
  int type = 0;       // enum_field_types of Connector/C
  unsigned flags = 0;
};

// Rows of raw text values; std::nullopt is SQL NULL.
using Value = std::optional<std::string>;
using Row = std::vector<Value>;

struct Result {
  std::vector<Column> columns;
  std::vector<Row> rows;
  std::uint64_t affectedRows = 0;  // for statements without a result set
  std::uint64_t lastInsertId = 0;
  bool hasResultSet = false;

  std::vector<std::string> ColumnNames() const;
  // Index of the column with exactly this label, or -1.
  int ColumnIndex(std::string_view name) const;
};

// What a statement runs on: the pool (any free connection) or a transaction (its own one).
// Generic repository operations take one of these.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual Result Exec(std::string_view sql, std::span<const Arg> args) = 0;
  Result Exec(std::string_view sql) { return Exec(sql, std::span<const Arg>{}); }
  Result Exec(std::string_view sql, std::initializer_list<Arg> args) {
    return Exec(sql, std::span<const Arg>(args.begin(), args.size()));
  }
  Result Exec(std::string_view sql, const std::vector<Arg>& args) { return Exec(sql, std::span<const Arg>(args)); }
  virtual const Options& options() const = 0;
};

class Pool;
class Connection;  // one Connector/C handle; internal

// A leased connection, returned to the pool when destroyed. Statements on it never retry: use it
// for work that must stay on one session (SET, USE, temporary tables).
class Conn : public Executor {
 public:
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn() override;
  using Executor::Exec;
  Result Exec(std::string_view sql, std::span<const Arg> args) override;
  const Options& options() const override;
  std::uint64_t ThreadId() const;  // the server's connection id (for KILL)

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
class Tx : public Executor {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx() override;
  using Executor::Exec;
  Result Exec(std::string_view sql, std::span<const Arg> args) override;
  const Options& options() const override;
  void Commit();
  void Rollback();  // a no-op once finished; never throws
  bool Done() const { return done_; }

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
  static std::shared_ptr<Pool> Open(Options options);
  // Makes the pool without connecting (the first statement or Ping connects).
  static std::shared_ptr<Pool> Create(Options options);
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  using Executor::Exec;
  // Runs one statement on a free connection. A pooled connection found dead (server restarted,
  // connection killed) is replaced and the statement retried once on a fresh connection, but only
  // when running it twice cannot change data: the failure came before the statement was sent
  // (a write on a reused connection is preceded by a ping for that), or the statement is a read
  // (IsReadOnlyStatement) that did not wait out the read time-out. A write lost after it was sent
  // fails with the driver's error, since the server may have run it.
  Result Exec(std::string_view sql, std::span<const Arg> args) override;
  const Options& options() const override { return opts_; }

  void Ping();                    // throws Error when the server cannot be reached
  std::string ServerVersion();    // "10.11.6-MariaDB-0+deb12u1"
  Tx Begin();
  Conn Acquire();

  void SetMaxIdle(int n);  // 0 keeps none; trims idle connections now
  void SetMaxOpen(int n);  // 0: no limit
  void SetMaxLifetime(std::chrono::milliseconds d);
  PoolStats Stats() const;
  // Closes idle connections now; connections in use close when released. Later statements fail.
  void Close();

 private:
  friend class Conn;
  struct State;
  explicit Pool(Options o);
  // trustRecent: the caller retries once on a lost connection, so one returned to the pool a moment
  // ago is handed out without asking the kernel whether the server closed it.
  std::unique_ptr<Connection> Get(bool* reused, bool trustRecent = false);
  void Put(std::unique_ptr<Connection> c);
  void Discard(std::unique_ptr<Connection> c);
  Options opts_;
  std::unique_ptr<State> st_;
};

// Runs mysql_library_init once per process and mysql_thread_init once per calling thread (ended
// with the thread). Pool calls it itself; call it before using Connector/C directly.
void EnsureThreadInit();

// True only for statements that read: SELECT (without INTO, sequence or lock functions), SHOW,
// DESCRIBE/DESC and EXPLAIN (without ANALYZE), after leading white space, comments and '('. Anything
// else, or text it cannot tell, counts as a write; an executable comment ("/*!...*/") anywhere
// makes it a write too. A SELECT calling a stored function that writes still reads as a read: run
// such statements in a Tx or on a Conn, which never retry.
bool IsReadOnlyStatement(std::string_view sql);

// Backtick-quotes an identifier (doubling backticks inside): `a``b`.
std::string QuoteIdent(std::string_view name);

// Parses a duration in the form "300ms", "5s", "1m30s", "2h" (units ns us µs ms s m h; a bare
// number is seconds). Throws Error on malformed text.
std::chrono::milliseconds ParseDuration(std::string_view text);

}  // namespace base::mysql
