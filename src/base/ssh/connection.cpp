#include "base/ssh/connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/global/global.hpp"
#include "base/ssh/conn_core.hpp"
#include "base/ssh/known_hosts.hpp"
#include "base/ssh/sftp.hpp"

namespace base::ssh {
using detail::ConnCore;
using detail::SessionCore;
using detail::SftpCore;
using Clock = std::chrono::steady_clock;

namespace {

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} 秒", static_cast<long long>(d.count() / 1000));
  return fmt::format("{} 毫秒", static_cast<long long>(d.count()));
}

// A host name or address as a dial target: no spaces, controls, '@' (libssh would read a user
// from it) or '/'.
void ValidateTarget(const SshTarget& t) {
  bool ok = !t.host.empty() && t.host.size() <= 255;
  for (unsigned char c : t.host) {
    if (c <= 0x20 || c == 0x7f || c == '@' || c == '/' || c == '\\') ok = false;
  }
  if (!ok) throw SshError(SshErrc::Connect, fmt::format("无效的主机地址: {}", t.host));
  if (t.port <= 0 || t.port > 65535) throw SshError(SshErrc::Connect, fmt::format("无效的端口: {}", t.port));
  if (t.user.empty()) throw SshError(SshErrc::Auth, "用户名为空");
}

struct AddrInfoFree {
  void operator()(addrinfo* a) const noexcept { freeaddrinfo(a); }
};

void TuneSocket(int fd) {
  int one = 1;
  // Terminal keystrokes and request/answer round trips are small packets.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A peer that vanished without a FIN is noticed in about two minutes, not hours.
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int idle = 60, intvl = 10, cnt = 6;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
}

// A connected non-blocking TCP socket to host:port, every address tried within `budget`.
int TcpConnect(const SshTarget& t, std::chrono::milliseconds budget, const std::string& addr) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  const std::string port = std::to_string(t.port);
  int rc = ::getaddrinfo(t.host.c_str(), port.c_str(), &hints, &raw);
  if (rc != 0) throw SshError(SshErrc::Connect, fmt::format("连接 {} 失败: 无法解析主机名（{}）", addr, gai_strerror(rc)));
  std::unique_ptr<addrinfo, AddrInfoFree> res(raw);
  const auto deadline = Clock::now() + budget;
  int lastErr = 0;
  for (addrinfo* ai = res.get(); ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      TuneSocket(fd);
      return fd;
    }
    if (errno != EINPROGRESS) {
      lastErr = errno;
      ::close(fd);
      continue;
    }
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        ::close(fd);
        throw SshError(SshErrc::Timeout, fmt::format("连接 {} 超时（{} 内未建立 TCP 连接）", addr, DurationText(budget)));
      }
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;  // time re-checked above
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err == 0) {
        TuneSocket(fd);
        return fd;
      }
      lastErr = err;
      ::close(fd);
      break;
    }
  }
  throw SshError(SshErrc::Connect, fmt::format("连接 {} 失败: {}", addr, std::strerror(lastErr ? lastErr : ECONNREFUSED)));
}

void SetTimeout(ssh_session s, std::chrono::milliseconds d) {
  long ms = std::max<long>(1, static_cast<long>(d.count()));
  long sec = ms / 1000;
  long usec = (ms % 1000) * 1000;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &sec);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec);
}

struct LoginResult {
  std::unique_ptr<detail::SocketHold> sock;  // destroyed after ssh
  detail::SshSessionPtr ssh;
};

// Dial, key exchange, host key check and password login. The returned session is logged in and
// in blocking mode.
LoginResult Login(const SshTarget& t, const SshOptions& o, const KnownHosts& kh) {
  ValidateTarget(t);
  const std::string addr = fmt::format("{}:{}", t.host, t.port);
  LoginResult r;
  r.sock = std::make_unique<detail::SocketHold>(TcpConnect(t, o.connectTimeout, addr));
  r.ssh.reset(ssh_new());
  if (!r.ssh) throw SshError(SshErrc::Handshake, "无法创建 SSH 会话");
  ssh_session s = r.ssh.get();
  int no = 0;
  int port = t.port;
  socket_t sock = r.sock->Fd();
  // Nothing from ~/.ssh/config or /etc/ssh may redirect or reconfigure a managed machine's login;
  // host keys are checked against our store only.
  bool ok = ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_HOST, t.host.c_str()) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_PORT, &port) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_USER, t.user.c_str()) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, kh.Path().c_str()) == SSH_OK &&
            ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == SSH_OK;
  if (!ok || ssh_options_set(s, SSH_OPTIONS_FD, &sock) != SSH_OK)
    throw SshError(SshErrc::Handshake, fmt::format("SSH 参数设置失败: {}", detail::SshErrorText(s)));
  const auto deadline = Clock::now() + o.handshakeTimeout;
  auto budget = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      throw SshError(SshErrc::Timeout, fmt::format("SSH 握手超时（{} 内未完成登录）: {}", DurationText(o.handshakeTimeout), addr));
    SetTimeout(s, left);
  };
  auto timedOut = [&] { return Clock::now() + std::chrono::milliseconds(50) >= deadline; };

  budget();
  r.sock->GiveToSession();
  if (ssh_connect(s) != SSH_OK) {
    if (timedOut())
      throw SshError(SshErrc::Timeout, fmt::format("SSH 握手超时（{} 内未完成登录）: {}", DurationText(o.handshakeTimeout), addr));
    throw SshError(SshErrc::Handshake, fmt::format("SSH 握手失败 {}: {}", addr, detail::SshErrorText(s)));
  }
  kh.Verify(s, t.host, t.port);
  budget();
  int rc = ssh_userauth_password(s, nullptr, t.password.c_str());
  if (rc != SSH_AUTH_SUCCESS) {
    if (rc == SSH_AUTH_DENIED)
      throw SshError(SshErrc::Auth, fmt::format("SSH 认证失败: 用户名或密码错误（{}@{}）", t.user, addr));
    if (rc == SSH_AUTH_PARTIAL)
      throw SshError(SshErrc::Auth, fmt::format("SSH 认证失败: 服务器要求密码之外的认证方式（{}@{}）", t.user, addr));
    if (timedOut())
      throw SshError(SshErrc::Timeout, fmt::format("SSH 握手超时（{} 内未完成登录）: {}", DurationText(o.handshakeTimeout), addr));
    throw SshError(SshErrc::Auth, fmt::format("SSH 认证失败 {}: {}", addr, detail::SshErrorText(s)));
  }
  return r;
}

}  // namespace

// ---- ExitInfo ---------------------------------------------------------------------------------

std::string ExitInfo::Text() const {
  if (!signal.empty()) return fmt::format("远程命令被信号 {} 终止", signal);
  if (status) {
    if (*status == 0) return "远程命令以退出状态 0 结束";
    return fmt::format("远程命令以退出状态 {} 结束", *status);
  }
  return error.empty() ? std::string("远程命令结束但未报告退出状态") : error;
}

namespace detail {

std::string SshErrorText(ssh_session s) {
  const char* e = s ? ssh_get_error(s) : nullptr;
  return e && *e ? std::string(e) : std::string("未知错误");
}

// ---- ConnCore ---------------------------------------------------------------------------------

SocketHold::SocketHold(int fd) : fd_(fd) {
  own_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own_ < 0) {
    int e = errno;
    ::close(fd);
    throw SshError(SshErrc::Connect, fmt::format("无法使用 TCP 连接: {}", std::strerror(e)));
  }
}

void SocketHold::Release() {
  if (own_ < 0) return;
  if (!given_) ::close(fd_);
  ::close(own_);
  own_ = -1;
  fd_ = -1;
}

ConnCore::ConnCore(std::unique_ptr<SocketHold> sock, SshSessionPtr ssh, SshOptions options, std::string name)
    : sock_(std::move(sock)), ssh_(std::move(ssh)), options_(options), name_(std::move(name)) {
  ssh_session s = ssh_.get();
  fd_ = sock_->Own();
  SetTimeout(s, options_.requestTimeout);
  ssh_set_blocking(s, 0);
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  event_.reset(ssh_event_new());
  if (wakeFd_ < 0 || !event_ || ssh_event_add_session(event_.get(), s) != SSH_OK) {
    if (event_) event_.reset();
    if (wakeFd_ >= 0) ::close(wakeFd_);
    throw SshError(SshErrc::Closed, "无法建立 SSH 连接的事件循环");
  }
}

ConnCore::~ConnCore() {
  // Normally torn down by the poll thread; this covers a core whose thread never ran.
  {
    std::unique_lock lk(mu_);
    if (!torn_) {
      MarkBroken(SshErrc::Closed, "SSH 连接已关闭");
      ShutdownSocket();
      TeardownLocked();
    }
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void ConnCore::MarkBroken(SshErrc code, const std::string& reason) {
  std::lock_guard lk(brokenMu_);
  if (broken_.load(std::memory_order_relaxed)) return;
  brokenCode_ = code;
  brokenReason_ = reason;
  broken_.store(true, std::memory_order_release);
}

void ConnCore::ThrowBroken() const {
  std::lock_guard lk(brokenMu_);
  throw SshError(brokenCode_, brokenReason_.empty() ? std::string("SSH 连接已断开") : brokenReason_);
}

void ConnCore::CheckHealthLocked() {
  if (Broken() || torn_ || !ssh_) return;
  ssh_session s = ssh_.get();
  if (!ssh_is_connected(s) || (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0)
    MarkBroken(SshErrc::Closed, fmt::format("SSH 连接已断开（{}）: {}", name_, SshErrorText(s)));
}

void ConnCore::Fail(SshErrc code, const std::string& what) {
  ssh_session s = ssh_.get();
  const std::string text = SshErrorText(s);
  CheckHealthLocked();
  if (!Broken() && ssh_get_error_code(s) == SSH_FATAL)
    MarkBroken(SshErrc::Closed, fmt::format("{}，SSH 连接不再可用（{}）: {}", what, name_, text));
  if (Broken()) ThrowBroken();
  throw SshError(code, fmt::format("{}: {}", what, text));
}

void ConnCore::AddSessionLocked(const std::shared_ptr<SessionCore>& s) { sessions_.emplace(s->channel.get(), s); }

void ConnCore::DropSessionLocked(SessionCore& s) {
  if (!s.channel) return;
  ssh_remove_channel_callbacks(s.channel.get(), &s.callbacks);
  sessions_.erase(s.channel.get());
  s.channel.reset();
  std::lock_guard lk(s.m);
  s.finished = true;
  s.exit.error = "SSH 会话未能打开";
  s.cv.notify_all();
}

void ConnCore::AddSftpLocked(const std::shared_ptr<SftpCore>& s) { sftps_.push_back(s); }

void ConnCore::RemoveSftpLocked(const SftpCore* s) {
  std::erase_if(sftps_, [s](const std::shared_ptr<SftpCore>& p) { return p.get() == s; });
}

void ConnCore::Wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(wakeFd_, &one, sizeof one);
}

void ConnCore::Enqueue(const std::shared_ptr<SessionCore>& s) {
  {
    std::lock_guard lk(qmu_);
    work_.push_back(s);
  }
  Wake();
}

void ConnCore::Note(std::function<void()> fn) {
  std::lock_guard lk(qmu_);
  notes_.push_back(std::move(fn));
}

void ConnCore::RequestStop() {
  MarkBroken(SshErrc::Closed, fmt::format("SSH 连接已关闭（{}）", name_));
  stop_.store(true, std::memory_order_release);
  Wake();
}

// Poll thread only (or the destructor once it is gone), like the teardown that closes fd_.
void ConnCore::ShutdownSocket() {
  if (!torn_) ::shutdown(fd_, SHUT_RDWR);
}

void ConnCore::CheckDeadline() {
  const auto d = opDeadline_.load(std::memory_order_acquire);
  if (d == 0 || Clock::now().time_since_epoch().count() <= d) return;
  MarkBroken(SshErrc::Timeout, fmt::format("SSH 请求超时（{} 内无应答），连接已断开（{}）",
                                       DurationText(options_.requestTimeout), name_));
  ShutdownSocket();  // the request under the lock fails at once
}

// ---- channel callbacks (run under mu_, on whichever thread is reading packets) -----------------

namespace {

// Appends output under s.m; returns whether an output note must be queued.
bool AppendOutput(SessionCore& s, const char* data, std::size_t n) {
  if (n == 0) return false;
  s.out.append(data, n);
  if (s.usage) s.usage->Touch();
  s.cv.notify_all();
  if (s.outputNoted || !s.events.onOutput) return false;
  s.outputNoted = true;
  return true;
}

void NoteOutput(ConnCore& c, const std::shared_ptr<SessionCore>& sp) {
  c.Note([sp] { RunOutputNote(sp); });
}

// Marks a callback as running while it is called (ReplaceEvents waits for it).
template <class Fn, class... A>
void CallEvent(SessionCore& s, std::unique_lock<std::mutex>& lk, Fn fn, A&&... args) {
  if (!fn) return;
  ++s.eventsRunning;
  s.eventsThread = std::this_thread::get_id();
  lk.unlock();
  try {
    fn(std::forward<A>(args)...);
  } catch (...) {
    lk.lock();
    if (--s.eventsRunning == 0) s.cv.notify_all();
    throw;
  }
  lk.lock();
  if (--s.eventsRunning == 0) s.cv.notify_all();
}

}  // namespace

void SessionCore::ReplaceEvents(std::unique_lock<std::mutex>& lk, SessionEvents next) {
  events = std::move(next);
  if (eventsThread == std::this_thread::get_id()) return;  // from inside a callback
  cv.wait(lk, [&] { return eventsRunning == 0; });
}

void RunOutputNote(const std::shared_ptr<SessionCore>& sp) {
  std::unique_lock lk(sp->m);
  sp->outputNoted = false;
  CallEvent(*sp, lk, sp->events.onOutput);
}

void RunExitNote(const std::shared_ptr<SessionCore>& sp) {
  std::unique_lock lk(sp->m);
  auto fn = std::move(sp->events.onExit);
  sp->events.onExit = nullptr;
  ExitInfo ex = sp->exit;
  CallEvent(*sp, lk, std::move(fn), ex);
}

int ConnCore::OnData(ssh_session, ssh_channel, void* data, uint32_t len, int, void* user) {
  auto* s = static_cast<SessionCore*>(user);
  std::size_t take = len;
  bool note = false, close = false;
  {
    std::lock_guard lk(s->m);
    if (s->overflow) return static_cast<int>(len);  // being closed: drop
    if (s->opts.backPressure) {
      std::size_t room = s->opts.outputLimit > s->out.size() ? s->opts.outputLimit - s->out.size() : 0;
      if (room < take) {
        take = room;
        s->stalled = true;  // the rest stays in libssh, which stops widening the window
      }
      note = AppendOutput(*s, static_cast<const char*>(data), take);
    } else if (s->out.size() + len > s->opts.outputLimit) {
      s->overflow = true;
      s->closeWanted = true;
      s->cv.notify_all();
      close = !s->queued;
      s->queued = true;
    } else {
      note = AppendOutput(*s, static_cast<const char*>(data), take);
    }
  }
  if (note) NoteOutput(*s->conn, s->shared_from_this());
  if (close) s->conn->Enqueue(s->shared_from_this());
  return static_cast<int>(take);
}

void ConnCore::OnEof(ssh_session, ssh_channel, void*) {}

void ConnCore::OnClose(ssh_session, ssh_channel, void* user) {
  auto* s = static_cast<SessionCore*>(user);
  s->remoteClosed = true;
  s->conn->closing_.push_back(s->shared_from_this());
}

void ConnCore::OnExitStatus(ssh_session, ssh_channel, int status, void* user) {
  auto* s = static_cast<SessionCore*>(user);
  std::lock_guard lk(s->m);
  s->exitStatus = status;
}

void ConnCore::OnExitSignal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                            void* user) {
  auto* s = static_cast<SessionCore*>(user);
  std::lock_guard lk(s->m);
  s->exitSignal = signal && *signal ? signal : "UNKNOWN";
}

int ConnCore::OnWriteWontBlock(ssh_session, ssh_channel, uint32_t, void* user) {
  auto* s = static_cast<SessionCore*>(user);
  bool queue = false;
  {
    std::lock_guard lk(s->m);
    if (!s->in.empty() && !s->queued) {
      s->queued = true;
      queue = true;
    }
  }
  if (queue) s->conn->Enqueue(s->shared_from_this());
  return 0;
}

// ---- the poll loop ----------------------------------------------------------------------------

void ConnCore::RunLoop() {
  bool wantWrite = false;
  while (!stop_.load(std::memory_order_acquire) && !Broken()) {
    pollfd fds[2] = {{fd_, static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0)), 0}, {wakeFd_, POLLIN, 0}};
    const int timeout = opDeadline_.load(std::memory_order_acquire) != 0 ? 100 : 1000;
    int r = ::poll(fds, 2, timeout);
    if (r < 0 && errno != EINTR) {
      MarkBroken(SshErrc::Closed, fmt::format("SSH 连接轮询失败（{}）: {}", name_, std::strerror(errno)));
      break;
    }
    if (fds[1].revents & POLLIN) {
      std::uint64_t v;
      [[maybe_unused]] auto n = ::read(wakeFd_, &v, sizeof v);
    }
    if (stop_.load(std::memory_order_acquire)) break;
    std::unique_lock lk(mu_, std::defer_lock);
    if (!LockForPoll(lk)) break;
    PumpLocked();
    wantWrite = !Broken() && ssh_ && (ssh_get_poll_flags(ssh_.get()) & SSH_WRITE_PENDING) != 0;
    ProgressLocked();
    lk.unlock();
    DispatchNotes();
  }
  // Shut the socket first: a request still running under the lock fails at once instead of
  // waiting for its deadline, and nothing below waits on the network.
  ShutdownSocket();
  {
    std::unique_lock lk(mu_);
    TeardownLocked();
  }
  Progress();  // waiting requests see the connection broken
  DispatchNotes();
}

void ConnCore::NotifyReleased() {
  {
    std::lock_guard w(waitMu_);
    released_ = true;
  }
  waitCv_.notify_one();
}

void ConnCore::Progress() {
  {
    std::lock_guard p(progressMu_);
    ++progress_;
  }
  progressCv_.notify_all();
}

std::uint64_t ConnCore::ProgressLocked() {
  std::uint64_t n;
  {
    std::lock_guard p(progressMu_);
    n = ++progress_;
  }
  progressCv_.notify_all();
  return n;
}

bool ConnCore::NeedsPollLocked() {
  if (!closing_.empty()) return true;
  if (ssh_ && (ssh_get_poll_flags(ssh_.get()) & SSH_WRITE_PENDING) != 0) return true;
  std::lock_guard lk(qmu_);
  return !notes_.empty() || !work_.empty();
}

bool ConnCore::LockForPoll(std::unique_lock<std::mutex>& lk) {
  for (;;) {
    {
      std::lock_guard w(waitMu_);
      released_ = false;  // before trying: a release after a failed try is not missed
    }
    if (lk.try_lock()) return true;
    {
      std::unique_lock w(waitMu_);
      waitCv_.wait_for(w, std::chrono::milliseconds(100), [&] { return released_; });
    }
    // A blocking request holds the lock: watch its deadline meanwhile.
    CheckDeadline();
    if (stop_.load(std::memory_order_acquire)) return false;
  }
}

void ConnCore::PumpLocked() {
  if (torn_ || Broken()) return;
  // libssh reads the socket a few KiB per pass: drain what has arrived (bounded, so that requests
  // waiting for the lock get their turn under a flood).
  for (int pass = 0; pass < 64; ++pass) {
    if (ssh_event_dopoll(event_.get(), 0) != SSH_OK) break;
  }
  CheckHealthLocked();
  if (Broken()) return;
  std::vector<std::shared_ptr<SessionCore>> work;
  {
    std::lock_guard lk(qmu_);
    work.swap(work_);
  }
  for (auto& s : work) {
    ProcessWorkLocked(s);
    if (Broken()) return;
  }
  // Channels the remote side closed (also those closed while another thread read packets).
  while (!closing_.empty()) {
    auto closing = std::move(closing_);
    closing_.clear();
    for (auto& s : closing) FinishLocked(*s, "");
  }
  CheckHealthLocked();
}

void ConnCore::ProcessWorkLocked(const std::shared_ptr<SessionCore>& sp) {
  SessionCore& s = *sp;
  if (!s.channel) return;
  ssh_channel ch = s.channel.get();
  std::string input;
  bool closeWanted, eofWanted, redeliver;
  std::optional<std::pair<int, int>> resize;
  {
    std::lock_guard lk(s.m);
    s.queued = false;
    closeWanted = s.closeWanted;
    input.swap(s.in);
    eofWanted = s.eofWanted && !s.eofSent;
    resize = std::exchange(s.resize, std::nullopt);
    redeliver = std::exchange(s.redeliverWanted, false);
  }
  if (closeWanted) {
    FinishLocked(s, "SSH 会话已关闭");
    return;
  }
  if (resize && ssh_channel_change_pty_size(ch, resize->first, resize->second) != SSH_OK) {
    base::global::Log().Error(fmt::format("ssh pty change windows size failed: {}", SshErrorText(ssh_.get())));
    CheckHealthLocked();
  }
  if (!input.empty()) {
    int n = ssh_channel_write(ch, input.data(), static_cast<uint32_t>(std::min<std::size_t>(input.size(), UINT32_MAX)));
    if (n < 0) {
      CheckHealthLocked();
      if (!Broken()) base::global::Log().Error(fmt::format("ssh channel write failed: {}", SshErrorText(ssh_.get())));
      n = static_cast<int>(input.size());  // the channel is gone; the input with it
    }
    if (static_cast<std::size_t>(n) < input.size()) {
      // The remote window is full: keep the rest, in order, until the window opens again
      // (OnWriteWontBlock queues the session then).
      std::lock_guard lk(s.m);
      s.in.insert(0, input, static_cast<std::size_t>(n), std::string::npos);
    }
  }
  bool sendEof = false;
  {
    std::lock_guard lk(s.m);
    if (eofWanted && s.in.empty() && !s.eofSent) {
      s.eofSent = true;
      sendEof = true;
    }
  }
  if (sendEof) ssh_channel_send_eof(ch);
  if (redeliver) RedeliverLocked(s, false);
}

void ConnCore::RedeliverLocked(SessionCore& s, bool ignoreLimit) {
  if (!s.channel) return;
  ssh_channel ch = s.channel.get();
  auto sp = s.shared_from_this();
  char buf[32768];
  for (int stream = 0; stream < 2; ++stream) {
    for (;;) {
      std::size_t room = sizeof buf;
      {
        std::lock_guard lk(s.m);
        if (!ignoreLimit) {
          std::size_t left = s.opts.outputLimit > s.out.size() ? s.opts.outputLimit - s.out.size() : 0;
          if (left == 0) return;  // still stalled; the next TakeOutput asks again
          room = std::min(room, left);
        }
      }
      int n = ssh_channel_read_nonblocking(ch, buf, static_cast<uint32_t>(room), stream);
      if (n <= 0) break;
      bool note;
      {
        std::lock_guard lk(s.m);
        note = AppendOutput(s, buf, static_cast<std::size_t>(n));
      }
      if (note) NoteOutput(*this, sp);
    }
  }
  std::lock_guard lk(s.m);
  s.stalled = false;
}

void ConnCore::FinishLocked(SessionCore& s, const std::string& why) {
  if (!s.channel) return;
  ssh_channel ch = s.channel.get();
  auto sp = s.shared_from_this();
  bool overflow;
  {
    std::lock_guard lk(s.m);
    overflow = s.overflow;
  }
  // Output that flow control left inside libssh belongs to the session (bounded by the window).
  if (!overflow && !Broken()) RedeliverLocked(s, true);
  ssh_remove_channel_callbacks(ch, &s.callbacks);
  if (!s.closeSent && !Broken() && ssh_ && ssh_is_connected(ssh_.get())) {
    // libssh does not answer the remote side's close by itself; the server keeps counting the
    // session (MaxSessions) until it gets ours.
    ssh_channel_close(ch);
  }
  s.closeSent = true;
  sessions_.erase(ch);
  s.channel.reset();
  std::shared_ptr<Usage> usage;
  {
    std::lock_guard lk(s.m);
    s.finished = true;
    s.exit.status = s.exitStatus;
    s.exit.signal = s.exitSignal;
    if (!s.exit.status && s.exit.signal.empty()) s.exit.error = why.empty() ? "远程命令结束但未报告退出状态" : why;
    s.in.clear();
    usage = std::move(s.usage);
    s.cv.notify_all();
  }
  if (usage) usage->Unpin();
  Note([sp] { RunExitNote(sp); });
}

void ConnCore::TeardownLocked() {
  if (torn_) return;
  torn_ = true;
  std::string why;
  {
    std::lock_guard lk(brokenMu_);
    why = brokenReason_.empty() ? std::string("SSH 连接已关闭") : brokenReason_;
  }
  // SFTP files and clients, then channels, then the session: ssh_free frees every channel that
  // is left, so nothing of ours may still point at one.
  for (auto& sf : sftps_) {
    for (sftp_file f : sf->files) sftp_close(f);
    sf->files.clear();
    for (sftp_dir d : sf->dirs) sftp_closedir(d);
    sf->dirs.clear();
    sf->sftp.reset();
    sf->dead = true;
  }
  sftps_.clear();
  std::vector<std::shared_ptr<SessionCore>> sessions;
  sessions.reserve(sessions_.size());
  for (auto& [ch, s] : sessions_) sessions.push_back(s);
  for (auto& s : sessions) FinishLocked(*s, why);
  sessions_.clear();
  closing_.clear();
  if (event_ && ssh_) ssh_event_remove_session(event_.get(), ssh_.get());
  event_.reset();
  ssh_.reset();  // closes libssh's descriptor (no ssh_disconnect: see SocketHold)
  sock_->Release();
  std::lock_guard lk(qmu_);
  work_.clear();
}

void ConnCore::DispatchNotes() {
  for (;;) {
    std::vector<std::function<void()>> notes;
    {
      std::lock_guard lk(qmu_);
      notes.swap(notes_);
    }
    if (notes.empty()) return;
    for (auto& fn : notes) {
      try {
        fn();
      } catch (const std::exception& e) {
        base::global::Log().Error(fmt::format("ssh session callback failed: {}", e.what()));
      } catch (...) {
        base::global::Log().Error("ssh session callback failed");
      }
    }
  }
}

}  // namespace detail

// ---- Connection -------------------------------------------------------------------------------

Connection::Connection(std::shared_ptr<ConnCore> core) : core_(std::move(core)) {}

std::shared_ptr<Connection> Connection::Open(const SshTarget& target, const SshOptions& options,
                                             const KnownHosts& knownHosts) {
  auto login = Login(target, options, knownHosts);
  auto core = std::make_shared<ConnCore>(std::move(login.sock), std::move(login.ssh), options,
                                         fmt::format("{}@{}:{}", target.user, target.host, target.port));
  std::shared_ptr<Connection> conn(new Connection(core));
  // The thread owns a reference of its own: it may outlive this object when Close runs on it.
  conn->thread_ = std::thread([core] { core->RunLoop(); });
  return conn;
}

Connection::~Connection() { Close(); }

void Connection::Close() {
  core_->RequestStop();
  std::thread t;
  {
    std::lock_guard lk(threadMu_);
    t = std::move(thread_);
  }
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();  // called from an event callback: the loop ends when the callback returns
  } else {
    t.join();
  }
}

bool Connection::Broken() const { return core_->Broken(); }
const SshOptions& Connection::Options() const { return core_->Options(); }
const std::string& Connection::Name() const { return core_->Name(); }

namespace {

// sshd frees a closed session only after the batch of packets that held our close, so an open
// right behind a close may be refused although a slot is free: ask again a little later before
// calling it the server's limit.
constexpr std::chrono::milliseconds kRefusedRetry[] = {std::chrono::milliseconds(20), std::chrono::milliseconds(100)};

template <class F>
auto RetryRefused(const ConnCore& core, F&& open) {
  for (std::size_t attempt = 0;; ++attempt) {
    try {
      return open();
    } catch (const SshError& e) {
      if (e.Code() != SshErrc::SessionRefused || attempt == std::size(kRefusedRetry) || core.Broken()) throw;
    }
    std::this_thread::sleep_for(kRefusedRetry[attempt]);
  }
}

}  // namespace

std::shared_ptr<Session> Connection::OpenSession(const Session::Options& options, std::shared_ptr<Usage> usage) {
  return RetryRefused(*core_, [&] { return OpenSessionOnce(options, usage); });
}

std::shared_ptr<Session> Connection::OpenSessionOnce(const Session::Options& options, const std::shared_ptr<Usage>& usage) {
  auto core = std::make_shared<SessionCore>(core_.get(), options, usage);
  if (usage) usage->Pin();
  bool first = true;
  try {
    core_->CallUntilDone([&](ssh_session s) {
      if (first) {
        first = false;
        core->channel.reset(ssh_channel_new(s));
        if (!core->channel) core_->Fail(SshErrc::Closed, "创建 SSH 通道失败");
        auto& cb = core->callbacks;
        cb = {};
        cb.userdata = core.get();
        cb.channel_data_function = &ConnCore::OnData;
        cb.channel_eof_function = &ConnCore::OnEof;
        cb.channel_close_function = &ConnCore::OnClose;
        cb.channel_exit_status_function = &ConnCore::OnExitStatus;
        cb.channel_exit_signal_function = &ConnCore::OnExitSignal;
        cb.channel_write_wontblock_function = &ConnCore::OnWriteWontBlock;
        ssh_callbacks_init(&cb);
        ssh_add_channel_callbacks(core->channel.get(), &cb);
        // Registered from the start: a channel left half-open by a broken connection is freed
        // by its teardown, before ssh_free would free it under us.
        core_->AddSessionLocked(core);
      }
      int rc = ssh_channel_open_session(core->channel.get());
      if (rc == SSH_AGAIN || rc == SSH_OK) return rc;
      const std::string text = detail::SshErrorText(s);
      const bool denied = ssh_get_error_code(s) == SSH_REQUEST_DENIED &&
                          text.find("Channel opening failure") != std::string::npos;
      core_->DropSessionLocked(*core);
      if (denied)
        throw SshError(SshErrc::SessionRefused,
                       fmt::format("SSH 服务器拒绝了新会话（会话数已达上限 MaxSessions）: {}", text));
      core_->Fail(SshErrc::RequestRefused, "打开 SSH 会话失败");
    });
  } catch (...) {
    // Unpinned here unless the connection's teardown ended the session (and unpinned) first.
    std::shared_ptr<Usage> u;
    {
      std::lock_guard lk(core->m);
      u = std::move(core->usage);
    }
    if (u) u->Unpin();
    throw;
  }
  return std::make_shared<Session>(core_, core);
}

std::shared_ptr<SftpCli> Connection::OpenSftp(std::shared_ptr<Usage> usage) {
  auto sf = std::make_shared<SftpCore>();
  RetryRefused(*core_, [&] { return core_->Call([&](ssh_session s) {
    sftp_session raw = sftp_new(s);
    if (!raw) {
      const std::string text = detail::SshErrorText(s);
      if (ssh_get_error_code(s) == SSH_REQUEST_DENIED && text.find("Channel opening failure") != std::string::npos)
        throw SshError(SshErrc::SessionRefused,
                       fmt::format("SSH 服务器拒绝了新会话（会话数已达上限 MaxSessions）: {}", text));
      core_->Fail(SshErrc::RequestRefused, "启动 SFTP 子系统失败");
    }
    detail::SftpSessionPtr p(raw);
    if (sftp_init(raw) != SSH_OK) core_->Fail(SshErrc::RequestRefused, fmt::format("SFTP 初始化失败（错误码 {}）", sftp_get_error(raw)));
    sf->sftp = std::move(p);
    core_->AddSftpLocked(sf);
    return 0;
  }); });
  return std::make_shared<SftpCli>(core_, sf, std::move(usage));
}

void TestLogin(const SshTarget& target, const SshOptions& options, const KnownHosts& knownHosts) {
  auto login = Login(target, options, knownHosts);
  login.ssh.reset();
  login.sock->Release();
}

}  // namespace base::ssh
