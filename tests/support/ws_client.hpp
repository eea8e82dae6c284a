#pragma once
// A browser's side of the web terminal: a WebSocket client over a raw socket that joins
// fragments into messages, answers pings (unless told not to) and checks every text message
// for valid UTF-8.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "base/utils/strings.hpp"
#include "support/ws_frame.hpp"

namespace term_test {

using namespace std::chrono_literals;

class WsClient {
 public:
  struct Frame {
    int opcode = -1;  // -1: nothing within the time limit or the connection ended
    std::string payload;
    bool fin = true;
    std::chrono::steady_clock::time_point at;
  };

  // Connects and sends the handshake; `recvBuffer` > 0 shrinks the socket's receive buffer (a
  // slow browser).
  WsClient(std::uint16_t port, const std::string& target, int recvBuffer = 0, const std::string& headers = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (recvBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &recvBuffer, sizeof recvBuffer);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
    SendRaw("GET " + target +
            " HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
            headers + "\r\n");
    auto end = std::chrono::steady_clock::now() + 10s;
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!Fill(end)) throw std::runtime_error("no handshake answer");
    }
    auto cut = buf_.find("\r\n\r\n");
    handshake = buf_.substr(0, cut);
    buf_.erase(0, cut + 4);
    status = std::stoi(handshake.substr(9, 3));
  }
  ~WsClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  void Send(int opcode, std::string_view payload) { SendRaw(quillon_test::MaskedFrame(opcode, payload)); }
  void Text(std::string_view s) { Send(1, s); }
  void Cmd(const std::string& keys) {
    Text(boost::json::serialize(boost::json::object{{"type", "cmd"}, {"msg", keys}}));
  }
  void Resize(long long cols, long long rows) {
    Text(boost::json::serialize(boost::json::object{{"type", "resize"}, {"cols", cols}, {"rows", rows}}));
  }
  void CloseFrame(int code) {
    std::string p;
    p += static_cast<char>(code >> 8);
    p += static_cast<char>(code & 255);
    Send(8, p);
  }
  // Ends the TCP connection without a close frame.
  void Drop() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
  }

  // The next whole data message (its fragments joined) or close frame; pings are answered
  // unless `answerPings` is off.
  Frame Next(std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    Frame msg;
    msg.opcode = -1;
    for (;;) {
      Frame f = ReadFrame(end);
      if (f.opcode == 9) {
        ++pings;
        if (answerPings) Send(10, f.payload);
        continue;
      }
      if (f.opcode == 10) continue;
      if (f.opcode == 0 || f.opcode == 1 || f.opcode == 2) {
        if (f.opcode != 0) msg.opcode = f.opcode;
        msg.payload += f.payload;
        if (!f.fin) continue;
        msg.at = f.at;
        ++messages;
        // A browser checks the whole message, whatever its fragments.
        if (msg.opcode == 1 && !base::utils::ValidUtf8(msg.payload)) ++invalidUtf8;
        screen += msg.payload;
        if (keepLog) log.push_back(msg);
        return msg;
      }
      return f;
    }
  }
  // Reads until the screen holds `needle` (counted from `from`); false on time out or close.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds limit = 10s, std::size_t from = 0) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (screen.find(needle, from) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      Frame f = Next(left);
      if (f.opcode != 1 && f.opcode != 2) {
        last = f;
        return screen.find(needle, from) != std::string::npos;
      }
    }
    return true;
  }
  // The close frame's code, reading (and collecting) what comes before it; -1 when none came.
  int WaitClose(std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return -1;
      Frame f = Next(left);
      if (f.opcode == 8) return f.payload.size() >= 2 ? (static_cast<unsigned char>(f.payload[0]) << 8 |
                                                         static_cast<unsigned char>(f.payload[1]))
                                                      : 1005;
      if (f.opcode == -1) return ended_ ? 1006 : -1;
    }
  }
  bool Ended() const { return ended_; }

  int status = 0;
  Frame last;  // what ended the last WaitFor early
  std::string handshake;
  std::string screen;  // every text received
  int messages = 0;
  int invalidUtf8 = 0;
  int pings = 0;
  bool answerPings = true;
  std::vector<Frame> log;  // data frames with their arrival time, when `keepLog`
  bool keepLog = false;

 private:
  void SendRaw(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  bool Fill(std::chrono::steady_clock::time_point end) {
    if (fd_ < 0 || ended_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    // What was read is dropped from the front only now and then: a fast stream of small frames
    // must not cost a copy of the buffer per frame.
    if (pos_ > 0 && (pos_ == buf_.size() || pos_ > (1u << 20))) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  bool Need(std::size_t n, std::chrono::steady_clock::time_point end) {
    while (buf_.size() - pos_ < n)
      if (!Fill(end)) return false;
    return true;
  }
  unsigned char At(std::size_t i) const { return static_cast<unsigned char>(buf_[pos_ + i]); }
  Frame ReadFrame(std::chrono::steady_clock::time_point end) {
    Frame fr;
    if (!Need(2, end)) return fr;
    auto b0 = At(0), b1 = At(1);
    std::size_t head = 2;
    std::uint64_t len = b1 & 127;
    if (len == 126) {
      if (!Need(4, end)) return fr;
      len = (At(2) << 8) | At(3);
      head = 4;
    } else if (len == 127) {
      if (!Need(10, end)) return fr;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | At(2 + i);
      head = 10;
    }
    if (!Need(head + len, end)) return fr;
    fr.payload = buf_.substr(pos_ + head, len);
    pos_ += head + len;
    fr.opcode = b0 & 15;
    fr.fin = (b0 & 0x80) != 0;
    fr.at = std::chrono::steady_clock::now();
    return fr;
  }

  int fd_ = -1;
  std::string buf_;
  std::size_t pos_ = 0;  // start of what is not read yet
  bool ended_ = false;
};

}  // namespace term_test
