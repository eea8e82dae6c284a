#include "server/machine/cli.hpp"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "base/biz/errors.hpp"
#include "base/global/global.hpp"
#include "base/ssh/connection.hpp"
#include "base/ssh/known_hosts.hpp"
#include "base/ssh/sftp.hpp"
#include "base/ssh/ssh_error.hpp"

namespace server::machine {

namespace {

// The password in the clear for one login, wiped when it goes.
struct ClearTarget {
  ssh::SshTarget t;
  ~ClearTarget() {
    if (!t.password.empty()) OPENSSL_cleanse(t.password.data(), t.password.size());
  }
};

}  // namespace

Cli::Cli(Machine machine, std::shared_ptr<const SshContext> ctx)
    : machine_(std::move(machine)), ctx_(std::move(ctx)) {}

Cli::~Cli() { Retire(); }

bool Cli::Connected() const {
  std::lock_guard lk(mu_);
  return conn_ && !conn_->Broken();
}

void Cli::Connect() { EnsureConnection(); }

std::shared_ptr<ssh::Connection> Cli::EnsureConnection() {
  auto healthy = [&]() -> std::shared_ptr<ssh::Connection> {
    if (retired_) throw ssh::SshError(ssh::SshErrc::Closed, "机器连接已关闭");
    if (conn_ && !conn_->Broken()) return conn_;
    return nullptr;
  };
  {
    std::lock_guard lk(mu_);
    if (auto c = healthy()) return c;
  }
  std::lock_guard dial(connectMu_);
  std::shared_ptr<ssh::Connection> old;
  std::shared_ptr<ssh::SftpCli> oldSftp;
  {
    std::lock_guard lk(mu_);
    if (auto c = healthy()) return c;  // another caller connected meanwhile
    old = std::move(conn_);
    oldSftp = std::move(sftp_);
    sftpConn_ = nullptr;
  }
  oldSftp.reset();
  if (old) old->Close();

  base::global::Log().Info(fmt::format("机器连接：{}:{}", machine_.Ip, machine_.Port));
  ClearTarget target;
  target.t.host = machine_.Ip;
  target.t.port = machine_.Port;
  target.t.user = machine_.Username;
  if (ctx_->decryptPassword) {
    try {
      target.t.password = ctx_->decryptPassword(machine_.Password);
    } catch (const std::exception&) {
      throw ssh::SshError(ssh::SshErrc::Auth, "机器密码无法解密");
    }
  } else {
    target.t.password = machine_.Password;
  }
  auto conn = ssh::Connection::Open(target.t, ctx_->options, *ctx_->knownHosts);
  {
    std::lock_guard lk(mu_);
    if (!retired_) {
      conn_ = conn;
      return conn;
    }
  }
  conn->Close();
  throw ssh::SshError(ssh::SshErrc::Closed, "机器连接已关闭");
}

std::shared_ptr<ssh::Session> Cli::GetSession() {
  return GetSession(ssh::Session::Options{.outputLimit = ctx_->options.terminalOutputLimit, .backPressure = true});
}

std::shared_ptr<ssh::Session> Cli::GetSession(const ssh::Session::Options& options) {
  usage_->Touch();
  return EnsureConnection()->OpenSession(options, usage_);
}

std::shared_ptr<ssh::Session> Cli::OpenTerminal(const ssh::PtyOptions& pty, ssh::SessionEvents events) {
  auto s = GetSession();
  s->SetEvents(std::move(events));
  s->RequestPty(pty);
  s->Shell();
  return s;
}

std::shared_ptr<ssh::SftpCli> Cli::GetSftpCli() {
  usage_->Touch();
  std::shared_ptr<ssh::Connection> conn;
  try {
    conn = EnsureConnection();
  } catch (const std::exception& e) {
    throw base::biz::Unavailable(std::string("连接ssh失败：") + e.what());
  }
  std::lock_guard start(sftpMu_);
  {
    std::lock_guard lk(mu_);
    if (sftp_ && sftpConn_ == conn.get() && sftp_->Usable()) return sftp_;
  }
  std::shared_ptr<ssh::SftpCli> fresh;
  try {
    fresh = conn->OpenSftp(usage_);
  } catch (const std::exception& e) {
    throw base::biz::Unavailable(std::string("获取sftp client失败：") + e.what());
  }
  std::shared_ptr<ssh::SftpCli> old;
  {
    std::lock_guard lk(mu_);
    if (conn_ != conn) return fresh;  // closed meanwhile: this caller alone uses it
    old = std::move(sftp_);
    sftp_ = fresh;
    sftpConn_ = conn.get();
  }
  return fresh;
}

std::string Cli::Run(const std::string& command) { return RunWith(command, nullptr); }

std::string Cli::Run(const std::string& command, std::chrono::milliseconds timeout) {
  return RunWith(command, &timeout);
}

std::string Cli::RunWith(const std::string& command, const std::chrono::milliseconds* timeout) {
  std::shared_ptr<ssh::Session> s;
  try {
    s = GetSession(ssh::Session::Options{.outputLimit = ctx_->options.maxRunOutput, .backPressure = false});
  } catch (const ssh::SshError& e) {
    // A refused session is the server's limit, not a fault of the connection the other
    // sessions still use.
    if (e.Code() != ssh::SshErrc::SessionRefused) Close();
    throw;
  }
  s->Exec(command);
  s->CloseStdin();  // nothing to read: a command reading its input sees end-of-file at once
  ssh::ExitInfo ex;
  if (timeout) {
    if (!s->WaitFor(*timeout)) {
      s->Close();
      throw ssh::SshError(ssh::SshErrc::Timeout,
                          fmt::format("命令执行超时（{} 毫秒）", static_cast<long long>(timeout->count())));
    }
    ex = *s->Exited();
  } else {
    ex = s->Wait();
  }
  if (s->OutputOverflowed())
    throw ssh::SshError(ssh::SshErrc::OutputTooLarge,
                   fmt::format("命令输出超过 {} 字节上限", static_cast<unsigned long long>(ctx_->options.maxRunOutput)));
  if (!ex.Success()) throw ssh::SshError(ex.error.empty() ? ssh::SshErrc::Command : ssh::SshErrc::Closed, ex.Text());
  return s->TakeOutput();
}

void Cli::Close() {
  std::shared_ptr<ssh::Connection> conn;
  std::shared_ptr<ssh::SftpCli> sftp;
  {
    std::lock_guard lk(mu_);
    conn = std::move(conn_);
    sftp = std::move(sftp_);
    sftpConn_ = nullptr;
  }
  sftp.reset();
  if (conn) conn->Close();
}

void Cli::Retire() {
  {
    std::lock_guard lk(mu_);
    retired_ = true;
  }
  Close();
}

void TestConn(const Machine& machine, const SshContext& ctx) {
  ClearTarget target;
  target.t.host = machine.Ip;
  target.t.port = machine.Port;
  target.t.user = machine.Username;
  target.t.password = machine.Password;
  ssh::TestLogin(target.t, ctx.options, *ctx.knownHosts);
}

}  // namespace server::machine
