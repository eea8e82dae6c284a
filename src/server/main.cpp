// The console server's process entry: assembles the parts in their fixed order and serves.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/config/config.hpp"
#include "base/ctx/token.hpp"
#include "base/global/global.hpp"
#include "base/logger/setup.hpp"
#include "base/starter/connect_mysql.hpp"
#include "base/starter/web_server.hpp"
#include "server/initialize/check.hpp"
#include "server/initialize/crypto_check.hpp"
#include "server/initialize/parts.hpp"
#include "server/initialize/router.hpp"
#include "server/sys/admin_bootstrap.hpp"

#ifndef QUILLON_VERSION
#define QUILLON_VERSION "unknown"
#endif

namespace {

// Before the logger exists, failures go to standard error as plain text.
// Runs before ordinary static initialisers: a thread started by a static object must not leave the
// stop signals unblocked, or the signal would end the process on that thread.
__attribute__((constructor(101))) void BlockStopSignalsBeforeStaticInit() { base::starter::BlockStopSignals(); }

int FailPlain(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

// A start-up failure already written to a log file is repeated on standard error, so whoever
// started the process sees why it stopped.
int FailLogged(const std::exception& e) {
  if (!base::global::Log().WritesToStandardError()) std::fprintf(stderr, "%s\n", e.what());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so every thread inherits the blocked stop signals.
  base::starter::WatchStopSignals();
  // A peer that closed its socket must not kill the process on the next write.
  std::signal(SIGPIPE, SIG_IGN);

  const std::string program = argc > 0 ? argv[0] : "quillon";
  base::config::CmdLine cmd;
  try {
    cmd = base::config::ParseCmdLine(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n%s", e.what(), base::config::Usage(program).c_str());
    return 2;
  }
  if (cmd.help) {
    std::fputs(base::config::Usage(program).c_str(), stdout);
    return 0;
  }
  if (cmd.version) {
    std::printf("quillon %s\n", QUILLON_VERSION);
    return 0;
  }
  if (cmd.printConfig) {
    try {
      std::vector<std::string> settings;
      for (const auto& file : cmd.settingsFiles)
        for (auto& s : base::config::ReadSettingsFile(file)) settings.push_back(std::move(s));
      settings.insert(settings.end(), cmd.settings.begin(), cmd.settings.end());
      std::fputs(base::config::PrintSample(settings).c_str(), stdout);
    } catch (const std::invalid_argument& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 2;
    }
    return 0;
  }
  if (cmd.check) {
    // Prints its findings; the log stays on standard error (the check must not create the
    // service's log file, possibly as another user).
    try {
      base::config::InitConfig(cmd.param);
    } catch (const std::exception& e) {
      std::printf("FAIL %s\n检查未通过: 1 个问题\n", e.what());
      return 1;
    }
    return server::initialize::RunCheck(base::config::Conf(), stdout, cmd.strict);
  }
  try {
    base::config::InitConfig(cmd.param);
    base::logger::InitLogger(base::config::Conf());
  } catch (const std::exception& e) {
    return FailPlain(e.what());
  }
  // The one reader of the published tree: every part below gets its section from here.
  const auto& conf = base::config::Conf();
  // Names only: the values are secrets.
  for (const auto& name : conf.FromEnvironment) base::global::Log().Info(fmt::format("配置取自环境变量 {}", name));
  for (const auto& key : conf.UnknownKeys) base::global::Log().Warn(fmt::format("未知的配置项 {}", key));

  // From here on failures are written through the logger.
  try {
    if (cmd.param.CreateAdmin) {
      // A one-shot mode: make or reset the first administrator, print its password, exit.
      auto db = base::starter::ConnectMysql(conf.Mysql);
      return server::sys::RunCreateAdmin(*db, *cmd.param.CreateAdmin);
    }
    base::ctx::SetTokenSettings(conf.Jwt->Key, conf.Jwt->ExpireTime);

    // The long-lived parts in one list (server/initialize/parts.hpp); they outlive the engine and
    // the server, and are destroyed in reverse order once serving has ended.
    auto db = base::starter::ConnectMysql(conf.Mysql);
    // A key that cannot open the stored credentials stops start-up here (see crypto_check.hpp).
    server::initialize::EnsureCryptoKey(*db, conf);
    server::initialize::Parts parts(conf, std::move(db));
    auto engine = server::initialize::InitRouter(parts);
    auto metricsEngine = server::initialize::InitMetricsRouter(parts, *engine);
    base::starter::RunWebServer(
        *engine, *conf.Server, conf.App,
        [&parts](const base::http::Server* s) { parts.server.store(s, std::memory_order_release); },
        metricsEngine.get());
  } catch (const base::logger::PanicError& e) {
    return FailLogged(e);
  } catch (const base::starter::ServeError& e) {
    return FailLogged(e);
  } catch (const std::exception& e) {
    try {
      base::global::Log().Panic(e.what());
    } catch (const base::logger::PanicError&) {
    }
    return FailLogged(e);
  }
  return 0;
}
