#include "server/machine/terminal_session.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "base/global/global.hpp"
#include "server/machine/cli.hpp"
#include "base/ssh/ssh_error.hpp"

namespace server::machine {

namespace {

bool SameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The member named `key`: exactly, else without regard to case (as the browser's JSON binding
// of the other routes matches keys).
const boost::json::value* Member(const boost::json::object& o, std::string_view key) {
  if (auto it = o.find(key); it != o.end()) return &it->value();
  for (const auto& kv : o)
    if (SameKey(kv.key(), key)) return &kv.value();
  return nullptr;
}

// One browser message. Members of the wrong type are left out (and reported in `problems`),
// the others taken.
struct WsMsg {
  std::optional<std::string> type;
  std::optional<std::string> msg;
  std::optional<long long> cols;
  std::optional<long long> rows;
};

WsMsg Decode(const boost::json::object& o, std::string& problems) {
  WsMsg m;
  auto text = [&](std::string_view key, std::optional<std::string>& out) {
    const auto* v = Member(o, key);
    if (!v || v->is_null()) return;
    if (v->is_string()) {
      out = std::string(v->get_string());
    } else {
      problems += (problems.empty() ? "" : "; ") + std::string(key) + " is not a string";
    }
  };
  auto integer = [&](std::string_view key, std::optional<long long>& out) {
    const auto* v = Member(o, key);
    if (!v || v->is_null()) return;
    if (v->is_int64()) {
      out = v->get_int64();
    } else if (v->is_uint64()) {
      out = std::numeric_limits<long long>::max();  // far past any window size
    } else {
      problems += (problems.empty() ? "" : "; ") + std::string(key) + " is not an integer";
    }
  };
  text("type", m.type);
  text("msg", m.msg);
  integer("cols", m.cols);
  integer("rows", m.rows);
  return m;
}

}  // namespace

// ---- the hub ----------------------------------------------------------------------------------

TerminalHub::TerminalHub(TerminalOptions options) : options_(options) {
  clock_ = std::thread([this] { Run(); });
}

TerminalHub::~TerminalHub() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  clock_.join();
  std::vector<std::shared_ptr<TerminalSession>> left;
  {
    std::lock_guard lk(mu_);
    left.swap(terminals_);
  }
  for (auto& t : left) {
    t->Close();
    t->socket_->Close();
  }
}

std::size_t TerminalHub::Count() const {
  std::lock_guard lk(mu_);
  return terminals_.size();
}

std::size_t TerminalHub::HeldBytes() const {
  std::vector<std::shared_ptr<TerminalSession>> list;
  {
    std::lock_guard lk(mu_);
    list = terminals_;
  }
  std::size_t n = 0;
  for (const auto& t : list) n += t->PendingBytes() + t->socket_->QueuedBytes();
  return n;
}

void TerminalHub::Add(std::shared_ptr<TerminalSession> t) {
  {
    std::lock_guard lk(mu_);
    terminals_.push_back(std::move(t));
  }
  cv_.notify_all();
}

void TerminalHub::Remove(const TerminalSession* t) {
  std::shared_ptr<TerminalSession> gone;  // released outside the lock
  std::lock_guard lk(mu_);
  auto it = std::find_if(terminals_.begin(), terminals_.end(), [t](const auto& p) { return p.get() == t; });
  if (it == terminals_.end()) return;
  gone = std::move(*it);
  *it = std::move(terminals_.back());
  terminals_.pop_back();
}

void TerminalHub::Run() {
  using Clock = std::chrono::steady_clock;
  const auto step = std::max(std::chrono::milliseconds(1), std::min(options_.refill, options_.tick));
  auto nextTick = Clock::now() + options_.tick;
  std::vector<std::shared_ptr<TerminalSession>> batch;
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (terminals_.empty()) {
      // Nothing to push: the clock sleeps until a terminal opens.
      cv_.wait(lk, [&] { return stop_ || !terminals_.empty(); });
      if (stop_) break;
      nextTick = Clock::now() + options_.tick;
    }
    cv_.wait_until(lk, std::min(nextTick, Clock::now() + step), [&] { return stop_; });
    if (stop_) break;
    const bool tick = Clock::now() >= nextTick;
    batch = terminals_;
    lk.unlock();
    for (auto& t : batch) {
      if (tick) {
        t->Flush();
      } else {
        t->Refill();
      }
    }
    batch.clear();
    lk.lock();
    if (tick) {
      nextTick += options_.tick;
      // A tick that came late (a loaded machine) is not made up for with a burst.
      if (const auto now = Clock::now(); nextTick < now) nextTick = now + options_.tick;
    }
  }
}

// ---- the terminal -----------------------------------------------------------------------------

TerminalSession::TerminalSession(std::shared_ptr<base::http::WebSocket> ws, TerminalHub& hub)
    : socket_(std::move(ws)), hub_(hub), limit_(std::max<std::size_t>(hub.Options().pendingLimit, 4096)) {}

TerminalSession::~TerminalSession() {
  std::shared_ptr<ssh::Session> s;
  {
    std::lock_guard lk(mu_);
    s = std::move(session_);
  }
  if (s) s->Close();
}

bool TerminalSession::ValidSize(long long cols, long long rows) {
  return cols > 0 && rows > 0 && cols <= 65535 && rows <= 65535;
}

std::shared_ptr<TerminalSession> TerminalSession::Open(
    int cols, int rows, Cli& cli, std::shared_ptr<base::http::WebSocket> socket, TerminalHub& hub) {
  std::shared_ptr<TerminalSession> t(new TerminalSession(std::move(socket), hub));
  std::weak_ptr<TerminalSession> weak = t;
  ssh::SessionEvents events{
      .onOutput =
          [weak] {
            if (auto self = weak.lock()) self->OnOutput();
          },
      .onExit =
          [weak](const ssh::ExitInfo& ex) {
            if (auto self = weak.lock()) self->OnExit(ex);
          },
  };
  // libssh 0.10 sends a pty request without terminal modes: echo is on as a new pseudo-terminal
  // has it, the line speeds are the server's default.
  auto session = cli.OpenTerminal(ssh::PtyOptions{.term = "xterm", .cols = cols, .rows = rows}, std::move(events));
  {
    std::lock_guard lk(t->mu_);
    t->session_ = std::move(session);
    // Output (the prompt) may have been announced before the session was ours to read.
    t->PullLocked();
  }
  hub.Add(t);
  return t;
}

void TerminalSession::PullLocked() {
  heldBack_ = false;
  if (!session_ || ended_) return;
  const std::size_t queued = socket_->QueuedBytes();
  for (;;) {
    const std::size_t held = batch_.size() + queued;
    if (held >= limit_) {
      heldBack_ = true;  // the browser is behind: the shell's output stays in the channel
      return;
    }
    // A third of the room: a byte that is no UTF-8 becomes three, so the bound holds for any output.
    std::string chunk = session_->TakeOutput((limit_ - held) / 3 + 1);
    if (chunk.empty()) return;
    utf8_.Feed(chunk, batch_);
  }
}

void TerminalSession::Refill() {
  std::lock_guard lk(mu_);
  if (heldBack_) PullLocked();
}

void TerminalSession::OnOutput() {
  std::lock_guard lk(mu_);
  PullLocked();
}

void TerminalSession::OnExit(const ssh::ExitInfo& exit) {
  std::lock_guard lk(mu_);
  if (exit_) return;
  exit_ = exit;
  if (session_ && !ended_) {
    // What the shell printed last belongs to the browser, bound or not: the session is over and
    // what it still holds is bounded by its own buffer.
    for (std::string rest = session_->TakeOutput(); !rest.empty(); rest = session_->TakeOutput())
      utf8_.Feed(rest, batch_);
  }
  utf8_.Finish(batch_);
  // A shell that ended without a status lost its session or connection: the browser is told
  // why before the socket closes, rather than seeing a terminal that just stops.
  if (!exit.error.empty() && !ended_) batch_ += "\r\n终端已断开: " + exit.error + "\r\n";
}

void TerminalSession::Flush() {
  bool finish = false, idle = false;
  {
    std::lock_guard lk(mu_);
    if (ended_) return;
    // One batch at a time on the socket: the next goes once the previous one is written.
    if (!batch_.empty() && socket_->QueuedBytes() == 0) {
      std::string batch;
      batch.swap(batch_);
      if (!socket_->SendText(std::move(batch)))
        base::global::Log().Error("ssh sending combo output to webSocket failed");
    }
    PullLocked();
    if (exit_ && batch_.empty()) {
      // A shell that ended well leaves the socket to the browser; one that failed ends the
      // terminal once its last output is out.
      if (exit_->Success()) {
        idle = true;
      } else {
        finish = true;
      }
    }
  }
  if (finish) {
    Finish();
  } else if (idle) {
    hub_.Remove(this);  // nothing more will come; the browser closes the socket
  }
}

void TerminalSession::Finish() {
  Close();
  socket_->Close();
}

void TerminalSession::Receive(std::string_view message) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(message, ec);
  if (ec) {
    base::global::Log().Error(fmt::format("unmarshal websocket message failed：{}", ec.message()));
    return;
  }
  if (!v.is_object()) {
    base::global::Log().Error(fmt::format("unmarshal websocket message failed：{}", "the message is not a JSON object"));
    return;
  }
  std::string problems;
  WsMsg m = Decode(v.get_object(), problems);
  if (!problems.empty()) base::global::Log().Error(fmt::format("unmarshal websocket message failed：{}", problems));
  if (!m.type) return;

  std::shared_ptr<ssh::Session> s;
  {
    std::lock_guard lk(mu_);
    if (ended_) return;
    s = session_;
  }
  if (!s) return;
  if (*m.type == "cmd") {
    if (!m.msg || m.msg->empty()) return;
    try {
      s->Write(*m.msg);
    } catch (const std::exception& e) {
      base::global::Log().Error(fmt::format("ws cmd bytes write to ssh.stdin pipe failed: {}", e.what()));
    }
  } else if (*m.type == "resize") {
    const long long cols = m.cols.value_or(0), rows = m.rows.value_or(0);
    if (cols <= 0 || rows <= 0) return;
    if (!ValidSize(cols, rows)) {
      base::global::Log().Warn(
          fmt::format("ssh pty change windows size ignored: {}x{} is past the largest window", cols, rows));
      return;
    }
    s->Resize(static_cast<int>(cols), static_cast<int>(rows));
  }
}

void TerminalSession::SocketEnded(int code, const std::string& error) {
  // The browser closing its tab (1001), a close without a code (1005) or an orderly close
  // (1000, also our own after a failed shell) is the normal end.
  if (code != 1000 && code != 1001 && code != 1005) {
    base::global::Log().Error(fmt::format("reading webSocket message failed: websocket: close {}{}{}", code,
                               error.empty() ? "" : " ", error));
  }
  Close();
}

void TerminalSession::Close() { Ending(); }

bool TerminalSession::Ending() {
  std::shared_ptr<ssh::Session> s;
  {
    std::lock_guard lk(mu_);
    if (ended_) return false;
    ended_ = true;
    s = std::move(session_);
    batch_.clear();
    batch_.shrink_to_fit();
  }
  if (s) {
    s->SetEvents({});  // outside our lock: it may wait for a callback that takes it
    s->Close();
  }
  hub_.Remove(this);
  return true;
}

void TerminalSession::End(std::string_view why) {
  if (!Ending()) return;
  socket_->SendText("\r\n" + std::string(why) + "\r\n");
  socket_->Close();
}

bool TerminalSession::Ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

std::optional<ssh::ExitInfo> TerminalSession::ShellExit() const {
  std::lock_guard lk(mu_);
  return exit_;
}

std::size_t TerminalSession::PendingBytes() const {
  std::lock_guard lk(mu_);
  return batch_.size();
}

}  // namespace server::machine
