#pragma once
// Internal to base/mysql: one open Connector/C connection and what the pool needs to know about it.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/mysql/error.hpp"
#include "base/mysql/handles.hpp"
#include "base/mysql/options.hpp"
#include "base/mysql/statement.hpp"

namespace base::mysql {

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects, or throws the driver's Error. LOAD DATA LOCAL stays off and several statements in
  // one text are refused on every connection.
  explicit Connection(const Options& o);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement as the mode says (statement.cpp). Failures that leave the session in an
  // unknown state mark it broken.
  Result Exec(std::string_view sql, std::span<const Arg> args, Mode mode = Mode::Auto);
  // A statement without arguments over the text protocol, its answer read whole but its rows left
  // in the driver's buffer: the connection may serve the next statement while they become a
  // Result. sentAhead: SendAhead already sent it.
  class Stored;
  Stored ExecStored(std::string_view sql, bool sentAhead);
  // Sends a text statement whose answer a later ExecStored(sql, true) reads, so the server works on
  // it while the connection changes hands. False when it could not be sent (the connection is
  // then broken).
  [[nodiscard]] bool SendAhead(std::string_view sql);
  void Ping();  // throws Error
  // Clears session state (variables, temporary tables, open transaction, the current database,
  // the kept prepared statements) before another lease.
  [[nodiscard]] bool Reset();
  // The server closed an idle connection (restart, KILL, wait_timeout) when its socket reads EOF
  // or holds an unsolicited packet: either way it must not be used.
  [[nodiscard]] bool LooksAlive() const;

  // A broken connection is closed when released, never handed out again.
  [[nodiscard]] bool Broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }

  // Whether the last Exec got as far as handing its statement to the server, which may then have
  // run it even though no answer came back.
  [[nodiscard]] bool Sent() const { return sent_; }
  // The last Exec was sent and failed only after waiting out the read time-out: the server is slow
  // or hung, not the connection stale.
  [[nodiscard]] bool WaitedOutReadTimeout() const;

  [[nodiscard]] std::uint64_t ThreadId() const { return mysql_thread_id(m_.get()); }
  [[nodiscard]] Clock::time_point Created() const { return created_; }
  [[nodiscard]] Clock::time_point Returned() const { return returned_; }
  void MarkReturned() { returned_ = Clock::now(); }

  // For the statement code (statement.cpp).
  [[nodiscard]] MYSQL* Handle() const { return m_.get(); }
  [[nodiscard]] const Options& options() const { return opts_; }
  void MarkSent();
  struct StatementCache;  // prepared statements kept for Mode::Cached (statement.cpp)
  StatementCache& Statements();
  void DropStatements();
  // Raise the driver's last error of the connection or of a statement on it.
  [[noreturn]] void Fail();
  [[noreturn]] void Fail(MYSQL_STMT* st);

 private:
  [[noreturn]] void Raise(Error e);
  // Sets the configured session variables; false (the name in failedSetting_) when one is refused.
  [[nodiscard]] bool ApplySession();

  Options opts_;
  detail::MysqlHandle m_;
  struct DropCache {
    void operator()(StatementCache* c) const;
  };
  std::unique_ptr<StatementCache, DropCache> stmts_;  // after m_: its statements close first
  std::string failedSetting_;
  bool broken_ = false;
  bool sent_ = false;
  Clock::time_point sentAt_;
  Clock::time_point created_;
  Clock::time_point returned_;  // when it last went back to the idle list
};

class Connection::Stored {
 public:
  // The rows as values; the driver's buffer is freed.
  Result Take();

 private:
  friend Stored StoreText(Connection& c, std::string_view sql, bool sentAhead);
  Result r_;                  // everything but the rows
  detail::ResultHandle res_;  // null for a statement without a result set
};

// Whether a failure leaves the connection in step with the server, so it may serve another
// statement: the server refused the statement (syntax, duplicate key, no right), or one of our
// own checks refused it before anything was sent. A failure of the client library or the link
// leaves the session in an unknown state.
[[nodiscard]] bool KeepsSession(const Error& e);

}  // namespace base::mysql
