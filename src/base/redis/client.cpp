/*
 * Runs Redis commands over pooled hiredis connections and follows one channel on a background
 * thread. A typed command takes a lease from Acquire, lets Connection::Command send the arguments
 * and read one reply, then checks that reply and copies it into plain C++ types. The lease is a
 * temporary, so the connection goes back through GiveBack at the end of that statement, before the
 * reply, which owns its memory, is decoded. In Client, mu_ guards the idle list, the open count
 * and the closed flag, while sockets are opened and closed outside it. Subscriber bypasses the
 * pool and drives its own Connection with Send, ReadSome and Buffered.
 */
#include "base/redis/client.hpp"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <initializer_list>

namespace base::redis {

namespace {

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextFree>;
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

using Clock = std::chrono::steady_clock;

// Splits milliseconds into whole seconds and the rest in microseconds: 5250 ms gives 5 s and
// 250000 us.
timeval ToTimeval(std::chrono::milliseconds d) {
  if (d.count() < 1) d = std::chrono::milliseconds(1);  // a zero timeval would mean "no limit"
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// Copies by length, not up to a NUL, so binary values come through whole.
std::string Text(const redisReply& r) { return std::string(r.str ? r.str : "", r.len); }

// What a reply holds in bytes, to decide whether its connection is worth keeping.
std::size_t ReplySize(const redisReply& r) {
  // Strings count their length and arrays the sum of their elements: an array of "abc" and "de"
  // gives 0 + 3 + 2 = 5.
  std::size_t n = r.len;
  for (std::size_t i = 0; i < r.elements; ++i)
    if (r.element[i]) n += ReplySize(*r.element[i]);
  return n;
}

// A text reply (bulk or status); nil and other kinds are failures.
std::string TextOf(const redisReply& r) {
  if (r.type == REDIS_REPLY_STRING || r.type == REDIS_REPLY_STATUS) return Text(r);
  if (r.type == REDIS_REPLY_NIL) throw NilError();
  throw Error("unexpected reply type " + std::to_string(r.type) + " where a text was expected");
}

std::int64_t IntegerOf(const redisReply& r) {
  if (r.type != REDIS_REPLY_INTEGER) throw Error("unexpected reply type " + std::to_string(r.type) + " where an integer was expected");
  return r.integer;
}

// Hands back the same reply, so the reference is good only while the caller's ReplyPtr lives.
const redisReply& ArrayOf(const redisReply& r) {
  if (r.type != REDIS_REPLY_ARRAY) throw Error("unexpected reply type " + std::to_string(r.type) + " where an array was expected");
  return r;
}

}  // namespace

std::string Endpoint::Address() const {
  // A colon inside the host can only mean IPv6 here, and the brackets keep it apart from the
  // port's colon.
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Endpoint ParseAddress(std::string_view address, std::string password, int db) {
  auto bad = [&](std::string_view why) -> Error {
    return Error("address \"" + std::string(address) + "\" " + std::string(why));
  };
  std::string_view host, port;
  if (address.starts_with('[')) {
    auto close = address.find(']');
    // For "[::1]:6379" the bracket closes at index 4 and index 5 must be the colon, so the host is
    // the 3 characters from index 1 and the port starts at index 6. The size test comes first so
    // that a text ending in "]" is not read past its end.
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
      throw bad("is not [host]:port");
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) throw bad("has no port (host:port)");
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    // The split is at the last colon, so "::1:6379" would leave the host "::1"; a colon still in
    // the host makes the text ambiguous, and it is refused.
    if (host.find(':') != std::string_view::npos) throw bad("needs brackets around an IPv6 host ([host]:port)");
  }
  if (host.empty()) throw bad("has no host");
  // The host reaches hiredis through c_str(), which would cut it at the NUL and connect to a
  // different name.
  if (host.find('\0') != std::string_view::npos) throw bad("holds a NUL byte");
  int p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The number must use up the whole port text: "6379x" stops early, "-1" parses but is below 1,
  // and a value too large for int comes back as an error code.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535)
    throw bad("has no valid port (1-65535)");
  return Endpoint{std::string(host), p, std::move(password), db};
}

// ------------------------------------------------------------------------------- Connection

class Connection {
 public:
  // Connects, sets the read and write time-outs, then AUTH and SELECT as the endpoint needs.
  Connection(const Endpoint& ep, const ClientSettings& s) : settings_(s), address_(ep.Address()) {
    redisContext* raw = redisConnectWithTimeout(ep.host.c_str(), ep.port, ToTimeval(s.connectTimeout));
    if (!raw) throw Error("connect " + address_ + ": out of memory");
    // Owned before the checks below, so a throw from here on still frees the context.
    ctx_.reset(raw);
    if (raw->err) throw Error("connect " + address_ + ": " + raw->errstr);
    if (redisSetTimeout(raw, ToTimeval(s.ioTimeout)) != REDIS_OK)
      throw Error("connect " + address_ + ": cannot set time-outs: " + raw->errstr);
    // AUTH has to come before SELECT, because a server that demands a password refuses other
    // commands until then. A refusal of either leaves the constructor as ReplyError, and the
    // context is freed with it.
    if (!ep.password.empty()) Command({"AUTH", ep.password});
    // A new connection starts in database 0, so that one needs no SELECT.
    if (ep.db != 0) {
      const std::string db = std::to_string(ep.db);
      Command({"SELECT", db});
    }
  }

  // Sends one command and reads its reply. An error reply raises ReplyError (the connection
  // stays good); any other failure raises Error and marks the connection broken.
  ReplyPtr Command(std::initializer_list<std::string_view> args) {
    return Command(args.begin(), args.size());
  }
  ReplyPtr Command(const std::vector<std::string_view>& args) { return Command(args.data(), args.size()); }

  // Pointers and lengths go to hiredis separately, so arguments may hold spaces, line breaks or
  // NUL bytes. Exactly one reply is read for the one command sent, which keeps the connection in
  // step for its next user.
  ReplyPtr Command(const std::string_view* args, std::size_t n) {
    std::vector<const char*> argv(n);
    std::vector<std::size_t> lens(n);
    for (std::size_t i = 0; i < n; ++i) {
      argv[i] = args[i].data();
      lens[i] = args[i].size();
    }
    redisContext* c = ctx_.get();
    if (redisAppendCommandArgv(c, static_cast<int>(n), argv.data(), lens.data()) != REDIS_OK) Fail(0);

    // One deadline covers sending and reading, but it is checked between socket calls, each of
    // which may block for up to ioTimeout. With the defaults of 60000 and 5000 ms a command can
    // therefore take about 65 s before it fails.
    const auto deadline = Clock::now() + settings_.commandTimeout;
    int done = 0;
    while (!done) {
      // One call writes what the socket accepts; done turns nonzero once the output buffer is
      // empty.
      if (redisBufferWrite(c, &done) == REDIS_ERR) Fail(errno);
      if (!done && Clock::now() >= deadline) FailDeadline();
    }
    void* reply = nullptr;
    for (;;) {
      // The parser is asked before the socket: a null reply means that the bytes so far do not
      // make a whole reply, and only then is more read.
      if (redisGetReplyFromReader(c, &reply) == REDIS_ERR) Fail(0);
      if (reply) break;
      if (Clock::now() >= deadline) FailDeadline();
      if (redisBufferRead(c) == REDIS_ERR) Fail(errno);
    }
    ReplyPtr r(static_cast<redisReply*>(reply));
    // Tested before the error check, so that a large error reply retires the connection too. The
    // caller still gets this reply; the connection is dropped when its lease ends.
    if (ReplySize(*r) > settings_.maxRetainedReply) keep_ = false;
    if (r->type == REDIS_REPLY_ERROR) throw ReplyError(Text(*r));
    return r;
  }

  // For a subscriber: sends without waiting for a reply.
  void Send(std::initializer_list<std::string_view> args) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (auto a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    redisContext* c = ctx_.get();
    if (redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK) Fail(0);
    const auto deadline = Clock::now() + settings_.commandTimeout;
    int done = 0;
    while (!done) {
      if (redisBufferWrite(c, &done) == REDIS_ERR) Fail(errno);
      if (!done && Clock::now() >= deadline) FailDeadline();
    }
  }
  // A reply already read, or none. Error replies are handed back like any other.
  ReplyPtr Buffered() {
    // A reply that has only partly arrived stays in the hiredis reader and also gives null here,
    // until ReadSome brings the rest.
    void* reply = nullptr;
    if (redisGetReplyFromReader(ctx_.get(), &reply) == REDIS_ERR) Fail(0);
    return ReplyPtr(static_cast<redisReply*>(reply));
  }
  // Waits up to `wait` for bytes and reads what came; false when nothing came.
  bool ReadSome(std::chrono::milliseconds wait) {
    pollfd p{ctx_->fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(wait.count()));
    // A signal cut the wait short; that is no fault of the connection, and the caller's loop
    // simply comes round again.
    if (n < 0 && errno == EINTR) return false;
    if (n < 0) Fail(errno);
    if (n == 0) return false;
    // poll also wakes for a hang-up or a socket error, and this read is what turns those into a
    // failure.
    if (redisBufferRead(ctx_.get()) == REDIS_ERR) Fail(errno);
    return true;
  }

  // Not broken and nothing unread: worth keeping.
  bool Healthy() const { return keep_ && !ctx_->err; }
  // Healthy, and the server has not closed it while it sat idle (a restart, CLIENT KILL, the
  // server's idle time-out): one non-blocking peek, which finds the end of the stream.
  bool Alive() const {
    if (!Healthy()) return false;
    char b;
    ssize_t n = ::recv(ctx_->fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    // Only "no data yet" passes. A result of 0 means the server closed the stream, and a waiting
    // byte belongs to no command, so it would be taken for the answer to the next one.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

 private:
  // Takes errno as an argument so that it is captured at the failing call; 0 is passed where the
  // failure came from formatting or parsing rather than the socket.
  [[noreturn]] void Fail(int err) {
    keep_ = false;
    const redisContext* c = ctx_.get();
    // On a blocking socket an expired read or write time-out shows up as EAGAIN, so this case is
    // told apart first and gets a clearer text than the system's.
    if (c->err == REDIS_ERR_IO && (err == EAGAIN || err == EWOULDBLOCK))
      throw Error("i/o timeout: " + address_ + " sent no answer within " + std::to_string(settings_.ioTimeout.count()) +
                  " ms");
    if (c->err == REDIS_ERR_EOF) throw Error("connection to " + address_ + " closed by the server");
  if (c->err == REDIS_ERR_IO && err == ECONNRESET) throw Error("connection to " + address_ + " reset by the server");
    if (c->err) throw Error(std::string(c->errstr) + " (" + address_ + ")");
    throw Error("command to " + address_ + " failed");
  }
  [[noreturn]] void FailDeadline() {
    keep_ = false;
    throw Error("i/o timeout: " + address_ + " did not complete the answer within " +
                std::to_string(settings_.commandTimeout.count()) + " ms");
  }

  // A reference, not a copy: the settings must outlive the connection. Client and Subscriber both
  // pass their own member.
  const ClientSettings& settings_;
  const std::string address_;
  ContextPtr ctx_;
  // Once false it stays false, and GiveBack then closes the connection instead of pooling it.
  bool keep_ = true;
};

// ------------------------------------------------------------------------------------ Lease

class Client::Lease {
 public:
  Lease(Client& c, std::unique_ptr<Connection> conn) : client_(c), conn_(std::move(conn)) {}
  // Leaves the source without a connection, so its destructor gives nothing back and the slot is
  // counted once.
  Lease(Lease&& o) noexcept : client_(o.client_), conn_(std::move(o.conn_)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Lease& operator=(Lease&&) = delete;
  ~Lease() {
    if (conn_) client_.GiveBack(std::move(conn_));
  }
  Connection* operator->() const { return conn_.get(); }

 private:
  Client& client_;
  std::unique_ptr<Connection> conn_;
};

// Does no I/O: the first command opens the first connection, so a wrong address or password shows
// up there.
Client::Client(Endpoint endpoint, ClientSettings settings) : endpoint_(std::move(endpoint)), settings_(settings) {}

// Close does not wait for leased connections, so commands on other threads must have ended before
// the client is destroyed.
Client::~Client() { Close(); }

void Client::Close() {
  std::vector<std::unique_ptr<Connection>> drop;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    drop.swap(idle_);
    // Leased connections stay in the count until GiveBack takes them off. A second Close finds the
    // idle list empty and subtracts 0.
    open_ -= drop.size();
  }
  freed_.notify_all();  // waiters see the client closed
  // `drop` closes the sockets here, outside the lock.
}

Client::Lease Client::Acquire() {
  // Fixed once, so finding dead idle connections and looking again does not extend the wait for a
  // slot. Connecting is not part of it and has its own time-out.
  const auto until = Clock::now() + settings_.poolTimeout;
  for (;;) {
    std::unique_ptr<Connection> idle;
    {
      std::unique_lock lock(mu_);
      for (;;) {
        if (closed_) throw Error("redis client closed");
        if (!idle_.empty() || open_ < settings_.maxConnections) break;
        // The conditions are checked again after a time-out because a connection may have been
        // freed, or the client closed, just as the wait ended; the loop then handles that case
        // instead of reporting a busy pool.
        if (freed_.wait_until(lock, until) == std::cv_status::timeout && !closed_ && idle_.empty() &&
            open_ >= settings_.maxConnections)
          throw Error("connection pool timeout: all " + std::to_string(settings_.maxConnections) + " connections to " +
                      endpoint_.Address() + " are busy");
      }
      if (!idle_.empty()) {
        idle = std::move(idle_.back());  // the most recently used one
        idle_.pop_back();
      } else {
        // The slot is claimed under the lock before connecting, so that threads connecting at once
        // cannot together exceed maxConnections.
        ++open_;  // a new connection, made outside the lock
      }
    }
    if (!idle) break;
    if (idle->Alive()) return Lease(*this, std::move(idle));
    idle.reset();  // dead: close it and look again
    {
      std::lock_guard lock(mu_);
      // The dead connection's slot is released and one waiter woken, since this thread goes back
      // to compete for a connection like the others.
      --open_;
    }
    freed_.notify_one();
  }
  try {
    return Lease(*this, std::make_unique<Connection>(endpoint_, settings_));
  } catch (...) {
    {
      std::lock_guard lock(mu_);
      // The connect, AUTH or SELECT failed: without returning the slot claimed above, each failure
      // would shrink the pool for good.
      --open_;
    }
    freed_.notify_one();
    throw;
  }
}

void Client::GiveBack(std::unique_ptr<Connection> conn) {
  const bool healthy = conn->Healthy();
  {
    std::lock_guard lock(mu_);
    if (healthy && !closed_ && idle_.size() < settings_.maxIdle) {
      idle_.push_back(std::move(conn));
    } else {
      // Unhealthy, closed or surplus connections leave the count. With maxIdle at 16, a connection
      // returned while 16 are idle is closed, even though up to 32 may be open.
      --open_;
    }
  }
  freed_.notify_one();
  // A connection not kept closes here, outside the lock.
}

std::size_t Client::OpenConnections() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::size_t Client::IdleConnections() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

// --------------------------------------------------------------------------------- commands

void Client::Ping() {
  auto r = Acquire()->Command({"PING"});
  TextOf(*r);
}

// Does one step of the iteration: the caller passes the returned cursor to the next call until it
// comes back as 0. A step may bring no keys and still not be the last.
ScanReply Client::Scan(std::uint64_t cursor, std::string_view match, std::int64_t count) {
  // The argument list holds views, so these strings need names that live until the command is
  // sent.
  const std::string cur = std::to_string(cursor);
  const std::string cnt = std::to_string(count);
  std::vector<std::string_view> args{"SCAN", cur};
  if (!match.empty()) {
    args.push_back("MATCH");
    args.push_back(match);
  }
  if (count > 0) {
    args.push_back("COUNT");
    args.push_back(cnt);
  }
  auto r = Acquire()->Command(args);
  const redisReply& a = ArrayOf(*r);
  if (a.elements != 2 || a.element[0]->type != REDIS_REPLY_STRING) throw Error("malformed SCAN reply");
  ScanReply out;
  const std::string next = Text(*a.element[0]);
  // The cursor arrives as text and must be a whole unsigned 64-bit number; a misread one would
  // continue the scan from the wrong place.
  auto [end, ec] = std::from_chars(next.data(), next.data() + next.size(), out.cursor);
  if (ec != std::errc() || end != next.data() + next.size()) throw Error("malformed SCAN cursor \"" + next + "\"");
  const redisReply& keys = ArrayOf(*a.element[1]);
  out.keys.reserve(keys.elements);
  for (std::size_t i = 0; i < keys.elements; ++i) out.keys.push_back(TextOf(*keys.element[i]));
  return out;
}

std::string Client::EvalText(std::string_view script, const std::vector<std::string>& keys) {
  // The count tells the server where the keys end: two keys are sent as EVAL, script, "2", key,
  // key.
  const std::string numKeys = std::to_string(keys.size());
  std::vector<std::string_view> args{"EVAL", script, numKeys};
  args.insert(args.end(), keys.begin(), keys.end());
  auto r = Acquire()->Command(args);
  return TextOf(*r);
}

std::int64_t Client::DbSize() {
  auto r = Acquire()->Command({"DBSIZE"});
  return IntegerOf(*r);
}

std::string Client::Info() {
  auto r = Acquire()->Command({"INFO"});
  return TextOf(*r);
}

std::string Client::Get(std::string_view key) {
  auto r = Acquire()->Command({"GET", key});
  return TextOf(*r);
}

std::vector<std::pair<std::string, std::string>> Client::HGetAll(std::string_view key) {
  auto r = Acquire()->Command({"HGETALL", key});
  const redisReply& a = ArrayOf(*r);
  // Fields and values alternate in one flat array, so 4 elements make 2 pairs and an odd number
  // cannot be paired.
  if (a.elements % 2 != 0) throw Error("malformed HGETALL reply");
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(a.elements / 2);
  for (std::size_t i = 0; i < a.elements; i += 2) out.emplace_back(TextOf(*a.element[i]), TextOf(*a.element[i + 1]));
  return out;
}

std::vector<std::string> Client::SMembers(std::string_view key) {
  auto r = Acquire()->Command({"SMEMBERS", key});
  const redisReply& a = ArrayOf(*r);
  std::vector<std::string> out;
  out.reserve(a.elements);
  for (std::size_t i = 0; i < a.elements; ++i) out.push_back(TextOf(*a.element[i]));
  return out;
}

std::string Client::Set(std::string_view key, std::string_view value, std::uint64_t expireSeconds) {
  ReplyPtr r;
  // With 0 no EX is sent, and a plain SET also removes an expiry the key already had.
  if (expireSeconds > 0) {
    const std::string ex = std::to_string(expireSeconds);
    r = Acquire()->Command({"SET", key, value, "EX", ex});
  } else {
    r = Acquire()->Command({"SET", key, value});
  }
  return TextOf(*r);
}

std::int64_t Client::Del(std::string_view key) {
  auto r = Acquire()->Command({"DEL", key});
  return IntegerOf(*r);
}

namespace {

// Copies the reply tree recursively into values of its own, so the result outlives the hiredis
// reply.
Reply Convert(const redisReply& r) {
  Reply out;
  switch (r.type) {
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::Integer;
      out.integer = r.integer;
      break;
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::Text;
      out.text = Text(r);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::Status;
      out.text = Text(r);
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::Array;
      out.items.reserve(r.elements);
      for (std::size_t i = 0; i < r.elements; ++i) out.items.push_back(Convert(*r.element[i]));
      break;
    default:
      // Leaves the default Type::Nil, which is also what a kind without a case above becomes.
      break;  // nil
  }
  return out;
}

}  // namespace

Reply Client::Command(const std::vector<std::string>& args) {
  std::vector<std::string_view> views(args.begin(), args.end());
  // An error reply has already been thrown as ReplyError here, so Convert does not meet one at the
  // top level.
  auto r = Acquire()->Command(views);
  return Convert(*r);
}

// ------------------------------------------------------------------------------- Subscriber

Subscriber::Subscriber(Endpoint endpoint, ClientSettings settings, std::string channel, OnMessage onMessage,
                       OnState onState, Timing timing)
    : endpoint_(std::move(endpoint)),
      settings_(settings),
      channel_(std::move(channel)),
      onMessage_(std::move(onMessage)),
      onState_(std::move(onState)),
      timing_(timing) {
  // Started last, once the members that Run reads are initialised.
  reader_ = std::thread([this] { Run(); });
}

// Waits for the reader, which may first have to finish a callback or a connect attempt. It must
// not run inside a callback, because the reader thread would then be joining itself.
Subscriber::~Subscriber() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  reader_.join();
}

bool Subscriber::Sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // The predicate covers a stop requested before the wait began, so that notification cannot be
  // missed.
  return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

void Subscriber::Run() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    try {
      Connection conn(endpoint_, settings_);
      Serve(conn);
    } catch (const std::exception&) {
      // Told through onState; the next round connects again.
    }
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;  // an orderly stop is no loss to report
    }
    // The exchange reports a loss once, and only after a confirmed subscription; further failed
    // attempts to reconnect stay silent.
    if (subscribed_.exchange(false)) onState_(false);
    if (!Sleep(timing_.retry)) return;
  }
}

// Runs until a stop, when it returns, or a failure, when it throws and Run reconnects. It uses
// Send rather than Command because published messages arrive unasked and could be taken for a
// command's reply.
void Subscriber::Serve(Connection& conn) {
  conn.Send({"SUBSCRIBE", channel_});
  auto lastHeard = Clock::now();
  auto lastPing = lastHeard;
  // The longest single wait, and so roughly how late a stop is noticed: 200 ms with the default
  // heartbeat of 1000 ms, less when the heartbeat is shorter.
  const auto slice = std::min<std::chrono::milliseconds>(timing_.heartbeat, std::chrono::milliseconds(200));
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    const auto now = Clock::now();
    // With the default heartbeat this is 3000 ms without any reply. It also limits the wait for
    // the first SUBSCRIBE confirmation, as lastHeard starts at the send.
    if (now - lastHeard > 3 * timing_.heartbeat) throw Error("subscriber heard nothing");
    if (subscribed_.load() && now - lastPing >= timing_.heartbeat) {
      conn.Send({"PING"});
      lastPing = now;
    }
    conn.ReadSome(slice);
    // One read can bring several replies, and poll does not report bytes already in the reader, so
    // all complete replies are taken before waiting again.
    while (ReplyPtr r = conn.Buffered()) {
      // Any reply counts as a sign of life, including the answer to PING, which matches neither
      // kind below and is otherwise ignored.
      lastHeard = Clock::now();
      if (r->type == REDIS_REPLY_ERROR) throw ReplyError(Text(*r));
      if (r->type != REDIS_REPLY_ARRAY || r->elements < 1) continue;
      const std::string kind = Text(*r->element[0]);
      if (kind == "subscribe") {
        if (!subscribed_.exchange(true)) onState_(true);
      } else if (kind == "message" && r->elements >= 3) {
        // A message holds its kind, the channel and the payload, in that order. The callback runs
        // here, so a slow one delays reading and the next PING.
        onMessage_(Text(*r->element[2]));
      }
    }
  }
}

}  // namespace base::redis
