#include "server/machine/cli.hpp"

#include <openssl/crypto.h>

#include "base/biz/biz_error.hpp"
#include "base/global/global.hpp"
#include "base/utils/sprintf.hpp"
#include "base/ssh/connection.hpp"
#include "base/ssh/known_hosts.hpp"
#include "base/ssh/sftp.hpp"
#include "base/ssh/ssh_error.hpp"

namespace server::devops::infrastructure::machine {

using base::utils::Sprintf;

namespace {

// The password in the clear for one login, wiped when it goes.
struct ClearTarget {
  SshTarget t;
  ~ClearTarget() {
    if (!t.password.empty()) OPENSSL_cleanse(t.password.data(), t.password.size());
  }
};

}  // namespace

Cli::Cli(domain::entity::Machine machine, std::shared_ptr<const SshContext> ctx)
    : machine_(std::move(machine)), ctx_(std::move(ctx)) {}

Cli::~Cli() { Retire(); }

bool Cli::Connected() const {
  std::lock_guard lk(mu_);
  return conn_ && !conn_->Broken();
}

void Cli::Connect() { EnsureConnection(); }

std::shared_ptr<Connection> Cli::EnsureConnection() {
  auto healthy = [&]() -> std::shared_ptr<Connection> {
    if (retired_) throw SshError(SshErrc::Closed, "机器连接已关闭");
    if (conn_ && !conn_->Broken()) return conn_;
    return nullptr;
  };
  {
    std::lock_guard lk(mu_);
    if (auto c = healthy()) return c;
  }
  std::lock_guard dial(connectMu_);
  std::shared_ptr<Connection> old;
  std::shared_ptr<SftpCli> oldSftp;
  {
    std::lock_guard lk(mu_);
    if (auto c = healthy()) return c;  // another caller connected meanwhile
    old = std::move(conn_);
    oldSftp = std::move(sftp_);
    sftpConn_ = nullptr;
  }
  oldSftp.reset();
  if (old) old->Close();

  base::global::Log().Infof("机器连接：%s:%d", machine_.Ip, machine_.Port);
  ClearTarget target;
  target.t.host = machine_.Ip;
  target.t.port = machine_.Port;
  target.t.user = machine_.Username;
  if (ctx_->decryptPassword) {
    try {
      target.t.password = ctx_->decryptPassword(machine_.Password);
    } catch (const std::exception&) {
      throw SshError(SshErrc::Auth, "机器密码无法解密");
    }
  } else {
    target.t.password = machine_.Password;
  }
  auto conn = Connection::Open(target.t, ctx_->options, *ctx_->knownHosts);
  {
    std::lock_guard lk(mu_);
    if (!retired_) {
      conn_ = conn;
      return conn;
    }
  }
  conn->Close();
  throw SshError(SshErrc::Closed, "机器连接已关闭");
}

std::shared_ptr<Session> Cli::GetSession() {
  return GetSession(Session::Options{.outputLimit = ctx_->options.terminalOutputLimit, .backPressure = true});
}

std::shared_ptr<Session> Cli::GetSession(const Session::Options& options) {
  usage_->Touch();
  return EnsureConnection()->OpenSession(options, usage_);
}

std::shared_ptr<Session> Cli::OpenTerminal(const PtyOptions& pty, SessionEvents events) {
  auto s = GetSession();
  s->SetEvents(std::move(events));
  s->RequestPty(pty);
  s->Shell();
  return s;
}

std::shared_ptr<SftpCli> Cli::GetSftpCli() {
  usage_->Touch();
  std::shared_ptr<Connection> conn;
  try {
    conn = EnsureConnection();
  } catch (const std::exception& e) {
    throw base::biz::NewBizErr(std::string("连接ssh失败：") + e.what());
  }
  std::lock_guard start(sftpMu_);
  {
    std::lock_guard lk(mu_);
    if (sftp_ && sftpConn_ == conn.get() && sftp_->Usable()) return sftp_;
  }
  std::shared_ptr<SftpCli> fresh;
  try {
    fresh = conn->OpenSftp(usage_);
  } catch (const std::exception& e) {
    throw base::biz::NewBizErr(std::string("获取sftp client失败：") + e.what());
  }
  std::shared_ptr<SftpCli> old;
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
  std::shared_ptr<Session> s;
  try {
    s = GetSession(Session::Options{.outputLimit = ctx_->options.maxRunOutput, .backPressure = false});
  } catch (const SshError& e) {
    // A refused session is the server's limit, not a fault of the connection the other
    // sessions still use.
    if (e.Code() != SshErrc::SessionRefused) Close();
    throw;
  }
  s->Exec(command);
  s->CloseStdin();  // nothing to read: a command reading its input sees end-of-file at once
  ExitInfo ex;
  if (timeout) {
    if (!s->WaitFor(*timeout)) {
      s->Close();
      throw SshError(SshErrc::Timeout, Sprintf("命令执行超时（%d 毫秒）", static_cast<long long>(timeout->count())));
    }
    ex = *s->Exited();
  } else {
    ex = s->Wait();
  }
  if (s->OutputOverflowed())
    throw SshError(SshErrc::OutputTooLarge,
                   Sprintf("命令输出超过 %d 字节上限", static_cast<unsigned long long>(ctx_->options.maxRunOutput)));
  if (!ex.Success()) throw SshError(ex.error.empty() ? SshErrc::Command : SshErrc::Closed, ex.Text());
  return s->TakeOutput();
}

void Cli::Close() {
  std::shared_ptr<Connection> conn;
  std::shared_ptr<SftpCli> sftp;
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

void TestConn(const domain::entity::Machine& machine, const SshContext& ctx) {
  ClearTarget target;
  target.t.host = machine.Ip;
  target.t.port = machine.Port;
  target.t.user = machine.Username;
  target.t.password = machine.Password;
  TestLogin(target.t, ctx.options, *ctx.knownHosts);
}

}  // namespace server::devops::infrastructure::machine
