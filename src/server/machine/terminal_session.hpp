#pragma once
// The web terminal: a shell on a pseudo-terminal joined to a browser's WebSocket.
//
// A terminal holds no thread. It is one object fed by three sources: the connection's poll loop
// (the shell's output, its end), the WebSocket's handlers (typed input, window changes, the
// browser leaving) and the hub's clock, which pushes each terminal's output at most once per
// tick (60 ms), everything printed since the previous push in one text message.
//
// Output is sent as valid UTF-8 (see utf8_text.hpp). What waits for the browser is bounded: the
// terminal takes the shell's output only while less than `pendingLimit` bytes wait, counting its
// own batch and the socket's unsent queue, and sends a batch only once the previous one is
// written. A browser that stops reading therefore stops the SSH channel (its buffer fills and
// the remote side waits, as with a real terminal); nothing is lost or reordered. Between ticks
// the clock looks every `refill` for terminals held back so, and lets them read again as soon as
// the socket has written what waited.
//
// Locks: a terminal's mu_ may be held while its SSH session (TakeOutput) and its socket
// (QueuedBytes, SendText) take theirs; it is released before the session is closed or its events
// replaced, which wait for a running callback that takes mu_. The hub's mu_ is held only over its
// list: no terminal is called under it. The SSH layer's order is at the top of
// base/ssh/conn_core.hpp.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/http/http.hpp"
#include "base/ssh/session.hpp"
#include "server/machine/machine_deps.hpp"
#include "server/machine/utf8_text.hpp"

namespace server::machine {

class Cli;
class TerminalSession;

struct TerminalOptions {
  std::chrono::milliseconds tick{60};     // at most one push per terminal per tick
  std::chrono::milliseconds refill{10};   // how soon a held-back terminal reads again
  std::size_t pendingLimit = std::size_t{8} << 20;
};

// Every open terminal of the process and the clock that pushes their output.
class TerminalHub {
 public:
  explicit TerminalHub(TerminalOptions options = {});
  ~TerminalHub();  // ends every terminal still open (SSH session and socket), joins the clock
  TerminalHub(const TerminalHub&) = delete;
  TerminalHub& operator=(const TerminalHub&) = delete;

  const TerminalOptions& Options() const { return options_; }
  // Terminals with output still to come (a shell that ended well leaves the hub).
  std::size_t Count() const;
  // Output held for the browsers of those terminals: their batches and their sockets' queues.
  std::size_t HeldBytes() const;

 private:
  friend class TerminalSession;
  void Add(std::shared_ptr<TerminalSession> t);
  void Remove(const TerminalSession* t);
  void Run();

  const TerminalOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<TerminalSession>> terminals_;
  bool stop_ = false;
  std::thread clock_;
};

class TerminalSession : public std::enable_shared_from_this<TerminalSession> {
 public:
  // Opens a shell on a pseudo-terminal ("xterm", cols x rows) on the client's connection and
  // joins it to the socket. Blocks while the session is set up. Throws SshError.
  static std::shared_ptr<TerminalSession> Open(int cols, int rows, Cli& cli,
                                               std::shared_ptr<base::http::WebSocket> socket, TerminalHub& hub);
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // One message of the browser: {"type":"cmd","msg":...} types text, {"type":"resize",
  // "cols":..,"rows":..} changes the window; anything else is ignored (what is not JSON logged).
  void Receive(std::string_view message);
  // The browser's side of the socket ended; `code` as WebSocket::CloseCode tells. Ends the
  // terminal (a close other than 1000, 1001 and 1005 is logged with `error`).
  void SocketEnded(int code, const std::string& error);
  // Ends the terminal: its SSH session is closed (the machine's connection stays) and it leaves
  // the hub. Idempotent; the socket is left as it is.
  void Close();
  // Ends the terminal from the server's side: its SSH session is closed, the browser gets `why`
  // on a line of its own (what the shell printed and was not sent yet is dropped) and the socket
  // closes after it. For a sign-in that ended; nothing happens once the terminal has ended.
  void End(std::string_view why);

  bool Ended() const;
  // How the shell ended, once it did.
  std::optional<ssh::ExitInfo> ShellExit() const;
  // Output waiting for the next push (for tests).
  std::size_t PendingBytes() const;

  // The window limits of a pseudo-terminal: sizes outside 1..65535 cannot be represented.
  static bool ValidSize(long long cols, long long rows);

 private:
  TerminalSession(std::shared_ptr<base::http::WebSocket> ws, TerminalHub& hub);
  friend class TerminalHub;

  void OnOutput();
  void OnExit(const ssh::ExitInfo& exit);
  // One tick of the hub's clock (the flusher).
  void Flush();
  // Reads again when the socket caught up (between ticks).
  void Refill();
  // Takes the shell's output while the bound allows. Caller holds mu_.
  void PullLocked();
  // Ends the terminal and closes the socket after what is queued (the shell failed).
  void Finish();
  // Close: true for the call that ended the terminal.
  bool Ending();

  const std::shared_ptr<base::http::WebSocket> socket_;
  TerminalHub& hub_;
  const std::size_t limit_;

  mutable std::mutex mu_;
  std::shared_ptr<ssh::Session> session_;  // cleared by Close
  Utf8Stream utf8_;
  std::string batch_;  // text of the next push
  std::optional<ssh::ExitInfo> exit_;
  bool heldBack_ = false;  // the bound stopped reading
  bool ended_ = false;
};

}  // namespace server::machine
