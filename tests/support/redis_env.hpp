#pragma once
// What the Redis tests stand on: the shared test servers (scripts/services.sh env), a plain
// hiredis connection to look at them directly, Redis servers of the test's own (to restart them,
// kill their clients or disable commands without touching the shared ones), and TCP listeners
// that never answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/free_port.hpp"

extern char** environ;

namespace redis_test {

struct Servers {
  std::string host;
  int port = 0;
  int authPort = 0;
  std::string password;
  std::string Plain() const { return host + ":" + std::to_string(port); }
  std::string Auth() const { return host + ":" + std::to_string(authPort); }
};

inline std::optional<Servers> ServersFromEnv() {
  const char* host = std::getenv("QUILLON_REDIS_HOST");
  const char* port = std::getenv("QUILLON_REDIS_PORT");
  const char* authPort = std::getenv("QUILLON_REDIS_AUTH_PORT");
  const char* password = std::getenv("QUILLON_REDIS_PASSWORD");
  if (!host || !*host || !port || !*port || !authPort || !password) return std::nullopt;
  return Servers{host, std::atoi(port), std::atoi(authPort), password};
}

// A plain reply, enough for looking at the server.
struct Reply {
  int type = 0;
  long long integer = 0;
  std::string str;
  std::vector<Reply> elements;
  bool IsError() const { return type == REDIS_REPLY_ERROR; }
  bool IsNil() const { return type == REDIS_REPLY_NIL; }
};

inline Reply Convert(const redisReply* r) {
  Reply out;
  out.type = r->type;
  out.integer = r->integer;
  if (r->str) out.str.assign(r->str, r->len);
  for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
  return out;
}

// A direct connection of the test itself (not the code under test).
class RawRedis {
 public:
  RawRedis(const std::string& host, int port, const std::string& password = {}, int db = 0) {
    timeval tv{5, 0};
    ctx_ = redisConnectWithTimeout(host.c_str(), port, tv);
    // No destructor runs for a constructor that throws: the context is freed here then.
    try {
      if (!ctx_ || ctx_->err) throw std::runtime_error("test connection to redis failed");
      redisSetTimeout(ctx_, tv);
      if (!password.empty()) Must({"AUTH", password});
      if (db != 0) Must({"SELECT", std::to_string(db)});
    } catch (...) {
      if (ctx_) redisFree(ctx_);
      throw;
    }
  }
  ~RawRedis() { redisFree(ctx_); }
  RawRedis(const RawRedis&) = delete;
  RawRedis& operator=(const RawRedis&) = delete;

  Reply Cmd(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(redisCommandArgv(ctx_, static_cast<int>(args.size()), argv.data(), lens.data()));
    if (!r) throw std::runtime_error(std::string("test redis command failed: ") + ctx_->errstr);
    Reply out = Convert(r);
    freeReplyObject(r);
    return out;
  }
  Reply Cmd(std::initializer_list<std::string> args) { return Cmd(std::vector<std::string>(args)); }
  Reply Must(std::initializer_list<std::string> args) {
    Reply r = Cmd(std::vector<std::string>(args));
    if (r.IsError()) throw std::runtime_error("test redis command " + *args.begin() + " failed: " + r.str);
    return r;
  }
  // The next reply pushed by the server (MONITOR).
  Reply Next() {
    void* r = nullptr;
    if (redisGetReply(ctx_, &r) != REDIS_OK || !r) throw std::runtime_error("no reply from redis");
    Reply out = Convert(static_cast<redisReply*>(r));
    freeReplyObject(r);
    return out;
  }
  // Number of clients connected besides this one.
  long long OtherClients() {
    std::string info = Must({"INFO", "clients"}).str;
    auto at = info.find("connected_clients:");
    return std::stoll(info.substr(at + 18)) - 1;
  }
  long long TotalConnections() {
    std::string info = Must({"INFO", "stats"}).str;
    auto at = info.find("total_connections_received:");
    return std::stoll(info.substr(at + 27));
  }

 private:
  redisContext* ctx_ = nullptr;
};

// A redis-server of the test's own on a free loopback port, with extra configuration lines
// (for example rename-command EVAL ""). Stop and Start keep the port, as a restart would.
class PrivateRedis {
 public:
  explicit PrivateRedis(std::vector<std::string> extraConfig = {}, std::string password = {})
      : port_(quillon_test::FreePort()), password_(std::move(password)) {
    dir_ = std::filesystem::temp_directory_path() /
           ("quillon-redis-test-" + std::to_string(::getpid()) + "-" + std::to_string(port_));
    std::filesystem::create_directories(dir_);
    std::ofstream conf(dir_ / "redis.conf");
    conf << "port " << port_ << "\nbind 127.0.0.1\nsave \"\"\nappendonly no\ndaemonize no\n"
         << "dir " << dir_.string() << "\nlogfile " << (dir_ / "server.log").string() << "\n";
    if (!password_.empty()) conf << "requirepass " << password_ << "\n";
    for (const auto& line : extraConfig) conf << line << "\n";
    conf.close();
    Start();
  }
  ~PrivateRedis() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PrivateRedis(const PrivateRedis&) = delete;
  PrivateRedis& operator=(const PrivateRedis&) = delete;

  void Start() {
    const std::string conf = (dir_ / "redis.conf").string();
    const char* argv[] = {"redis-server", conf.c_str(), nullptr};
    if (posix_spawnp(&pid_, "redis-server", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      throw std::runtime_error("cannot start redis-server");
    const bool up = quillon_test::Eventually(
        [&] {
          try {
            return RawRedis("127.0.0.1", port_, password_).Cmd({"PING"}).str == "PONG";
          } catch (const std::exception&) {
            return false;
          }
        },
        std::chrono::seconds(5));
    if (!up) throw std::runtime_error("redis-server did not come up");
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::unique_ptr<RawRedis> Raw(int db = 0) const { return std::make_unique<RawRedis>("127.0.0.1", port_, password_, db); }

 private:
  int port_;
  std::string password_;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

// A loopback TCP listener that never accepts and never answers. With `fillBacklog` its accept
// queue is full, so a further connection attempt is never completed either.
class SilentListener {
 public:
  explicit SilentListener(bool fillBacklog = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, fillBacklog ? 0 : 16) != 0)
      throw std::runtime_error("listener failed");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (fillBacklog) {
      filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("filler failed");
    }
  }
  ~SilentListener() {
    if (filler_ >= 0) ::close(filler_);
    ::close(fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

}  // namespace redis_test
