// Load and soak client for a running console (bench/soak/run.sh starts it).
//
//   soak_client load --port P --token T --routes FILE [--conns 256] [--seconds 60] [--warmup 10]
//                    [--group NAME:COUNT]... [--terminals 20 --machine ID] [--pid PID]
//   soak_client idle --port P --token T [--idle 5000] [--slow 500] [--seconds 20] [--pid PID]
//
// load: keep-alive connections, each a thread sending one request at a time, picked by weight
// from the routes of its group (connections not given to a named group serve "main"); every
// answer is checked (HTTP 200, and for JSON the envelope code 200); latency per route after the
// warm-up; terminals type a command and wait for its output; the server's resident memory,
// descriptors and threads are sampled from /proc. Exits 1 when anything failed or grew.
// idle: idle connections and slowloris connections (a header line a second, never finished) held
// open while a probe measures how fast other clients are served.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ws_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// `conns` is the total that the named groups are taken from, not an addition to them. A `pid` of 0
// turns the sampling of the server off, and with it the checks for growth.
struct Args {
  std::string mode;
  int port = 0;
  std::string token;
  std::string routes;
  int conns = 256, seconds = 60, warmup = 10, terminals = 0, idle = 5000, slow = 500;
  std::string machine;
  int pid = 0;
  std::vector<std::pair<std::string, int>> groups;
  std::vector<std::pair<std::string, int>> peers;  // --peer NAME:PORT: server connections to it counted apart
};

// Exit code 2 marks a bad invocation or unreadable input, apart from the 1 that a failed run
// returns.
[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "soak_client: %s\n", why.c_str());
  std::exit(2);
}

Args Parse(int argc, char** argv) {
  Args a;
  if (argc < 2) Die("usage: soak_client load|idle --port P --token T ...");
  a.mode = argv[1];
  // Every option takes a value, so the loop consumes two arguments per round; the second step is
  // the `++i` below.
  for (int i = 2; i < argc; ++i) {
    std::string k = argv[i];
    if (i + 1 >= argc) Die("missing value for " + k);
    std::string v = argv[++i];
    if (k == "--port") a.port = std::stoi(v);
    else if (k == "--token") a.token = v;
    else if (k == "--routes") a.routes = v;
    else if (k == "--conns") a.conns = std::stoi(v);
    else if (k == "--seconds") a.seconds = std::stoi(v);
    else if (k == "--warmup") a.warmup = std::stoi(v);
    else if (k == "--terminals") a.terminals = std::stoi(v);
    else if (k == "--machine") a.machine = v;
    else if (k == "--pid") a.pid = std::stoi(v);
    else if (k == "--idle") a.idle = std::stoi(v);
    else if (k == "--slow") a.slow = std::stoi(v);
    else if (k == "--peer") {
      auto c = v.find(':');
      if (c == std::string::npos) Die("--peer NAME:PORT");
      a.peers.push_back({v.substr(0, c), std::stoi(v.substr(c + 1))});
    } else if (k == "--group") {
      auto c = v.find(':');
      if (c == std::string::npos) Die("--group NAME:COUNT");
      a.groups.push_back({v.substr(0, c), std::stoi(v.substr(c + 1))});
    } else Die("unknown option " + k);
  }
  if (a.port <= 0 || a.token.empty()) Die("--port and --token are needed");
  return a;
}

// Returns a connected blocking socket that the caller must close, or -1. Callers test for -1 and
// count it as a failed request or stop opening connections.
int Connect(int port, int timeoutMs = 30000) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 us. Set before
  // `connect`, since on Linux the send timeout bounds that call too. A stalled server then shows
  // up as a failed `send` or `recv` instead of hanging the thread.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// False on an error or a timeout, possibly after part of `s` has gone out, so the connection is no
// use for another request after that. MSG_NOSIGNAL keeps a connection closed by the server from
// ending the client with SIGPIPE.
bool SendAll(int fd, const std::string& s) {
  std::size_t at = 0;
  while (at < s.size()) {
    ssize_t n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

struct Response {
  int status = 0;
  bool json = false;
  bool close = false;
  std::string body;
};

// One answer from a keep-alive connection; `buf` keeps bytes read past it. False on a broken
// connection or a malformed answer.
bool ReadResponse(int fd, std::string& buf, Response& r) {
  auto fill = [&]() {
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
    return true;
  };
  // `buf` may already hold bytes from an earlier read, so it is searched before anything is
  // received.
  std::size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return false;
  std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);
  // `HTTP/1.1 200` is 12 characters and its code starts at offset 9, so a shorter head cannot hold
  // a status.
  if (head.size() < 12) return false;
  r = Response{};
  r.status = std::atoi(head.c_str() + 9);
  // Lowered because header names are case-insensitive. The tests below also expect exactly one
  // space after the colon, except for Content-Length, where `stoull` skips blanks.
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  r.json = lower.find("content-type: application/json") != std::string::npos;
  r.close = lower.find("connection: close") != std::string::npos;
  if (auto at = lower.find("content-length:"); at != std::string::npos) {
    std::size_t n = std::stoull(lower.substr(at + 15));
    while (buf.size() < n)
      if (!fill()) return false;
    r.body = buf.substr(0, n);
    buf.erase(0, n);
  } else if (lower.find("transfer-encoding: chunked") != std::string::npos) {
    // Each chunk is a hexadecimal size line, the data and a closing `\r\n`. For `5\r\nhello\r\n`,
    // `eol` is 1 and `n` is 5, so 1+2+5+2 = 10 bytes are needed and then erased. The final zero
    // chunk goes through the same arithmetic, which also removes its blank line and leaves `buf`
    // at the start of the next answer.
    for (;;) {
      std::size_t eol;
      while ((eol = buf.find("\r\n")) == std::string::npos)
        if (!fill()) return false;
      std::size_t n = std::stoull(buf.substr(0, eol), nullptr, 16);
      while (buf.size() < eol + 2 + n + 2)
        if (!fill()) return false;
      r.body.append(buf, eol + 2, n);
      buf.erase(0, eol + 2 + n + 2);
      if (n == 0) break;  // no trailers are sent
    }
  }
  return true;
}

// The envelope's code, read without a JSON parser: answers start {"code":N,...
bool EnvelopeOk(const std::string& body) { return body.rfind("{\"code\":200,", 0) == 0; }

struct Route {
  std::string group, name, method, path, body;
  int weight = 1;
};

// Fields are separated by tabs in the order group, weight, name, method, path and an optional
// body. The weight is second in the file but last in `Route`, hence the reordering in `push_back`.
// Blank lines and lines starting with `#` are skipped.
std::vector<Route> LoadRoutes(const std::string& file) {
  std::ifstream in(file);
  if (!in) Die("cannot read " + file);
  std::vector<Route> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string part;
    while (std::getline(ss, part, '\t')) f.push_back(part);
    if (f.size() < 5) Die("route line needs group, weight, name, method, path: " + line);
    out.push_back({f[0], f[2], f[3], f[4], f.size() > 5 ? f[5] : "", std::stoi(f[1])});
  }
  return out;
}

// The vectors run parallel to the route list and share its index. Each connection thread fills its
// own `Stats` and merges it at the end, so no lock is taken between requests.
struct Stats {
  std::vector<std::vector<std::uint32_t>> micros;  // per route, after the warm-up
  std::vector<std::uint64_t> count, failed;
  std::vector<std::string> firstFailure;
  explicit Stats(std::size_t routes) : micros(routes), count(routes), failed(routes), firstFailure(routes) {}
};

// Takes microseconds and returns milliseconds. The rank is rounded down: for 200 values and p =
// 0.99, 0.99 * 199 = 197.01 picks index 197. `nth_element` reorders `v`, so a caller that needs
// the original order must pass a copy.
double Pct(std::vector<std::uint32_t>& v, double p) {
  if (v.empty()) return 0;
  std::size_t k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k] / 1000.0;
}

struct Sample {
  double at;
  long rssKb, threads, fds;
  long clients = 0;                // connections to the console's port
  std::map<std::string, long> peers;  // connections to each --peer
  long other = 0;                  // every other descriptor: files, pipes, listeners, eventfds
};

// Socket inode -> (local port, remote port) from /proc/PID/net/tcp and tcp6.
std::map<std::string, std::pair<int, int>> SocketPorts(int pid) {
  std::map<std::string, std::pair<int, int>> out;
  for (const char* f : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + f);
    std::string line;
    // Skips the column headings.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream ss(line);
      std::string sl, local, remote, st, q, tr, retr, uid, timeout, inode;
      ss >> sl >> local >> remote >> st >> q >> tr >> retr >> uid >> timeout >> inode;
      // Addresses read as `0100007F:1F90`, with the port in hexadecimal after the colon, here
      // 8080. A listening socket has remote port 0.
      auto port = [](const std::string& addr) { return static_cast<int>(std::stoul(addr.substr(addr.find(':') + 1), nullptr, 16)); };
      if (local.find(':') != std::string::npos && remote.find(':') != std::string::npos) out[inode] = {port(local), port(remote)};
    }
  }
  return out;
}

// Reads memory and thread count from `status` and counts the entries in `fd`. Without a
// `consolePort` the descriptors are not sorted into kinds, and `clients`, `peers` and `other` stay
// empty. If the process cannot be read, memory and threads stay -1 and `fds` stays 0.
Sample Probe(int pid, Clock::time_point t0, int consolePort = 0, const std::vector<std::pair<std::string, int>>& peers = {}) {
  Sample s{std::chrono::duration<double>(Clock::now() - t0).count(), -1, -1, 0};
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(st, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssKb = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) s.threads = std::stol(line.substr(8));
  }
  // Read before the descriptors are walked, so a socket opened in between is missing from the map
  // and falls into `other`.
  const auto ports = consolePort ? SocketPorts(pid) : std::map<std::string, std::pair<int, int>>{};
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      ++s.fds;
      if (!consolePort) continue;
      char target[256];
      ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      // `readlink` adds no terminating zero, so the length comes from `n`.
      std::string t = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
      bool counted = false;
      if (t.rfind("socket:[", 0) == 0) {
        // Cuts the inode out of `socket:[12345]`: 8 characters come before it and one after, so 14
        // - 9 = 5 are taken.
        auto it = ports.find(t.substr(8, t.size() - 9));
        if (it != ports.end()) {
          // The remote port test leaves out the listener, which shares the console's local port
          // but has no client; it is counted in `other`.
          if (it->second.first == consolePort && it->second.second != 0) {
            ++s.clients;
            counted = true;
          }
          // `counted` puts a socket in one class at most: a client is not counted as a peer as
          // well, and of two peers with the same port the first gets it.
          for (const auto& [name, port] : peers)
            if (!counted && it->second.second == port) {
              ++s.peers[name];
              counted = true;
            }
        }
      }
      if (!counted) ++s.other;
    }
    ::closedir(d);
  }
  return s;
}

// Lifts the soft descriptor limit to the hard one, which needs no privilege. Each connection holds
// a descriptor, and the idle mode opens 5500 by default, more than common soft limits allow.
void RaiseFdLimit() {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
}

int Load(const Args& a) {
  RaiseFdLimit();
  const std::vector<Route> routes = LoadRoutes(a.routes);
  // Connections per group: the named ones first, the rest to "main".
  std::vector<std::string> connGroup;
  // With `--conns 256 --group login:6`, six connections serve `login` and 250 serve `main`. If the
  // groups ask for more than `conns`, they all get theirs and `main` gets none.
  for (const auto& [g, n] : a.groups)
    for (int i = 0; i < n; ++i) connGroup.push_back(g);
  while (static_cast<int>(connGroup.size()) < a.conns) connGroup.push_back("main");

  Stats stats(routes.size());
  std::mutex mu;
  std::atomic<std::uint64_t> reconnects{0}, termRounds{0}, termFailed{0};
  std::vector<std::uint32_t> termMicros;
  const auto t0 = Clock::now();
  // Requests are counted from `t0`, but latencies are kept from `warm` on. `Probe` measures its
  // times from the same `t0`, so samples can be compared with the warm-up in seconds.
  const auto warm = t0 + std::chrono::seconds(a.warmup);
  const auto stop = warm + std::chrono::seconds(a.seconds);

  std::vector<Sample> samples;
  std::atomic<bool> sampling{a.pid > 0};
  std::thread sampler([&] {
    while (sampling.load()) {
      Sample s = Probe(a.pid, t0, a.port, a.peers);
      {
        std::lock_guard l(mu);
        samples.push_back(s);
      }
      // Two seconds between samples, in steps of 100 ms so that the thread notices the end of
      // sampling quickly.
      for (int i = 0; i < 20 && sampling.load(); ++i) std::this_thread::sleep_for(100ms);
    }
  });

  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < connGroup.size(); ++c) {
    threads.emplace_back([&, c] {
      std::vector<std::size_t> mine;
      std::vector<int> weights;
      for (std::size_t i = 0; i < routes.size(); ++i)
        if (routes[i].group == connGroup[c]) mine.push_back(i), weights.push_back(routes[i].weight);
      // A group without routes leaves its connections unopened, so such a run carries less load
      // than `conns` says.
      if (mine.empty()) return;
      // Seeded from the connection's index, so the threads differ from each other while each draws
      // the same sequence of routes in a repeated run.
      std::mt19937 rng(static_cast<unsigned>(c * 7919 + 17));
      std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
      Stats local(routes.size());
      int fd = Connect(a.port);
      std::string buf;
      while (Clock::now() < stop) {
        const std::size_t ri = mine[pick(rng)];
        const Route& r = routes[ri];
        // Built before the clock starts, so the latency covers sending, serving and reading but
        // not this string work.
        std::string req = r.method + " " + r.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + a.token + "\r\n";
        if (!r.body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n";
        req += "\r\n" + r.body;
        const auto start = Clock::now();
        Response resp;
        // The tests stop at the first failure, and a missing connection counts as a failed
        // request, so a server that refuses connections shows up in the results.
        bool ok = fd >= 0 && SendAll(fd, req) && ReadResponse(fd, buf, resp);
        const auto took = Clock::now() - start;
        std::string why;
        // The order matters: `resp` means something only if the exchange worked, and the envelope
        // is looked at only after a status of 200. Answers that are not JSON are downloads and
        // need just a body.
        if (!ok) why = "connection failed";
        else if (resp.status != 200) why = "HTTP " + std::to_string(resp.status) + " " + resp.body.substr(0, 200);
        else if (resp.json && !EnvelopeOk(resp.body)) why = resp.body.substr(0, 200);
        else if (!resp.json && resp.body.empty()) why = "empty download";
        ++local.count[ri];
        if (!why.empty()) {
          ++local.failed[ri];
          if (local.firstFailure[ri].empty()) local.firstFailure[ri] = why;
        }
        // The start time decides whether a request belongs to the warm-up. Failed requests are
        // timed as well, so timeouts show up in the percentiles.
        if (start >= warm) local.micros[ri].push_back(static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
        if (!ok || resp.close) {
          if (fd >= 0) ::close(fd);
          // Leftover bytes belong to the old connection and would be taken for the start of the
          // next answer.
          buf.clear();
          fd = Connect(a.port);
          ++reconnects;
        }
      }
      if (fd >= 0) ::close(fd);
      // Held until the thread returns, which covers the whole merge into the shared `stats`.
      std::lock_guard l(mu);
      for (std::size_t i = 0; i < routes.size(); ++i) {
        stats.count[i] += local.count[i];
        stats.failed[i] += local.failed[i];
        if (stats.firstFailure[i].empty()) stats.firstFailure[i] = local.firstFailure[i];
        stats.micros[i].insert(stats.micros[i].end(), local.micros[i].begin(), local.micros[i].end());
      }
    });
  }
  for (int t = 0; t < a.terminals; ++t) {
    threads.emplace_back([&, t] {
      try {
        term_test::WsClient ws(static_cast<std::uint16_t>(a.port), "/api/machines/" + a.machine + "/terminal?cols=120&rows=40",
                               0, "Authorization: " + a.token + "\r\n");
        if (ws.status != 101) {
          ++termFailed;
          return;
        }
        std::vector<std::uint32_t> local;
        for (long n = 1; Clock::now() < stop; ++n) {
          // The text typed is `echo R$((3*2))X0`, while the shell prints `R6X0`. Waiting for the
          // computed form means the terminal's echo of the keystrokes cannot be taken for the
          // command's output. The number grows every round, so an earlier answer does not match
          // either.
          const std::string want = "R" + std::to_string(2 * n) + "X" + std::to_string(t);
          // Taken before the command is sent, so the wait starts at output that came after it.
          const std::size_t from = ws.screen.size();
          const auto start = Clock::now();
          ws.Cmd("echo R$((" + std::to_string(n) + "*2))X" + std::to_string(t) + "\n");
          if (!ws.WaitFor(want, 10s, from)) {
            // One missed answer ends this terminal's rounds, but the close and the merge of its
            // timings below still run.
            ++termFailed;
            break;
          }
          ++termRounds;
          if (start >= warm) local.push_back(static_cast<std::uint32_t>(
              std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
          // Keep the screen small: only what follows the last command is looked at.
          if (ws.screen.size() > (1u << 20)) ws.screen.clear();
          std::this_thread::sleep_for(200ms);
        }
        // As a browser closing the tab's terminal: a close frame, then the server's close.
        ws.CloseFrame(1000);
        ws.WaitClose(5s);
        std::lock_guard l(mu);
        termMicros.insert(termMicros.end(), local.begin(), local.end());
      } catch (const std::exception& e) {
        ++termFailed;
        std::fprintf(stderr, "terminal %d: %s\n", t, e.what());
      }
    });
  }
  for (auto& th : threads) th.join();
  // Connections closed: what the server holds once they are gone.
  std::this_thread::sleep_for(3s);
  // Cleared after the pause, so the sampler is still running while the connections drain; those
  // late samples lie outside the measured window and are skipped below. The join must come before
  // `samples` is read without the lock.
  sampling = false;
  sampler.join();
  const Sample after = a.pid > 0 ? Probe(a.pid, t0, a.port, a.peers) : Sample{};

  std::uint64_t total = 0, failed = 0;
  // Routes of one name (the sign-ins of several accounts) are reported together.
  std::vector<std::string> names;
  std::map<std::string, std::size_t> first;
  // The first route with a name collects the numbers of the later ones at its own index, and
  // `names` keeps the order of the file. The latencies themselves are joined, since percentiles of
  // separate routes could not be combined.
  for (std::size_t i = 0; i < routes.size(); ++i) {
    auto [it, added] = first.emplace(routes[i].name, i);
    if (added) {
      names.push_back(routes[i].name);
      continue;
    }
    const std::size_t j = it->second;
    stats.count[j] += stats.count[i];
    stats.failed[j] += stats.failed[i];
    if (stats.firstFailure[j].empty()) stats.firstFailure[j] = stats.firstFailure[i];
    stats.micros[j].insert(stats.micros[j].end(), stats.micros[i].begin(), stats.micros[i].end());
  }
  std::printf("%-28s %9s %7s %9s %9s %9s\n", "route", "answers", "failed", "p50 ms", "p99 ms", "max ms");
  for (const auto& name : names) {
    const std::size_t i = first[name];
    // Counts include the warm-up, which is why the total rate is divided by both periods. A
    // failure during the warm-up fails the run too.
    total += stats.count[i];
    failed += stats.failed[i];
    auto& v = stats.micros[i];
    double mx = v.empty() ? 0 : *std::max_element(v.begin(), v.end()) / 1000.0;
    std::printf("%-28s %9llu %7llu %9.2f %9.2f %9.2f\n", name.c_str(),
                static_cast<unsigned long long>(stats.count[i]), static_cast<unsigned long long>(stats.failed[i]),
                Pct(v, 0.5), Pct(v, 0.99), mx);
    if (!stats.firstFailure[i].empty()) std::printf("    first failure: %s\n", stats.firstFailure[i].c_str());
  }
  double tmx = termMicros.empty() ? 0 : *std::max_element(termMicros.begin(), termMicros.end()) / 1000.0;
  std::printf("%-28s %9llu %7llu %9.2f %9.2f %9.2f\n", "terminal echo round trip",
              static_cast<unsigned long long>(termRounds.load()), static_cast<unsigned long long>(termFailed.load()),
              Pct(termMicros, 0.5), Pct(termMicros, 0.99), tmx);
  std::printf("total answers %llu in %d s (+%d s warm-up), %.0f/s, failed %llu, reconnects %llu\n",
              static_cast<unsigned long long>(total), a.seconds, a.warmup,
              static_cast<double>(total) / (a.seconds + a.warmup), static_cast<unsigned long long>(failed),
              static_cast<unsigned long long>(reconnects.load()));

  bool grew = false;
  if (a.pid > 0 && !samples.empty()) {
    // The first sample at or after the warm-up is the reference.
    const double warmAt = a.warmup;
    const Sample* ref = nullptr;
    long maxRss = 0, minRss = 0, maxFds = 0, maxThreads = 0;
    for (const auto& s : samples) {
      // Limits the comparison to the time under load. The samples taken while the connections
      // drain would lower the minimum and say nothing about growth.
      if (s.at < warmAt || s.at > a.warmup + a.seconds) continue;
      if (!ref) {
        ref = &s;
        minRss = s.rssKb;
      }
      maxRss = std::max(maxRss, s.rssKb);
      minRss = std::min(minRss, s.rssKb);
      maxFds = std::max(maxFds, s.fds);
      maxThreads = std::max(maxThreads, s.threads);
    }
    auto describe = [&](const Sample& x) {
      std::string d = std::to_string(x.fds) + " (clients " + std::to_string(x.clients);
      for (const auto& [name, port] : a.peers) {
        auto it = x.peers.find(name);
        d += ", " + name + " " + std::to_string(it == x.peers.end() ? 0 : it->second);
      }
      return d + ", other " + std::to_string(x.other) + ")";
    };
    long maxOther = 0;
    for (const auto& s : samples)
      if (s.at >= warmAt && s.at <= a.warmup + a.seconds) maxOther = std::max(maxOther, s.other);
    std::printf("server samples (s, RSS MiB, threads, fds):");
    // Thins the list to roughly a dozen entries: 40 samples give a step of 3 and print 14. The
    // lower bound of 1 keeps the loop moving when there are fewer than 12.
    for (std::size_t i = 0; i < samples.size(); i += std::max<std::size_t>(1, samples.size() / 12))
      std::printf(" [%.0f %.1f %ld %ld]", samples[i].at, samples[i].rssKb / 1024.0, samples[i].threads, samples[i].fds);
    std::printf("\n");
    if (ref) {
      // Searches backwards for the last sample under load. Since `ref` is itself such a sample,
      // the search finds one and the result can be dereferenced.
      const Sample& last = *std::find_if(samples.rbegin(), samples.rend(), [&](const Sample& s) { return s.at <= a.warmup + a.seconds; });
      // Compares the peak with the reference, not the last value: from 200 MiB to a peak of 215
      // MiB is 7.5%, below the limit of 10%. A short spike can therefore fail the run.
      const double rssGrowth = 100.0 * static_cast<double>(maxRss - ref->rssKb) / static_cast<double>(ref->rssKb);
      std::printf("RSS after warm-up %.1f MiB, range %.1f..%.1f MiB to the end (%+.1f%%)\n", ref->rssKb / 1024.0,
                  minRss / 1024.0, maxRss / 1024.0, rssGrowth);
      std::printf("threads after warm-up %ld, most %ld\n", ref->threads, maxThreads);
      std::printf("descriptors after warm-up %s\n            at the end %s; most %ld\n", describe(*ref).c_str(),
                  describe(last).c_str(), maxFds);
      std::printf("after the clients left: RSS %.1f MiB, threads %ld, descriptors %s\n", after.rssKb / 1024.0,
                  after.threads, describe(after).c_str());
      if (rssGrowth > 10.0) grew = true, std::printf("FAIL: RSS grew more than 10%%\n");
      // No margin here: a single thread more than at the reference, in any sample under load,
      // fails the run.
      if (maxThreads > ref->threads) grew = true, std::printf("FAIL: threads grew\n");
      // Pools (database, Redis, SSH) may open connections up to their bounds as load peaks;
      // anything else must be back where it was once the clients have left (while they work, a
      // file or socket may be open for a moment: the most and the last are reported, not judged).
      std::printf("descriptors other than connections: %ld after warm-up, at most %ld, %ld at the end, %ld after\n",
                  ref->other, maxOther, last.other, after.other);
      if (after.other > ref->other)
        grew = true, std::printf("FAIL: descriptors other than connections grew\n");
      // `after` was taken three seconds after the last connection closed, so a client socket the
      // server still holds was not released.
      if (after.clients > 0) grew = true, std::printf("FAIL: client connections left open\n");
    }
  }
  const bool ok = failed == 0 && termFailed == 0 && !grew;
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}

int Idle(const Args& a) {
  RaiseFdLimit();
  const auto t0 = Clock::now();
  // Taken before the first connection is opened, as the baseline for the figures printed at the
  // end. No port is passed, so just memory, threads and the descriptor total are filled in.
  const Sample before = a.pid > 0 ? Probe(a.pid, t0) : Sample{};
  std::vector<int> idle, slow;
  for (int i = 0; i < a.idle; ++i) {
    int fd = Connect(a.port, 5000);
    // Stops at the first refusal instead of waiting out a timeout for each remaining connection.
    // The list then stays shorter than asked, which fails the run in the final check.
    if (fd < 0) break;
    idle.push_back(fd);
  }
  for (int i = 0; i < a.slow; ++i) {
    int fd = Connect(a.port, 5000);
    if (fd < 0) break;
    // The blank line that would end the headers is left out, so the server keeps waiting for the
    // rest of the request.
    SendAll(fd, "GET /api/sys/accounts HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    slow.push_back(fd);
  }
  std::printf("opened %zu idle and %zu slowloris connections in %.1f s\n", idle.size(), slow.size(),
              std::chrono::duration<double>(Clock::now() - t0).count());
  // Let the server take them all in before the probe starts.
  std::this_thread::sleep_for(1s);
  const Sample held = a.pid > 0 ? Probe(a.pid, t0) : Sample{};
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    int n = 0;
    while (!done.load()) {
      // One more header line per connection about every second. The result is ignored, because the
      // server may well have closed some of them by now; how many are left is counted afterwards.
      for (int fd : slow) SendAll(fd, "X-Slow-" + std::to_string(n) + ": a\r\n");
      ++n;
      for (int i = 0; i < 10 && !done.load(); ++i) std::this_thread::sleep_for(100ms);
    }
  });
  // The probe: a fresh connection per request (the worst case: accept while thousands wait) and
  // a kept one.
  std::vector<std::uint32_t> fresh, kept;
  std::uint64_t failures = 0;
  int keptFd = Connect(a.port);
  std::string keptBuf;
  const std::string req = "GET /api/sys/accounts?pageNum=1&pageSize=10 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " +
                          a.token + "\r\n\r\n";
  const auto stop = Clock::now() + std::chrono::seconds(a.seconds);
  while (Clock::now() < stop) {
    auto start = Clock::now();
    // The clock is already running, so this latency includes connecting and being accepted; the
    // kept connection below measures the request alone.
    int fd = Connect(a.port, 5000);
    std::string buf;
    Response r;
    bool ok = fd >= 0 && SendAll(fd, req) && ReadResponse(fd, buf, r) && r.status == 200 && EnvelopeOk(r.body);
    if (fd >= 0) ::close(fd);
    fresh.push_back(static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
    if (!ok) ++failures;
    start = Clock::now();
    // `r` still holds the previous answer until `ReadResponse` replaces it, but it is looked at
    // only if the read succeeded, so an old status cannot pass for a new one.
    ok = keptFd >= 0 && SendAll(keptFd, req) && ReadResponse(keptFd, keptBuf, r) && r.status == 200 && EnvelopeOk(r.body);
    kept.push_back(static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
    if (!ok) {
      ++failures;
      // A failed connection may hold half an answer, so it is replaced and its buffer emptied; one
      // failure then does not spoil the rounds that follow.
      if (keptFd >= 0) ::close(keptFd);
      keptFd = Connect(a.port);
      keptBuf.clear();
    }
    std::this_thread::sleep_for(50ms);
  }
  done = true;
  // Joined before the sockets are examined and closed, since the thread writes to the same
  // descriptors.
  trickle.join();
  // Which of the held connections the server still keeps open.
  auto open = [](const std::vector<int>& fds) {
    int n = 0;
    for (int fd : fds) {
      char c;
      // Looks without waiting and without consuming. EAGAIN means the connection is open with
      // nothing to read; 0 means the server closed it. A connection with unread bytes, such as an
      // answer sent before closing, is not counted as open.
      ssize_t r = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++n;
    }
    return n;
  };
  const int idleOpen = open(idle), slowOpen = open(slow);
  auto over = [](const std::vector<std::uint32_t>& v) {
    // 100000 us is 100 ms, the limit for a single probe; the final check allows none above it.
    return std::count_if(v.begin(), v.end(), [](std::uint32_t us) { return us > 100000; });
  };
  // `Pct` reorders its argument, so it works on copies and the probes stay in the order they were
  // made.
  auto freshCopy = fresh, keptCopy = kept;
  std::printf("probe, new connection each: %zu requests, p50 %.2f ms, p99 %.2f ms, max %.2f ms, over 100 ms: %ld\n",
              fresh.size(), Pct(freshCopy, 0.5), Pct(freshCopy, 0.99),
              fresh.empty() ? 0.0 : *std::max_element(fresh.begin(), fresh.end()) / 1000.0, static_cast<long>(over(fresh)));
  std::printf("probe, kept connection:     %zu requests, p50 %.2f ms, p99 %.2f ms, max %.2f ms, over 100 ms: %ld\n",
              kept.size(), Pct(keptCopy, 0.5), Pct(keptCopy, 0.99),
              kept.empty() ? 0.0 : *std::max_element(kept.begin(), kept.end()) / 1000.0, static_cast<long>(over(kept)));
  std::printf("probe failures %llu; still open after %d s: idle %d of %zu, slowloris %d of %zu\n",
              static_cast<unsigned long long>(failures), a.seconds, idleOpen, idle.size(), slowOpen, slow.size());
  if (a.pid > 0) {
    // Taken while the client still has its descriptors open, so it shows what the server holds at
    // the end of the probe; `released` below shows what it gives back.
    const Sample end = Probe(a.pid, t0);
    std::printf("server before: RSS %.1f MiB, threads %ld, fds %ld; holding: RSS %.1f MiB, fds %ld; at the end: RSS %.1f MiB, fds %ld\n",
                before.rssKb / 1024.0, before.threads, before.fds, held.rssKb / 1024.0, held.fds, end.rssKb / 1024.0, end.fds);
  }
  for (int fd : idle) ::close(fd);
  for (int fd : slow) ::close(fd);
  if (keptFd >= 0) ::close(keptFd);
  if (a.pid > 0) {
    std::this_thread::sleep_for(3s);
    const Sample released = Probe(a.pid, t0);
    std::printf("server 3 s after the clients closed: RSS %.1f MiB, threads %ld, fds %ld\n", released.rssKb / 1024.0,
                released.threads, released.fds);
  }
  // All idle connections must have been opened, no probe may fail, and none may take more than 100
  // ms. How many slowloris connections were opened, and how many of either kind stayed open, is
  // printed but not judged.
  const bool ok = failures == 0 && over(fresh) == 0 && over(kept) == 0 && static_cast<int>(idle.size()) == a.idle;
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Args a = Parse(argc, argv);
  if (a.mode == "load") return Load(a);
  if (a.mode == "idle") return Idle(a);
  // `Die` does not return, so no return statement is needed after it. An unknown mode is reported
  // here, after the options have been checked.
  Die("mode is load or idle");
}
