#pragma once
// A client of one logical database of one Redis server, over hiredis with a small pool of
// connections of its own.
//
// A hiredis context is not thread-safe, and after a time-out or a broken read it is dead: each
// command leases one connection for itself, and a connection that failed at the I/O level (or
// that the server closed while it was idle) is discarded, so the next command works on a fresh
// one. Every new connection repeats AUTH (when a password is set) and SELECT (for a database
// other than 0). Connecting, every read and write, and each whole command have deadlines, so a
// server that does not answer fails the command within seconds instead of holding the caller.
//
//   redis::Client cli(redis::ParseAddress("127.0.0.1:6379", password, 2), settings);
//   cli.Ping();
//   std::string v = cli.Get("user:1");      // throws redis::NilError for a missing key
//
// Failures are redis::Error (a server error reply is redis::ReplyError). Texts name what failed
// and never hold the password.
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <thread>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base::redis {

struct ClientSettings {
  std::chrono::milliseconds connectTimeout{3000};
  // A single read or write that makes no progress for this long fails the command.
  std::chrono::milliseconds ioTimeout{5000};
  // Sending one command and reading its whole reply; bounds a server that trickles its answer.
  std::chrono::milliseconds commandTimeout{60000};
  // Waiting for a connection while all of them are in use.
  std::chrono::milliseconds poolTimeout{5000};
  std::size_t maxConnections = 32;
  std::size_t maxIdle = 16;
  // A connection that read a reply larger than this is closed after it: hiredis keeps its read
  // buffer at the largest size it ever held, which an idle connection would pin.
  std::size_t maxRetainedReply = 1u << 20;
};

struct Endpoint {
  std::string host;  // name or address, without brackets
  int port = 0;
  std::string password;  // empty: no AUTH
  int db = 0;

  // "host:port" as the console shows it ("[::1]:6379" for IPv6).
  std::string Address() const;
};

// Any failure of a command: connecting, I/O, time-outs, the protocol, or the server's reply.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The server answered with an error reply; the connection stays usable.
class ReplyError : public Error {
 public:
  using Error::Error;
};
// A nil reply where a value was expected (a missing key).
class NilError : public Error {
 public:
  NilError() : Error("redis: nil") {}
};

// Splits "host:port" ("[v6]:port") and checks the port (1-65535). Throws Error otherwise.
Endpoint ParseAddress(std::string_view address, std::string password, int db);

struct ScanReply {
  std::uint64_t cursor = 0;
  std::vector<std::string> keys;
};

// Any reply, for commands without a typed method of their own.
struct Reply {
  enum class Type { Nil, Integer, Text, Status, Array };
  Type type = Type::Nil;
  std::int64_t integer = 0;
  std::string text;  // Text and Status
  std::vector<Reply> items;
};

class Connection;  // one hiredis context; defined in client.cpp

class Client {
 public:
  Client(Endpoint endpoint, ClientSettings settings);
  ~Client();  // closes every connection
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Closes the idle connections and refuses later commands ("redis client closed"); a command
  // already running finishes, and its connection is closed when it gives it back.
  void Close();

  void Ping();
  // SCAN cursor [MATCH pattern, when not empty] [COUNT count, when above 0].
  ScanReply Scan(std::uint64_t cursor, std::string_view match, std::int64_t count);
  // EVAL script with the keys and no further arguments; the reply must be a text.
  std::string EvalText(std::string_view script, const std::vector<std::string>& keys);
  std::int64_t DbSize();
  std::string Info();
  std::string Get(std::string_view key);
  // Field and value pairs in the server's order.
  std::vector<std::pair<std::string, std::string>> HGetAll(std::string_view key);
  std::vector<std::string> SMembers(std::string_view key);
  // SET key value, with EX seconds when seconds is above 0; the server's status text.
  std::string Set(std::string_view key, std::string_view value, std::uint64_t expireSeconds);
  // The number of keys removed.
  std::int64_t Del(std::string_view key);
  // Any command, its reply as it came (an error reply raises ReplyError).
  Reply Command(const std::vector<std::string>& args);

  const Endpoint& Target() const { return endpoint_; }
  // Connections open now (idle and in use) and the idle ones.
  std::size_t OpenConnections() const;
  std::size_t IdleConnections() const;

 private:
  class Lease;
  friend class Lease;
  Lease Acquire();
  void GiveBack(std::unique_ptr<Connection> conn);

  const Endpoint endpoint_;
  const ClientSettings settings_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;  // idle + leased + being connected
  bool closed_ = false;
};

// One channel's messages on a connection of its own, read on a thread of its own; reconnects by
// itself (every `retry`) after any failure. A PING every `heartbeat` must be answered within three
// heartbeats, so a connection that silently died is noticed too. `onState` hears every change of
// "subscribed" (true once SUBSCRIBE is confirmed, false on loss): messages sent while it was false
// are lost. Both callbacks run on the reader thread.
class Subscriber {
 public:
  using OnMessage = std::function<void(std::string_view payload)>;
  using OnState = std::function<void(bool subscribed)>;
  struct Timing {
    std::chrono::milliseconds retry{1000};
    std::chrono::milliseconds heartbeat{1000};
  };

  Subscriber(Endpoint endpoint, ClientSettings settings, std::string channel, OnMessage onMessage, OnState onState,
             Timing timing);
  ~Subscriber();  // stops and joins the reader
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  bool Subscribed() const { return subscribed_.load(); }

 private:
  void Run();
  void Serve(Connection& conn);
  bool Sleep(std::chrono::milliseconds d);  // false when stopping

  const Endpoint endpoint_;
  const ClientSettings settings_;
  const std::string channel_;
  const OnMessage onMessage_;
  const OnState onState_;
  const Timing timing_;
  std::atomic<bool> subscribed_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread reader_;
};

}  // namespace base::redis
