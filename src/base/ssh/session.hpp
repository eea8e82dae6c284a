#pragma once
// One SSH session (a channel) on a machine's shared connection: a remote command or a shell on a
// pseudo-terminal.
//
// Output of both streams is appended, in arrival order, to the session's buffer by the
// connection's poll loop; nobody's thread waits on the remote side. A terminal's buffer is
// bounded: when it is full the remote side is made to wait (SSH flow control) until the consumer
// takes output, so a slow consumer costs bounded memory and loses nothing. Input and window
// changes are queued and sent by the poll loop, so Write and Resize never block.
//
// Event callbacks run on the connection's poll thread, outside every lock of this layer. They
// must not block; they may call any method of the session (TakeOutput, Write, Close) and drop it.
// Once SetEvents or the destructor returns (called from elsewhere than a callback), the old
// callbacks are not running and never run again; so do not call either while holding a lock that
// a callback takes.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace base::ssh {

namespace detail {
class ConnCore;
struct SessionCore;
}  // namespace detail

// How a session ended.
struct ExitInfo {
  std::optional<int> status;  // the exit status the remote side reported
  std::string signal;         // the signal name ("TERM") when it was killed by one
  std::string error;          // set when it ended without either: closed here, connection lost
  bool Success() const { return status && *status == 0 && signal.empty(); }
  // "远程命令以退出状态 1 结束", "远程命令被信号 KILL 终止", or the error.
  std::string Text() const;
};

struct SessionEvents {
  std::function<void()> onOutput;               // output was appended (coalesced)
  std::function<void(const ExitInfo&)> onExit;  // the session ended; called once
};

struct PtyOptions {
  std::string term = "xterm";
  int cols = 80;
  int rows = 40;
};

class Session {
 public:
  struct Options {
    std::size_t outputLimit = std::size_t{1} << 20;
    // true: a full buffer makes the remote side wait. false: more output than the limit ends
    // the session (OutputOverflowed() tells), as a command whose output is collected whole.
    bool backPressure = true;
  };

  Session(std::shared_ptr<detail::ConnCore> conn, std::shared_ptr<detail::SessionCore> core);
  ~Session();  // Close()
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Set-up requests: blocking, bounded by the request deadline. Throw SshError.
  void RequestPty(const PtyOptions& pty);
  void Shell();
  void Exec(const std::string& command);

  // Replaces the event callbacks. A note of output that arrived before is delivered too.
  void SetEvents(SessionEvents events);

  // Queues input for the remote side's standard input. Throws SshError when the session has
  // ended or when unsent input would pass the input limit.
  void Write(std::string_view data);
  // Queues a window change; sizes of 0 or less are ignored.
  void Resize(int cols, int rows);
  // Sends end-of-file on standard input once queued input is out.
  void CloseStdin();

  // Takes up to `max` bytes of buffered output.
  std::string TakeOutput(std::size_t max = static_cast<std::size_t>(-1));
  std::size_t Buffered() const;
  bool OutputOverflowed() const;

  std::optional<ExitInfo> Exited() const;
  // Blocks until the session has ended (exit reported, closed, or connection lost).
  ExitInfo Wait();
  // false when it is still running at the deadline.
  bool WaitFor(std::chrono::milliseconds timeout);

  // Closes the channel (the connection stays). Returns at once; idempotent.
  void Close();

 private:
  std::shared_ptr<detail::ConnCore> conn_;
  std::shared_ptr<detail::SessionCore> core_;
};

}  // namespace base::ssh
