#pragma once
// Internal to this package: the state behind Connection, Session and SftpCli, and owners for the
// libssh handles. Every libssh handle here is touched only while ConnCore::mu_ is held.
//
// Lock order of the SSH layer. "A -> B": B may be taken while A is held, never A while B is.
// Everything not listed as an arrow never nests: it is taken alone and released before the
// next lock. Across machines nothing nests at all (each Cli, ConnCore and session is its own).
//
//   Cli::connectMu_ (one dial per machine)
//     -> Cli::mu_                      (read/swap conn_, sftp_; leaf)
//     -> KnownHosts::mu_ -> the known_hosts ".lock" flock   (host key check while logging in)
//     -> Connection::threadMu_         (Close of the old connection, which joins its poll thread:
//                                       no SessionEvents callback may take connectMu_)
//     -> ConnCore::brokenMu_           (RequestStop)
//   Cli::sftpMu_ (one SFTP start per machine; taken after EnsureConnection returned)
//     -> Cli::mu_
//     -> ConnCore::mu_ -> ...          (OpenSftp)
//   ConnCore::mu_ (every libssh call; held by Call/CallUntilDone, the poll loop's PumpLocked and
//                  the teardown; libssh's channel callbacks OnData/OnExit*/OnWriteWontBlock run
//                  inside it)
//     -> SessionCore::m                (one session's buffers and flags; leaf)
//     -> ConnCore::qmu_                (work list and notes; leaf)
//     -> ConnCore::brokenMu_           (MarkBroken, ThrowBroken, the teardown's reason; leaf)
//     -> ConnCore::progressMu_         (ProgressLocked; leaf)
//   SessionCore::m and ConnCore::qmu_ never nest: a session's state is updated under m, m is
//   released, then the session is queued (Enqueue) or noted (Note) under qmu_.
//   ConnCore::waitMu_ is never held with another lock: the poll thread sets released_ under it,
//   lets it go, then only *tries* mu_ (LockForPoll); a request notifies it after unlocking mu_.
//   ConnCore::progressMu_ is also waited on alone (CallUntilDone, between its locked steps).
//
// Callbacks. SessionEvents (onOutput, onExit) and Note()d functions run on the poll thread with
// no lock of this layer held (DispatchNotes, CallEvent release m around the call), so they may
// use the Session API. SessionCore::ReplaceEvents waits on m's condition until no callback runs;
// from inside a callback it does not wait.
//
// Above this layer (server/machine): TerminalSession::mu_ -> SessionCore::m (TakeOutput) and the
// WebSocket's own lock (QueuedBytes, SendText); TerminalHub::mu_ and the client cache's mutex are
// released before any terminal or client is called. Usage is atomics only.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/ssh/session.hpp"
#include "base/ssh/ssh_error.hpp"
#include "base/ssh/ssh_options.hpp"
#include "base/ssh/usage.hpp"

namespace base::ssh::detail {

// ---- owners of libssh handles -----------------------------------------------------------------

struct SshSessionFree {
  void operator()(ssh_session s) const noexcept { ssh_free(s); }
};
using SshSessionPtr = std::unique_ptr<ssh_session_struct, SshSessionFree>;

struct SshEventFree {
  void operator()(ssh_event e) const noexcept { ssh_event_free(e); }
};
using SshEventPtr = std::unique_ptr<ssh_event_struct, SshEventFree>;

struct SshChannelFree {
  void operator()(ssh_channel c) const noexcept { ssh_channel_free(c); }
};
using SshChannelPtr = std::unique_ptr<ssh_channel_struct, SshChannelFree>;

struct SftpSessionFree {
  void operator()(sftp_session s) const noexcept { sftp_free(s); }
};
using SftpSessionPtr = std::unique_ptr<sftp_session_struct, SftpSessionFree>;

struct SftpAttributesFree {
  void operator()(sftp_attributes a) const noexcept { sftp_attributes_free(a); }
};
using SftpAttributesPtr = std::unique_ptr<sftp_attributes_struct, SftpAttributesFree>;

// The login socket. libssh owns the descriptor it was given: it closes it on a socket error or in
// ssh_free, provided ssh_disconnect is never called (that forgets the descriptor without closing
// it, so this layer never calls it). A duplicate of our own serves the poll loop and
// shutdown(2): it stays valid whenever libssh closes its copy, so no other file can take its place.
class SocketHold {
 public:
  explicit SocketHold(int fd);
  ~SocketHold() { Release(); }
  SocketHold(const SocketHold&) = delete;
  SocketHold& operator=(const SocketHold&) = delete;

  int Fd() const { return fd_; }
  int Own() const { return own_; }
  // From ssh_connect on, the session holds Fd(); before that it is ours to close.
  void GiveToSession() { given_ = true; }
  // Closes the duplicate (and Fd() unless given); call after the session is freed.
  void Release();

 private:
  int fd_ = -1;
  int own_ = -1;
  bool given_ = false;
};

// ---- sessions ---------------------------------------------------------------------------------

class ConnCore;

struct SessionCore : std::enable_shared_from_this<SessionCore> {
  SessionCore(ConnCore* c, Session::Options o, std::shared_ptr<Usage> u) : conn(c), opts(o), usage(std::move(u)) {}

  ConnCore* const conn;  // outlives the channel: callbacks fire only while the channel exists
  const Session::Options opts;

  // Under conn->mu_:
  SshChannelPtr channel;
  ssh_channel_callbacks_struct callbacks{};
  bool closeSent = false;
  bool remoteClosed = false;

  // Under m:
  mutable std::mutex m;
  std::condition_variable cv;
  std::string out;
  bool stalled = false;   // libssh holds output that did not fit
  bool overflow = false;  // collected output passed the limit
  std::string in;
  bool eofWanted = false;
  bool eofSent = false;
  std::optional<std::pair<int, int>> resize;
  bool closeWanted = false;
  bool redeliverWanted = false;
  bool queued = false;  // in the connection's work list
  bool outputNoted = false;
  bool finished = false;
  std::optional<int> exitStatus;
  std::string exitSignal;
  ExitInfo exit;
  SessionEvents events;
  int eventsRunning = 0;             // callbacks being called right now
  std::thread::id eventsThread;      // the poll thread while it calls one
  std::shared_ptr<Usage> usage;  // released when the session ends

  // Replaces the callbacks; unless called from a callback, waits until none runs any more, so
  // whatever the old ones captured may go once this returns. Caller holds m (as `lk`).
  void ReplaceEvents(std::unique_lock<std::mutex>& lk, SessionEvents next);
};

// Calls a session's output callback / exit callback (once) on the poll thread, outside the
// connection's lock.
void RunOutputNote(const std::shared_ptr<SessionCore>& s);
void RunExitNote(const std::shared_ptr<SessionCore>& s);

// ---- SFTP -------------------------------------------------------------------------------------

struct SftpCore {
  // Under the connection's mu_:
  SftpSessionPtr sftp;
  std::unordered_set<sftp_file> files;  // open files, closed with the client
  std::unordered_set<sftp_dir> dirs;    // open directory listings, likewise
  std::atomic<bool> dead{false};        // torn down or failed: every call throws
};

// ---- the connection ---------------------------------------------------------------------------

class ConnCore : public std::enable_shared_from_this<ConnCore> {
 public:
  using Clock = std::chrono::steady_clock;

  ConnCore(std::unique_ptr<SocketHold> sock, SshSessionPtr ssh, SshOptions options, std::string name);
  ~ConnCore();
  ConnCore(const ConnCore&) = delete;
  ConnCore& operator=(const ConnCore&) = delete;

  const SshOptions& Options() const { return options_; }
  const std::string& Name() const { return name_; }

  // Runs fn(session) under the lock, in blocking mode, bounded by the request deadline.
  // Throws the connection's failure when it is broken before or after.
  template <class F>
  auto Call(F&& fn) -> decltype(fn(static_cast<ssh_session>(nullptr)));

  // For requests libssh can make without blocking (channel open, exec, pty, shell): runs
  // step(session) under the lock in non-blocking mode until it returns something other than
  // SSH_AGAIN, releasing the lock between tries while the poll loop reads the answer, so many
  // requests are in flight at once. Bounded by the request deadline; a step reports failures by
  // throwing (it holds the lock, so it may use Fail).
  template <class F>
  int CallUntilDone(F&& step);

  // Throws the error for a failed libssh call: SshErrc `code` with `what` and libssh's text;
  // a fatal libssh error breaks the connection first. Caller holds mu_.
  [[noreturn]] void Fail(SshErrc code, const std::string& what);
  // Caller holds mu_: marks the connection broken when libssh reports it closed.
  void CheckHealthLocked();

  void MarkBroken(SshErrc code, const std::string& reason);
  bool Broken() const { return broken_.load(std::memory_order_acquire); }
  [[noreturn]] void ThrowBroken() const;

  // Registers a new channel's session; caller holds mu_.
  void AddSessionLocked(const std::shared_ptr<SessionCore>& s);
  // Forgets a session whose channel never opened; caller holds mu_.
  void DropSessionLocked(SessionCore& s);
  void AddSftpLocked(const std::shared_ptr<SftpCore>& s);
  void RemoveSftpLocked(const SftpCore* s);
  // Ends a session now: drains what libssh still holds, closes and frees the channel, reports the
  // exit. Caller holds mu_.
  void FinishLocked(SessionCore& s, const std::string& why);

  // Asks the poll loop to look at a session (input, resize, close, redelivery). Any thread.
  void Enqueue(const std::shared_ptr<SessionCore>& s);
  // Queues a user callback to run on the poll thread outside every lock. Any thread.
  void Note(std::function<void()> fn);
  void Wake();

  // The poll thread's body; returns after teardown.
  void RunLoop();
  void RequestStop();

  static int OnData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* user);
  static void OnEof(ssh_session, ssh_channel, void* user);
  static void OnClose(ssh_session, ssh_channel, void* user);
  static void OnExitStatus(ssh_session, ssh_channel, int status, void* user);
  static void OnExitSignal(ssh_session, ssh_channel, const char* signal, int core, const char* errmsg,
                           const char* lang, void* user);
  static int OnWriteWontBlock(ssh_session, ssh_channel, uint32_t bytes, void* user);

  std::mutex mu_;  // every libssh call on this connection

  // Tells the poll thread, waiting for mu_ while a blocking request holds it, that it is free.
  void NotifyReleased();

 private:
  void PumpLocked();
  void ProcessWorkLocked(const std::shared_ptr<SessionCore>& s);
  void RedeliverLocked(SessionCore& s, bool ignoreLimit);
  void TeardownLocked();
  void DispatchNotes();
  void CheckDeadline();
  void ShutdownSocket();
  // The poll thread's way to take mu_: it watches the running request's deadline meanwhile.
  bool LockForPoll(std::unique_lock<std::mutex>& lk);

  std::unique_ptr<SocketHold> sock_;  // declared before ssh_: released after it
  SshSessionPtr ssh_;
  SshEventPtr event_;
  int fd_ = -1;      // our duplicate of the socket (poll, shutdown); valid while sock_ lives
  int wakeFd_ = -1;  // eventfd
  const SshOptions options_;
  const std::string name_;

  std::mutex waitMu_;
  std::condition_variable waitCv_;
  bool released_ = false;  // under waitMu_

  // Counts passes that may have read packets, for CallUntilDone's waits; ProgressLocked is
  // called with mu_ held and returns the new count.
  void Progress();
  std::uint64_t ProgressLocked();
  // Whether the poll loop has work of its own after a request: output to send, closed channels
  // to end, callbacks to run. Caller holds mu_.
  bool NeedsPollLocked();
  std::mutex progressMu_;
  std::condition_variable progressCv_;
  std::uint64_t progress_ = 0;  // under progressMu_

  std::atomic<bool> broken_{false};
  std::atomic<bool> stop_{false};
  std::atomic<Clock::rep> opDeadline_{0};  // steady time a running blocking request must end by; 0: none
  mutable std::mutex brokenMu_;
  SshErrc brokenCode_ = SshErrc::Closed;
  std::string brokenReason_;

  // Under mu_:
  std::unordered_map<ssh_channel, std::shared_ptr<SessionCore>> sessions_;
  std::vector<std::shared_ptr<SftpCore>> sftps_;
  std::vector<std::shared_ptr<SessionCore>> closing_;  // closed by the remote side, to finish
  bool torn_ = false;

  // Under qmu_:
  std::mutex qmu_;
  std::vector<std::shared_ptr<SessionCore>> work_;
  std::vector<std::function<void()>> notes_;
};

// The libssh error text of a session (caller holds the lock).
std::string SshErrorText(ssh_session s);

template <class F>
auto ConnCore::Call(F&& fn) -> decltype(fn(static_cast<ssh_session>(nullptr))) {
  // Undoes the request's settings and lets the poll thread in, on every way out.
  struct Held {
    ConnCore* c;
    std::unique_lock<std::mutex> lk;
    bool armed = false;
    explicit Held(ConnCore* core) : c(core), lk(core->mu_) {}
    ~Held() {
      if (armed) {
        ssh_set_blocking(c->ssh_.get(), 0);
        c->opDeadline_.store(0, std::memory_order_release);
        c->CheckHealthLocked();
      }
      c->ProgressLocked();
      lk.unlock();
      c->NotifyReleased();
      // Packets read during the request may have ended sessions or queued notes.
      c->Wake();
    }
  } held(this);
  if (Broken() || torn_) ThrowBroken();
  ssh_session s = ssh_.get();
  opDeadline_.store((Clock::now() + options_.requestTimeout).time_since_epoch().count(), std::memory_order_release);
  ssh_set_blocking(s, 1);
  held.armed = true;
  if constexpr (std::is_void_v<decltype(fn(s))>) {
    fn(s);
    if (Broken()) ThrowBroken();
  } else {
    auto r = fn(s);
    if (Broken()) ThrowBroken();
    return r;
  }
}

template <class F>
int ConnCore::CallUntilDone(F&& step) {
  const auto deadline = Clock::now() + options_.requestTimeout;
  for (;;) {
    std::uint64_t seen = 0;
    int rc;
    {
      std::unique_lock lk(mu_);
      struct Release {
        ConnCore* c;
        std::unique_lock<std::mutex>& lk;
        std::uint64_t& seen;
        ~Release() {
          c->CheckHealthLocked();
          // Counted while still holding the lock: a later count comes from someone who held it
          // after us and may have read our answer.
          seen = c->ProgressLocked();
          // Wake the poll loop only for work of its own (sending what the step queued,
          // callbacks): woken for nothing it would count a pass and wake us, round and round.
          const bool poll = c->NeedsPollLocked();
          lk.unlock();
          c->NotifyReleased();
          if (poll) c->Wake();
        }
      } release{this, lk, seen};
      if (Broken() || torn_) ThrowBroken();
      rc = step(ssh_.get());
    }
    if (Broken()) ThrowBroken();
    if (rc != SSH_AGAIN) return rc;
    std::unique_lock p(progressMu_);
    if (Clock::now() >= deadline ||
        !progressCv_.wait_until(p, deadline, [&] { return progress_ != seen || Broken(); })) {
      p.unlock();
      // A late answer would find libssh's state moved on: the connection is not reused.
      MarkBroken(SshErrc::Timeout, "SSH 请求超时（" + std::to_string(options_.requestTimeout.count()) +
                                       " 毫秒内无应答），连接已断开（" + name_ + "）");
      Wake();
      ThrowBroken();
    }
  }
}

}  // namespace base::ssh::detail
