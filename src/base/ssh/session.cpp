#include "base/ssh/session.hpp"

#include <fmt/format.h>

#include "base/ssh/conn_core.hpp"

namespace base::ssh {
using detail::SessionCore;

namespace {

ssh_channel OpenChannel(SessionCore& s) {
  if (!s.channel) throw SshError(SshErrc::Closed, "SSH 会话已关闭");
  return s.channel.get();
}

// Runs one channel request (pty, shell, exec) without holding the connection while the answer is
// on its way. A quick command may run, print and end, and its channel be finished by the poll
// loop, before the caller looks again: a channel gone after the request was sent has had it
// answered, and its exit tells the rest.
template <class Request>
void ChannelRequest(detail::ConnCore& conn, SessionCore& s, const char* what, Request&& request) {
  bool sent = false;
  conn.CallUntilDone([&](ssh_session) {
    if (!s.channel && sent) return SSH_OK;
    int rc = request(OpenChannel(s));
    sent = true;
    if (rc == SSH_ERROR) conn.Fail(SshErrc::RequestRefused, what);
    return rc;
  });
}

bool ValidTerm(const std::string& t) {
  if (t.empty() || t.size() > 64) return false;
  for (unsigned char c : t)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

}  // namespace

Session::Session(std::shared_ptr<detail::ConnCore> conn, std::shared_ptr<SessionCore> core)
    : conn_(std::move(conn)), core_(std::move(core)) {}

Session::~Session() {
  {
    // No callback runs after this: whatever they captured may go with the owner.
    std::unique_lock lk(core_->m);
    core_->ReplaceEvents(lk, {});
  }
  Close();
}

void Session::RequestPty(const PtyOptions& pty) {
  const std::string term = pty.term.empty() ? std::string("xterm") : pty.term;
  if (!ValidTerm(term)) throw SshError(SshErrc::Usage, "无效的终端类型");
  const int cols = pty.cols > 0 ? pty.cols : 80;
  const int rows = pty.rows > 0 ? pty.rows : 40;
  ChannelRequest(*conn_, *core_, "请求伪终端失败",
                 [&](ssh_channel ch) { return ssh_channel_request_pty_size(ch, term.c_str(), cols, rows); });
}

void Session::Shell() {
  ChannelRequest(*conn_, *core_, "启动 shell 失败", [&](ssh_channel ch) { return ssh_channel_request_shell(ch); });
}

void Session::Exec(const std::string& command) {
  if (command.find('\0') != std::string::npos) throw SshError(SshErrc::Usage, "命令含有空字符");
  ChannelRequest(*conn_, *core_, "执行远程命令失败",
                 [&](ssh_channel ch) { return ssh_channel_request_exec(ch, command.c_str()); });
}

void Session::SetEvents(SessionEvents events) {
  bool noteOutput = false, noteExit = false;
  {
    std::unique_lock lk(core_->m);
    core_->ReplaceEvents(lk, std::move(events));
    if (core_->events.onOutput && !core_->out.empty() && !core_->outputNoted) {
      core_->outputNoted = true;
      noteOutput = true;
    }
    noteExit = core_->finished && core_->events.onExit;
  }
  auto sp = core_;
  if (noteOutput) conn_->Note([sp] { detail::RunOutputNote(sp); });
  if (noteExit) conn_->Note([sp] { detail::RunExitNote(sp); });
  if (noteOutput || noteExit) conn_->Wake();
}

void Session::Write(std::string_view data) {
  if (data.empty()) return;
  bool queue = false;
  {
    std::lock_guard lk(core_->m);
    if (core_->finished || core_->closeWanted) throw SshError(SshErrc::Closed, "SSH 会话已关闭");
    if (core_->eofWanted) throw SshError(SshErrc::Usage, "标准输入已关闭");
    const std::size_t limit = conn_->Options().inputLimit;
    if (core_->in.size() + data.size() > limit)
      throw SshError(SshErrc::InputTooLarge,
                     fmt::format("待发送的输入超过 {} 字节上限（远端没有读取输入）", static_cast<unsigned long long>(limit)));
    core_->in.append(data);
    if (core_->usage) core_->usage->Touch();
    if (!core_->queued) {
      core_->queued = true;
      queue = true;
    }
  }
  if (queue) conn_->Enqueue(core_);
}

void Session::Resize(int cols, int rows) {
  if (cols <= 0 || rows <= 0) return;
  bool queue = false;
  {
    std::lock_guard lk(core_->m);
    if (core_->finished) return;
    core_->resize = std::make_pair(cols, rows);
    if (!core_->queued) {
      core_->queued = true;
      queue = true;
    }
  }
  if (queue) conn_->Enqueue(core_);
}

void Session::CloseStdin() {
  bool queue = false;
  {
    std::lock_guard lk(core_->m);
    if (core_->finished || core_->eofWanted) return;
    core_->eofWanted = true;
    if (!core_->queued) {
      core_->queued = true;
      queue = true;
    }
  }
  if (queue) conn_->Enqueue(core_);
}

std::string Session::TakeOutput(std::size_t max) {
  std::string taken;
  bool queue = false;
  {
    std::lock_guard lk(core_->m);
    if (max >= core_->out.size()) {
      taken.swap(core_->out);
    } else {
      taken = core_->out.substr(0, max);
      core_->out.erase(0, max);
    }
    // Ask for what flow control held back once half the buffer is free again.
    if (core_->stalled && !core_->redeliverWanted && !core_->finished &&
        core_->out.size() <= core_->opts.outputLimit / 2) {
      core_->redeliverWanted = true;
      if (!core_->queued) {
        core_->queued = true;
        queue = true;
      }
    }
  }
  if (queue) conn_->Enqueue(core_);
  return taken;
}

std::size_t Session::Buffered() const {
  std::lock_guard lk(core_->m);
  return core_->out.size();
}

bool Session::OutputOverflowed() const {
  std::lock_guard lk(core_->m);
  return core_->overflow;
}

std::optional<ExitInfo> Session::Exited() const {
  std::lock_guard lk(core_->m);
  if (!core_->finished) return std::nullopt;
  return core_->exit;
}

ExitInfo Session::Wait() {
  std::unique_lock lk(core_->m);
  core_->cv.wait(lk, [&] { return core_->finished; });
  return core_->exit;
}

bool Session::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lk(core_->m);
  return core_->cv.wait_for(lk, timeout, [&] { return core_->finished; });
}

void Session::Close() {
  bool queue = false;
  {
    std::lock_guard lk(core_->m);
    if (core_->finished || core_->closeWanted) return;
    core_->closeWanted = true;
    if (!core_->queued) {
      core_->queued = true;
      queue = true;
    }
  }
  if (queue) conn_->Enqueue(core_);
}

}  // namespace base::ssh
