// The pool: idle list, limits, leases (Conn) and transactions (Tx), and when a statement may be
// run again on a fresh connection.
#include "base/mysql/pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/mysql/connection.hpp"

namespace base::mysql {

using Clock = Connection::Clock;

// ------------------------------------------------------------------------------------ lease/tx

Conn::Conn(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> c) : pool_(std::move(pool)), c_(std::move(c)) {}
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = std::move(o.pool_);
    c_ = std::move(o.c_);
  }
  return *this;
}
Conn::~Conn() { Release(); }

void Conn::Release() noexcept {
  if (!c_ || !pool_) return;
  // A lease may have changed session state (USE, SET, temporary tables): reset it before reuse.
  if (!c_->Broken() && !c_->Reset()) c_->MarkBroken();
  pool_->Put(std::move(c_));
}

Result Conn::Exec(std::string_view sql, std::span<const Arg> args, Mode mode) {
  if (!c_) throw Error(0, "sql: connection is already released");
  EnsureThreadInit();
  return c_->Exec(sql, args, mode);
}
const Options& Conn::options() const { return pool_->options(); }
std::uint64_t Conn::ThreadId() const { return c_ ? c_->ThreadId() : 0; }

Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    Rollback();
    conn_ = std::move(o.conn_);
    done_ = o.done_;
    o.done_ = true;
  }
  return *this;
}
Tx::~Tx() { Rollback(); }

Result Tx::Exec(std::string_view sql, std::span<const Arg> args, Mode mode) {
  if (done_) throw Error(0, "sql: transaction has already been committed or rolled back");
  return conn_.Exec(sql, args, mode);
}
const Options& Tx::options() const { return conn_.options(); }

void Tx::Commit() {
  if (done_) throw Error(0, "sql: transaction has already been committed or rolled back");
  done_ = true;
  conn_.Exec("COMMIT");
}

void Tx::Rollback() {
  if (done_ || !conn_.c_) return;
  done_ = true;
  try {
    conn_.Exec("ROLLBACK");
  } catch (const std::exception&) {
    conn_.c_->MarkBroken();  // state unknown: never hand it out again
  }
}

// ----------------------------------------------------------------------------------------- pool

// A caller waiting for a connection because maxOpen are in use. A returned connection goes
// straight to the first of them, with its statement already sent when it is a plain read: the
// server starts on it while the waiter wakes up, instead of after.
struct Waiter {
  std::string_view sendAhead;  // text statement to send before handing over; empty: none
  std::unique_ptr<Connection> conn;
  bool sent = false;     // sendAhead went out on conn
  bool claimed = false;  // taken off the queue: a connection or a reason to look again follows
  bool woken = false;
  std::condition_variable cv;
};

struct Pool::State {
  mutable std::mutex mu;
  std::deque<std::unique_ptr<Connection>> idle;
  std::deque<Waiter*> waiters;
  int open = 0;
  bool closed = false;
  std::uint64_t reconnects = 0;
  // Limits may change while statements run, so they live under the lock.
  int maxIdle = 0;
  int maxOpen = 0;
  std::chrono::milliseconds maxLifetime{0};

  int Keep() const { return maxOpen > 0 ? std::min(maxIdle, maxOpen) : maxIdle; }
  bool Full() const { return maxOpen > 0 && open >= maxOpen; }
  // Under mu. The waiter is notified under the lock: once woken it may return and its record,
  // on its stack, is gone.
  void Wake(Waiter* w) {
    w->claimed = w->woken = true;
    w->cv.notify_one();
  }
  // A slot came free or the limits changed: the first waiter looks again.
  void WakeOne() {
    if (waiters.empty()) return;
    Waiter* w = waiters.front();
    waiters.pop_front();
    Wake(w);
  }
  void WakeAll() {
    while (!waiters.empty()) WakeOne();
  }
  bool Expired(const Connection& c) const {
    return maxLifetime.count() > 0 && Clock::now() - c.Created() >= maxLifetime;
  }
};

Pool::Pool(Options o) : opts_(std::move(o)), st_(std::make_unique<State>()) {
  st_->maxIdle = std::max(0, opts_.maxIdle);
  st_->maxOpen = std::max(0, opts_.maxOpen);
  st_->maxLifetime = opts_.maxLifetime;
}

// No lease can be alive (each holds the pool), so the idle connections just close with the state.
Pool::~Pool() = default;

std::shared_ptr<Pool> Pool::Create(Options options) {
  EnsureThreadInit();
  return std::shared_ptr<Pool>(new Pool(std::move(options)));
}

std::shared_ptr<Pool> Pool::Open(Options options) {
  auto pool = Create(std::move(options));
  (void)pool->ServerVersion();  // fails here on a bad address or login
  return pool;
}

// A connection back in the pool for less than this is used without the poll() check: a server
// that closed it in that moment costs one retry, which only callers that retry ask for.
constexpr auto kTrustReturnedFor = std::chrono::seconds(1);

std::unique_ptr<Connection> Pool::Get(bool* reused, bool trustRecent, std::string_view sendAhead, bool* sent) {
  EnsureThreadInit();
  if (sent) *sent = false;
  auto deadline = Clock::now() + opts_.waitTimeout;
  std::unique_lock lk(st_->mu);
  for (;;) {
    if (st_->closed) throw Error(0, "sql: database is closed");
    while (!st_->idle.empty()) {
      auto c = std::move(st_->idle.back());
      st_->idle.pop_back();
      bool expired = st_->Expired(*c);
      bool recent = trustRecent && Clock::now() - c->Returned() < kTrustReturnedFor;
      lk.unlock();
      if (!expired && (recent || c->LooksAlive())) {
        *reused = true;
        return c;
      }
      c.reset();  // closed outside the lock
      lk.lock();
      --st_->open;
      st_->WakeOne();
      if (st_->closed) throw Error(0, "sql: database is closed");
    }
    if (!st_->Full()) {
      ++st_->open;
      lk.unlock();
      try {
        auto c = std::make_unique<Connection>(opts_);
        *reused = false;
        return c;
      } catch (...) {
        lk.lock();
        --st_->open;
        st_->WakeOne();
        throw;
      }
    }
    Waiter w;
    if (sent) w.sendAhead = sendAhead;
    st_->waiters.push_back(&w);
    while (!w.woken) {
      if (w.claimed) {
        w.cv.wait(lk);  // a connection is on its way: the deadline no longer applies
      } else if (w.cv.wait_until(lk, deadline) == std::cv_status::timeout && !w.claimed) {
        st_->waiters.erase(std::find(st_->waiters.begin(), st_->waiters.end(), &w));
        if (!st_->idle.empty() || !st_->Full()) break;  // a slot came free at the last moment
        throw Error(0, "sql: timed out waiting for a free connection (" + std::to_string(st_->maxOpen) +
                           " open at most)");
      }
    }
    if (w.conn) {
      // Handed over straight after its last statement: alive as far as anyone can tell.
      *reused = true;
      if (sent) *sent = w.sent;
      return std::move(w.conn);
    }
  }
}

void Pool::Put(std::unique_ptr<Connection> c) {
  if (!c) return;
  c->MarkReturned();
  std::unique_lock lk(st_->mu);
  // Beyond maxIdle a connection still goes on when callers wait for one: closing it would make
  // the next of them open a new one, and with a small maxOpen most would.
  const bool keep = !st_->waiters.empty() || static_cast<int>(st_->idle.size()) < st_->Keep();
  const bool over = st_->maxOpen > 0 && st_->open > st_->maxOpen;  // the limit was lowered
  if (st_->closed || c->Broken() || st_->Expired(*c) || !keep || over) {
    --st_->open;
    st_->WakeOne();
    lk.unlock();
    c.reset();
    return;
  }
  if (st_->waiters.empty()) {
    st_->idle.push_back(std::move(c));
    return;
  }
  Waiter* w = st_->waiters.front();
  st_->waiters.pop_front();
  w->claimed = true;
  bool sent = false;
  if (!w->sendAhead.empty()) {
    lk.unlock();
    sent = c->SendAhead(w->sendAhead);
    lk.lock();
    if (!sent) {  // the link is gone: the waiter opens a new connection in its place
      --st_->open;
      st_->Wake(w);
      lk.unlock();
      c.reset();
      return;
    }
  }
  w->conn = std::move(c);
  w->sent = sent;
  st_->Wake(w);
}

void Pool::Discard(std::unique_ptr<Connection> c) {
  if (!c) return;
  c->MarkBroken();
  Put(std::move(c));
}

void Pool::GiveBack(std::unique_ptr<Connection> c, const Error& e) {
  if (e.ConnectionLost()) c->MarkBroken();
  Put(std::move(c));
}

constexpr std::size_t kSendAheadMax = 8 * 1024;

Result Pool::Exec(std::string_view sql, std::span<const Arg> args, Mode mode) {
  const bool read = IsReadOnlyStatement(sql);
  const bool text = args.empty() && mode != Mode::Cached;
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    bool sent = false;
    // The retry checks every idle connection it takes. A read may be sent ahead by whoever hands
    // the connection over (a stale one fails it, and it runs again here on a fresh one), if it is
    // short enough for the socket's empty send buffer: that caller must never block on it.
    const bool ahead = read && text && attempt == 0 && sql.size() <= kSendAheadMax;
    auto c = Get(&reused, attempt == 0, ahead ? sql : std::string_view{}, &sent);
    std::optional<Connection::Stored> stored;
    try {
      // A write must not be sent to a connection that died while idle, since a failure after
      // sending cannot be retried: one round trip makes sure it is alive.
      if (reused && !read) c->Ping();
      if (!text) {
        Result r = c->Exec(sql, args, mode);
        Put(std::move(c));
        return r;
      }
      stored.emplace(c->ExecStored(sql, sent));
      Put(std::move(c));  // the rows are turned into values after the connection is back
    } catch (const Error& e) {
      const bool lost = e.ConnectionLost();
      // A second run cannot change data when the statement never reached the server, or when it
      // only reads and did not simply wait out a slow server.
      const bool again = !c->Sent() || (read && !c->WaitedOutReadTimeout());
      GiveBack(std::move(c), e);
      // Only a pooled connection that died while idle (server restart, KILL) is worth a retry;
      // a fresh connection that fails is a real failure.
      if (lost && reused && attempt == 0 && again) {
        std::lock_guard lk(st_->mu);
        ++st_->reconnects;
        continue;
      }
      throw;
    } catch (...) {
      Discard(std::move(c));  // its slot must come back, or maxOpen would shrink for good
      throw;
    }
    return stored->Take();
  }
}

void Pool::Ping() {
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    auto c = Get(&reused, attempt == 0);
    try {
      c->Ping();
      Put(std::move(c));
      return;
    } catch (const Error&) {
      Discard(std::move(c));
      if (reused && attempt == 0) continue;
      throw;
    } catch (...) {
      Discard(std::move(c));
      throw;
    }
  }
}

std::string Pool::ServerVersion() {
  Result r = Exec("SELECT VERSION()");
  if (r.rows.empty() || r.rows[0].empty() || !r.rows[0][0]) return {};
  return *r.rows[0][0];
}

Conn Pool::Acquire() {
  bool reused = false;
  auto c = Get(&reused);
  return Conn(shared_from_this(), std::move(c));
}

Tx Pool::Begin() {
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    auto c = Get(&reused, attempt == 0);
    try {
      (void)c->Exec("START TRANSACTION", {});
    } catch (const Error& e) {
      const bool lost = e.ConnectionLost();
      GiveBack(std::move(c), e);
      if (lost && reused && attempt == 0) continue;  // nothing ran yet: safe to retry
      throw;
    } catch (...) {
      Discard(std::move(c));
      throw;
    }
    return Tx(Conn(shared_from_this(), std::move(c)));
  }
}

void Pool::SetMaxIdle(int n) {
  std::deque<std::unique_ptr<Connection>> drop;
  {
    std::lock_guard lk(st_->mu);
    if (n >= 0) st_->maxIdle = n;
    while (static_cast<int>(st_->idle.size()) > st_->Keep()) {
      drop.push_back(std::move(st_->idle.front()));
      st_->idle.pop_front();
      --st_->open;
    }
    st_->WakeAll();
  }
}

void Pool::SetMaxOpen(int n) {
  {
    std::lock_guard lk(st_->mu);
    st_->maxOpen = std::max(0, n);
    st_->WakeAll();
  }
  SetMaxIdle(-1);  // trims idle connections beyond the new limit
}

void Pool::SetMaxLifetime(std::chrono::milliseconds d) {
  std::lock_guard lk(st_->mu);
  st_->maxLifetime = d;
}

PoolStats Pool::Stats() const {
  std::lock_guard lk(st_->mu);
  return {st_->open, static_cast<int>(st_->idle.size()), st_->reconnects};
}

void Pool::Close() {
  std::deque<std::unique_ptr<Connection>> drop;
  {
    std::lock_guard lk(st_->mu);
    st_->closed = true;
    st_->open -= static_cast<int>(st_->idle.size());
    drop.swap(st_->idle);
    st_->WakeAll();
  }
}

}  // namespace base::mysql
