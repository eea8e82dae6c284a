// The browser's side of the terminal benchmark (bench/terminal/run.sh drives it):
//
//   bench_terminal throughput PORT MACHINE TOKEN FILE SERVER_PID
//       cat of FILE through one web terminal, read as fast as possible: MB/s of output and the
//       server's peak resident memory meanwhile.
//   bench_terminal latency PORT MACHINE TOKEN COUNT
//       COUNT keystrokes, one at a time, each timed until its echo arrives: median and p99 (ms).
//   bench_terminal ssh-latency COUNT -- ssh -tt ...
//       the same against an ssh client given as the rest of the command line.
//   bench_terminal many PORT MACHINE TOKEN COUNT SERVER_PID
//       COUNT terminals open at once, each at its prompt: the server's memory and threads per
//       terminal.
//
// Every line of output is "name value" for the script to pick up.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/ws_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using term_test::WsClient;

std::uint64_t StatusField(int pid, const std::string& field) {
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(st, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  return 0;
}
std::uint64_t RssKiB(int pid) { return StatusField(pid, "VmRSS"); }

// Samples a process's resident memory until stopped; the peak.
class RssWatch {
 public:
  explicit RssWatch(int pid) : pid_(pid), thread_([this] {
    while (!stop_) {
      peak_ = std::max<std::uint64_t>(peak_, RssKiB(pid_));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }) {}
  std::uint64_t Stop() {
    stop_ = true;
    thread_.join();
    return peak_;
  }

 private:
  int pid_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> peak_{0};
  std::thread thread_;
};

std::string Target(const char* machine, const char* token) {
  return std::string("/api/machines/") + machine + "/terminal?cols=200&rows=50&token=" + token;
}

std::unique_ptr<WsClient> OpenReady(std::uint16_t port, const std::string& target) {
  auto ws = std::make_unique<WsClient>(port, target);
  if (ws->status != 101) throw std::runtime_error("no upgrade");
  ws->Cmd("stty -echoctl; echo READY-$((6*7))\n");
  if (!ws->WaitFor("READY-42", std::chrono::seconds(20))) throw std::runtime_error("terminal did not answer: " + ws->screen);
  ws->screen.clear();
  return ws;
}

// A typist's keys come at any moment, not in step with the terminal's pushes: 20 to 120 ms apart.
void Pause(std::mt19937& rng) {
  std::this_thread::sleep_for(std::chrono::microseconds(20000 + rng() % 100000));
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

int Throughput(std::uint16_t port, const char* machine, const char* token, const std::string& file, int pid) {
  auto ws = OpenReady(port, Target(machine, token));
  const std::uint64_t before = RssKiB(pid);
  RssWatch watch(pid);
  const std::string marker = "CAT-END-" + std::to_string(11 * 11);
  std::uint64_t bytes = 0;
  std::string tail;
  const auto t0 = Clock::now();
  ws->Cmd("cat " + file + "; echo CAT-END-$((11*11))\n");
  for (;;) {
    auto f = ws->Next(std::chrono::seconds(60));
    if (f.opcode != 1 && f.opcode != 2) {
      std::fprintf(stderr, "terminal ended before the end of the file\n");
      return 1;
    }
    bytes += f.payload.size();
    tail += f.payload.substr(f.payload.size() > 64 ? f.payload.size() - 64 : 0);
    ws->screen.clear();
    if (tail.find(marker) != std::string::npos) break;
    if (tail.size() > 128) tail.erase(0, tail.size() - 64);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const std::uint64_t peak = watch.Stop();
  std::printf("bytes %llu\nseconds %.3f\nmbps %.1f\nrss_before_mib %.1f\nrss_peak_mib %.1f\ninvalid_utf8 %d\nmessages %d\n",
              static_cast<unsigned long long>(bytes), secs, static_cast<double>(bytes) / secs / 1e6,
              static_cast<double>(before) / 1024, static_cast<double>(peak) / 1024, ws->invalidUtf8, ws->messages);
  ws->CloseFrame(1001);
  ws->WaitClose(std::chrono::seconds(5));
  return 0;
}

int Latency(std::uint16_t port, const char* machine, const char* token, int count) {
  auto ws = OpenReady(port, Target(machine, token));
  std::vector<double> ms;
  std::mt19937 rng(1);
  for (int i = 0; i < count; ++i) {
    Pause(rng);
    // 'a' echoes as "a", DEL as "\b \b": the line stays short.
    const char* key = (i % 2 == 0) ? "a" : "\x7f";
    const auto t0 = Clock::now();
    ws->Cmd(key);
    auto f = ws->Next(std::chrono::seconds(5));
    if (f.opcode != 1) {
      std::fprintf(stderr, "no echo\n");
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // Let a late part of the echo land before the next key.
    while (ws->Next(std::chrono::milliseconds(5)).opcode == 1) {
    }
    ws->screen.clear();
  }
  std::printf("median_ms %.2f\np99_ms %.2f\n", Percentile(ms, 0.5), Percentile(ms, 0.99));
  ws->CloseFrame(1001);
  ws->WaitClose(std::chrono::seconds(5));
  return 0;
}

// Reads what the child printed within `wait`; the byte count.
std::size_t Drain(int fd, std::chrono::milliseconds wait) {
  std::size_t n = 0;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return n;
    ssize_t k = ::read(fd, buf, sizeof buf);
    if (k <= 0) return n;
    n += static_cast<std::size_t>(k);
  }
}

int SshLatency(int count, char** argv) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execvp(argv[0], argv);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  const std::string setup = "stty -echoctl; echo READY-$((6*7))\n";
  [[maybe_unused]] auto w = ::write(in[1], setup.data(), setup.size());
  Drain(out[0], std::chrono::milliseconds(1500));
  std::vector<double> ms;
  std::mt19937 rng(1);
  for (int i = 0; i < count; ++i) {
    Pause(rng);
    const char key = (i % 2 == 0) ? 'a' : '\x7f';
    const auto t0 = Clock::now();
    w = ::write(in[1], &key, 1);
    pollfd p{out[0], POLLIN, 0};
    char echo[256];
    if (::poll(&p, 1, 5000) <= 0 || ::read(out[0], echo, sizeof echo) <= 0) {
      std::fprintf(stderr, "no echo from ssh\n");
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    Drain(out[0], std::chrono::milliseconds(5));
  }
  ::close(in[1]);
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  std::printf("median_ms %.2f\np99_ms %.2f\n", Percentile(ms, 0.5), Percentile(ms, 0.99));
  return 0;
}

int Many(std::uint16_t port, const char* machine, const char* token, int count, int pid) {
  // One terminal first: the machine's connection and the first session's costs are not a
  // terminal's.
  auto first = OpenReady(port, Target(machine, token));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::uint64_t rss0 = RssKiB(pid), threads0 = StatusField(pid, "Threads");
  std::vector<std::unique_ptr<WsClient>> all;
  for (int i = 0; i < count; ++i) all.push_back(OpenReady(port, Target(machine, token)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const std::uint64_t rss1 = RssKiB(pid), threads1 = StatusField(pid, "Threads");
  // Every terminal still answers.
  for (auto& ws : all) ws->Cmd("echo ALIVE-$((1+1))\n");
  int alive = 0;
  for (auto& ws : all) alive += ws->WaitFor("ALIVE-2", std::chrono::seconds(10)) ? 1 : 0;
  std::printf("terminals %d\nalive %d\nrss_before_mib %.1f\nrss_after_mib %.1f\nkib_per_terminal %.0f\nthreads_before %llu\n"
              "threads_after %llu\n",
              count, alive, static_cast<double>(rss0) / 1024, static_cast<double>(rss1) / 1024,
              static_cast<double>(rss1 - std::min(rss0, rss1)) / count, static_cast<unsigned long long>(threads0),
              static_cast<unsigned long long>(threads1));
  for (auto& ws : all) ws->CloseFrame(1001);
  first->CloseFrame(1001);
  for (auto& ws : all) ws->WaitClose(std::chrono::seconds(5));
  first->WaitClose(std::chrono::seconds(5));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "throughput" && argc == 7)
      return Throughput(static_cast<std::uint16_t>(std::stoi(argv[2])), argv[3], argv[4], argv[5], std::stoi(argv[6]));
    if (mode == "latency" && argc == 6)
      return Latency(static_cast<std::uint16_t>(std::stoi(argv[2])), argv[3], argv[4], std::stoi(argv[5]));
    if (mode == "ssh-latency" && argc > 4 && std::string(argv[3]) == "--") return SshLatency(std::stoi(argv[2]), argv + 4);
    if (mode == "many" && argc == 7)
      return Many(static_cast<std::uint16_t>(std::stoi(argv[2])), argv[3], argv[4], std::stoi(argv[5]), std::stoi(argv[6]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_terminal: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: see the head of bench/terminal/term_client.cpp\n");
  return 2;
}
