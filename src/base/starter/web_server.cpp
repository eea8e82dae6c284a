#include "base/starter/web_server.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/config/config.hpp"
#include "base/global/global.hpp"

namespace base::starter {

namespace {

constexpr int kDrainSeconds = 10;

// What the signal thread knows about the server. The server is registered only while Serve runs.
struct StopState {
  std::mutex mu;
  std::condition_variable cv;
  http::Server* server = nullptr;
  bool stopping = false;
  bool finished = false;  // serving ended; later signals are moot
  int stopCallsRunning = 0;
};

StopState& State() {
  static StopState s;
  return s;
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

// logrotate's way: the file was moved away, so the log goes on in a new file of the old name.
void ReopenLog() {
  try {
    if (global::Log().Reopen()) global::Log().Info("收到信号 SIGHUP, 已重新打开日志文件");
  } catch (const std::exception& e) {
    global::Log().Error(fmt::format("收到信号 SIGHUP, 重新打开日志文件失败 (继续写入原文件): {}", e.what()));
  }
}

[[noreturn]] void DieBySignal(int sig) {
  // Nothing is served yet: end the way the signal would have ended us.
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

void WatchLoop() {
  const sigset_t set = StopSignals();
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) {
      ReopenLog();
      continue;
    }
    auto& st = State();
    std::unique_lock lk(st.mu);
    if (st.finished) continue;
    if (st.server == nullptr) DieBySignal(sig);
    if (st.stopping) {
      global::Log().Warn(fmt::format("再次收到信号 {}, 立即退出", ::strsignal(sig)));
      ::_exit(1);
    }
    st.stopping = true;
    ++st.stopCallsRunning;
    http::Server* srv = st.server;
    lk.unlock();
    global::Log().Info(fmt::format("收到信号 {}, 停止接收新请求, 等待进行中的请求结束 (最多 {} 秒)",
                                   ::strsignal(sig), kDrainSeconds));
    // Stop may wait for the drain; keep this thread free for a second signal meanwhile.
    std::thread([srv] {
      srv->Stop(kDrainSeconds);
      auto& s = State();
      std::lock_guard g(s.mu);
      --s.stopCallsRunning;
      s.cv.notify_all();
    }).detach();
  }
}

http::ServerOptions OptionsFrom(const config::Server& s) {
  http::ServerOptions o;
  o.ioThreads = s.IoThreads;
  o.workerThreads = s.WorkerThreads;
  o.maxBodySize = s.MaxBodySize;
  o.maxJsonBodySize = s.MaxJsonBodySize;
  o.maxBodyMemory = s.MaxBodyMemory;
  o.tempDir = s.TempDir;
  o.bodySpillSize = s.BodySpillSize;
  if (s.Tls && s.Tls->Enable) {
    o.tls = true;
    o.certFile = s.Tls->CertFile;
    o.keyFile = s.Tls->KeyFile;
  }
  return o;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WatchStopSignals() {
  BlockStopSignals();
  std::thread(WatchLoop).detach();
}

void RunWebServer(http::Engine& engine, const config::Server& s, const std::optional<config::App>& app,
                  const std::function<void(http::Server*)>& serving, http::Engine* metrics) {
  const std::string address = s.ListenAddress();

  std::unique_ptr<http::Server> server;
  std::string shown = address;
  try {
    server = std::make_unique<http::Server>(engine, OptionsFrom(s));
    server->Listen(address);
    // With port 0 the system picked one: name the real port.
    if (s.Port == 0) shown = address.substr(0, address.rfind(':') + 1) + std::to_string(server->Port());
  } catch (const std::exception& e) {
    std::string message = fmt::format("HTTP服务启动失败 [{}]: {}", address, e.what());
    global::Log().Error(message);
    throw ServeError(message);
  }

  std::unique_ptr<http::Server> metricsServer;
  std::thread metricsThread;
  if (metrics) {
    try {
      http::ServerOptions mo = OptionsFrom(s);
      mo.ioThreads = 1;
      mo.workerThreads = 1;
      mo.tls = false;  // a scraper on a private address; TLS stays with the main listener
      metricsServer = std::make_unique<http::Server>(*metrics, mo);
      metricsServer->Listen(s.MetricsAddress);
    } catch (const std::exception& e) {
      std::string message = fmt::format("metrics 服务启动失败 [{}]: {}", s.MetricsAddress, e.what());
      global::Log().Error(message);
      throw ServeError(message);
    }
    global::Log().Info(fmt::format("Serving metrics on {} (port {})", s.MetricsAddress, metricsServer->Port()));
    metricsThread = std::thread([srv = metricsServer.get()] {
      try {
        srv->Serve();
      } catch (const std::exception& e) {
        global::Log().Error(fmt::format("metrics 服务异常结束: {}", e.what()));
      }
    });
  }
  // Ends the metrics listener whichever way serving ends below.
  struct StopMetrics {
    http::Server* srv;
    std::thread& thread;
    ~StopMetrics() {
      if (srv) srv->Stop(0);
      if (thread.joinable()) thread.join();
    }
  } stopMetrics{metricsServer.get(), metricsThread};

  if (app) {
    global::Log().Info(fmt::format("{}- Listening and serving HTTP on {}", app->GetAppInfo(), shown));
  } else {
    global::Log().Info(fmt::format("Listening and serving HTTP on {}", shown));
  }

  auto& st = State();
  {
    std::lock_guard g(st.mu);
    st.server = server.get();
  }
  if (serving) serving(server.get());
  std::string failure;
  try {
    server->Serve();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (serving) serving(nullptr);
  bool stopped;
  {
    std::unique_lock lk(st.mu);
    stopped = st.stopping;
    st.finished = true;
    st.server = nullptr;
    // The server object must outlive a Stop call still returning on the signal's helper thread.
    st.cv.wait(lk, [&] { return st.stopCallsRunning == 0; });
  }
  if (!failure.empty() || !stopped) {
    if (failure.empty()) failure = "the server stopped unexpectedly";
    std::string message = fmt::format("HTTP服务异常结束: {}", failure);
    global::Log().Error(message);
    throw ServeError(message);
  }
  global::Log().Info("HTTP服务已停止");
}

}  // namespace base::starter
