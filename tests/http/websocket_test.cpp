/*
 * Tests the server's WebSocket support end to end: handshake, echo, ordering, close codes, send
 * and receive limits, idle pings, TLS and shutdown. A small client builds and parses frames by
 * hand, so tests can send fragments, chosen close codes or nothing at all. Server callbacks run on
 * other threads and report back through promises, atomics or a mutex-guarded record. Those objects
 * are declared before the server in each test, so they are destroyed after it has stopped and no
 * callback outlives what it refers to.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <mutex>

#include "test_util.hpp"
#include "support/ws_frame.hpp"
#include "support/eventually.hpp"

using base::http::Context;
using base::http::Engine;
using base::http::WebSocket;
using base::http::WebSocketHandlers;
using httptest::RawConn;
using httptest::TestServer;
using namespace std::chrono_literals;

namespace {

// A minimal RFC 6455 client over a raw (or TLS) socket.
class WsClient {
 public:
  struct Frame {
    int opcode = -1;  // -1: the connection ended
    std::string payload;
    bool fin = true;
  };

  // Does not check the answer; tests assert on handshake.status. Only the head is read, because
  // the server's first frame may arrive right behind the 101 and must stay buffered for ReadFrame.
  WsClient(std::uint16_t port, const std::string& path, const std::string& caFile = "", int timeoutMs = 5000)
      : conn_(caFile.empty() ? std::make_unique<RawConn>(port, timeoutMs)
                             : std::make_unique<RawConn>(port, timeoutMs, caFile)) {
    conn_->Send("GET " + path +
                " HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    handshake = conn_->ReadResponse(true);
  }

  // Client frames have to be masked. A failed send is not reported here and shows up later as an
  // ended connection on read.
  void Send(int opcode, std::string_view payload, bool fin = true) {
    conn_->Send(quillon_test::MaskedFrame(opcode, payload, fin));
  }
  void Text(std::string_view s) { Send(1, s); }
  // After the close handshake a browser closes its side of the TCP connection.
  void EndTcp() { ::shutdown(conn_->fd(), SHUT_WR); }
  // The payload is the code in network byte order: 1001 is 0x03E9, sent as bytes 3 and 233.
  void CloseFrame(int code) {
    std::string p;
    p += static_cast<char>(code >> 8);
    p += static_cast<char>(code & 255);
    Send(8, p);
  }

  Frame ReadFrame() {
    Frame fr;
    std::string h = conn_->ReadExactly(2);
    if (h.size() < 2) return fr;
    auto b0 = static_cast<unsigned char>(h[0]), b1 = static_cast<unsigned char>(h[1]);
    // The low 7 bits hold lengths up to 125. The value 126 means a 16-bit length follows and 127 a
    // 64-bit one, both big-endian: 300 arrives as 126, then bytes 1 and 44, and 1 * 256 + 44 =
    // 300.
    std::uint64_t len = b1 & 127;
    if (len == 126) {
      std::string e = conn_->ReadExactly(2);
      len = (static_cast<unsigned char>(e[0]) << 8) | static_cast<unsigned char>(e[1]);
    } else if (len == 127) {
      std::string e = conn_->ReadExactly(8);
      len = 0;
      for (char c : e) len = (len << 8) | static_cast<unsigned char>(c);
    }
    EXPECT_EQ(b1 & 0x80, 0) << "server frames are not masked";
    fr.payload = conn_->ReadExactly(len);
    // A payload cut short counts as an ended connection, so a partial frame is never returned as
    // data.
    if (fr.payload.size() != len) return Frame{};
    fr.opcode = b0 & 15;
    fr.fin = (b0 & 0x80) != 0;
    return fr;
  }

  // The next whole data message (fragments joined) or a close frame; pings are answered.
  Frame ReadMessage() {
    Frame msg;
    while (true) {
      Frame f = ReadFrame();
      // A close or lost connection in the middle of a fragmented message drops the fragments
      // gathered so far.
      if (f.opcode == -1 || f.opcode == 8) return f;
      if (f.opcode == 9) {
        // A pong must carry the ping's payload back.
        Send(10, f.payload);
        continue;
      }
      if (f.opcode == 10) continue;
      // Continuation frames have opcode 0, so the type comes from the first fragment: "frag" with
      // opcode 1, then "mented" with opcode 0, returns "fragmented" with opcode 1.
      if (f.opcode != 0) msg.opcode = f.opcode;
      msg.payload += f.payload;
      if (f.fin) return msg;
    }
  }

  // 1005 is the reserved code for a close frame without a status. Otherwise bytes 3 and 232 give 3
  // * 256 + 232 = 1000.
  static int CloseCodeOf(const Frame& f) {
    if (f.payload.size() < 2) return 1005;
    return (static_cast<unsigned char>(f.payload[0]) << 8) | static_cast<unsigned char>(f.payload[1]);
  }

  httptest::Response handshake;
  RawConn& conn() { return *conn_; }

 private:
  std::unique_ptr<RawConn> conn_;
};

// Serves one connection: a second onClose would set the promise again and throw. Holding the
// socket pointer keeps the object alive after the close, so tests can still query it; mu guards
// that pointer.
struct Recorder {
  std::promise<int> closed;
  std::shared_ptr<WebSocket> socket;
  std::mutex mu;
  std::atomic<bool> upgradeRefused{false};
};

void EchoRoutes(Engine& e, Recorder& rec) {
  e.GET("/ws", [&rec](Context& c) {
    WebSocketHandlers h;
    h.onOpen = [&rec](std::shared_ptr<WebSocket> ws) {
      {
        // The inner block releases the lock before SendText, so nothing is sent while the mutex is
        // held.
        std::lock_guard lock(rec.mu);
        rec.socket = ws;
      }
      ws->SendText("hello");
    };
    h.onMessage = [](std::shared_ptr<WebSocket> ws, std::string m) {
      if (m == "bye") {
        ws->SendText("farewell");
        // Close comes straight after SendText without waiting for delivery;
        // ServerCloseComesAfterQueuedMessages checks that the text still arrives first.
        ws->Close();
        return;
      }
      ws->SendText("echo:" + m);
    };
    h.onClose = [&rec](std::shared_ptr<WebSocket> ws) { rec.closed.set_value(ws->CloseCode()); };
    if (!c.UpgradeWebSocket(std::move(h))) rec.upgradeRefused = true;
  });
}

}  // namespace

TEST(WebSocket, EchoInOrderAndPeerClose) {
  Recorder rec;
  TestServer s([&](Engine& e) { EchoRoutes(e, rec); });
  WsClient ws(s.port, "/ws");
  ASSERT_EQ(ws.handshake.status, 101);
  EXPECT_EQ(ws.handshake.Header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(ws.handshake.Header("server").find("Beast"), std::string::npos);
  EXPECT_EQ(ws.ReadMessage().payload, "hello");
  std::string big(100000, 'x');
  // A distinct last byte reveals a lost or misplaced tail that a run of equal characters could
  // hide.
  big[99999] = 'y';
  ws.Text("a");
  ws.Text("b");
  ws.Text(big);
  ws.Send(2, std::string("\x00\xff", 2));  // binary reaches onMessage too
  ws.Send(1, "frag", false);               // a fragmented message arrives whole
  ws.Send(0, "mented", true);
  // The length 7 is 5 for "echo:" plus 2 binary bytes; without it the string would end at the NUL.
  // This reply has opcode 1 as well, because the handler answers with SendText.
  for (std::string want : {std::string("echo:a"), std::string("echo:b"), "echo:" + big, std::string("echo:\x00\xff", 7),
                           std::string("echo:fragmented")}) {
    auto m = ws.ReadMessage();
    EXPECT_EQ(m.opcode, 1);
    // Compares with == inside EXPECT_TRUE so a mismatch prints the size, not 100 KB of text.
    EXPECT_TRUE(m.payload == want) << m.payload.size();
  }
  // 1001 differs from the usual 1000, so the check below proves the peer's own code reaches
  // onClose.
  ws.CloseFrame(1001);
  auto reply = ws.ReadMessage();
  EXPECT_EQ(reply.opcode, 8);
  ws.EndTcp();
  auto closed = rec.closed.get_future();
  // Waiting with a limit first means a missing onClose fails the test instead of blocking forever
  // in get().
  ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(closed.get(), 1001);
  std::lock_guard lock(rec.mu);
  EXPECT_FALSE(rec.socket->IsOpen());
  EXPECT_FALSE(rec.socket->SendText("late"));
  EXPECT_EQ(rec.socket->CloseError(), "");
}

TEST(WebSocket, ServerCloseComesAfterQueuedMessages) {
  Recorder rec;
  TestServer s([&](Engine& e) { EchoRoutes(e, rec); });
  WsClient ws(s.port, "/ws");
  ASSERT_EQ(ws.handshake.status, 101);
  EXPECT_EQ(ws.ReadMessage().payload, "hello");
  ws.Text("bye");
  EXPECT_EQ(ws.ReadMessage().payload, "farewell");
  auto close = ws.ReadMessage();
  EXPECT_EQ(close.opcode, 8);
  EXPECT_EQ(WsClient::CloseCodeOf(close), 1000);
  ws.CloseFrame(1000);
  ws.EndTcp();
  auto closed = rec.closed.get_future();
  ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(closed.get(), 1000);
  {
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.socket->CloseError(), "");
  }
  EXPECT_TRUE(ws.conn().WaitClosed());
}

TEST(WebSocket, NotAHandshakeIsRefusedWith400) {
  Recorder rec;
  TestServer s([&](Engine& e) { EchoRoutes(e, rec); });
  // An ordinary GET without upgrade headers: the handler runs, but the upgrade returns false.
  auto r = httptest::Get(s.Url("/ws"));
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("websocket"), std::string::npos);
  EXPECT_TRUE(rec.upgradeRefused.load());
  // Wrong version: refused, and the version we speak is named.
  RawConn c(s.port);
  c.Send("GET /ws HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n");
  auto v = c.ReadResponse();
  EXPECT_EQ(v.status, 400);
  EXPECT_EQ(v.Header("sec-websocket-version"), "13");
}

TEST(WebSocket, MessagesOfOneConnectionRunOneAtATimeInOrder) {
  std::atomic<int> inFlight{0};
  std::atomic<bool> overlap{false};
  TestServer s([&](Engine& e) {
    e.GET("/ws", [&](Context& c) {
      auto seen = std::make_shared<std::string>();  // touched by one handler at a time only
      WebSocketHandlers h;
      // The captured shared pointer keeps the string alive after the route handler returns. A
      // previous inFlight value other than 0 means two callbacks overlapped, and the 1 ms sleep
      // widens the window for catching that.
      h.onMessage = [&, seen](std::shared_ptr<WebSocket> ws, std::string m) {
        if (inFlight.fetch_add(1) != 0) overlap = true;
        if (m == "done") {
          ws->SendText(*seen);
        } else {
          std::this_thread::sleep_for(1ms);
          *seen += m + ",";
        }
        inFlight.fetch_sub(1);
      };
      c.UpgradeWebSocket(std::move(h));
    });
  });
  WsClient ws(s.port, "/ws");
  ASSERT_EQ(ws.handshake.status, 101);
  std::string want;
  for (int i = 0; i < 100; ++i) {  // more than the pause threshold of queued messages
    ws.Text(std::to_string(i));
    want += std::to_string(i) + ",";
  }
  ws.Text("done");
  // The reply to "done" is "0,1,...,99,", so a lost, repeated or reordered message changes it.
  EXPECT_EQ(ws.ReadMessage().payload, want);
  EXPECT_FALSE(overlap.load());
}

TEST(WebSocket, SendQueueIsBoundedWhenThePeerStopsReading) {
  std::promise<std::pair<int, bool>> result;
  TestServer s([&](Engine& e) {
    e.GET("/ws", [&](Context& c) {
      WebSocketHandlers h;
      h.onOpen = [&](std::shared_ptr<WebSocket> ws) {
        std::string chunk(64 * 1024, 'z');
        int accepted = 0;
        bool refused = false;
        // Offers up to 4000 chunks of 64 KiB and stops at the first refusal. The 80 MiB bound
        // checked below equals 1280 chunks.
        for (int i = 0; i < 4000 && !refused; ++i) {
          if (ws->SendText(chunk)) {
            ++accepted;
          } else {
            refused = true;
          }
        }
        result.set_value({accepted, refused});
      };
      c.UpgradeWebSocket(std::move(h));
    });
  });
  WsClient ws(s.port, "/ws");  // reads nothing from here on
  ASSERT_EQ(ws.handshake.status, 101);
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto [accepted, refused] = f.get();
  EXPECT_TRUE(refused);
  // 10 MiB of queue plus what the socket buffers took; far below the 250 MiB offered.
  EXPECT_LT(accepted * 64 * 1024, 80 << 20) << accepted;
}

TEST(WebSocket, QuietPeersArePingedAndSilentOnesClosed) {
  Recorder rec;
  base::http::ServerOptions o;
  o.idleTimeoutSeconds = 2;
  TestServer s([&](Engine& e) { EchoRoutes(e, rec); }, o);
  {
    // The client's 6 s read timeout is longer than the 5 s bound below, so its own timeout cannot
    // pass for the server ending the connection.
    WsClient ws(s.port, "/ws", "", 6000);
    ASSERT_EQ(ws.handshake.status, 101);
    // Uses ReadFrame because ReadMessage would answer the ping and keep the connection alive.
    EXPECT_EQ(ws.ReadFrame().payload, "hello");
    auto ping = ws.ReadFrame();  // nothing sent by us: a ping after half the idle time
    EXPECT_EQ(ping.opcode, 9);
    // Answering nothing more: the connection ends.
    auto t0 = std::chrono::steady_clock::now();
    auto end = ws.ReadFrame();
    while (end.opcode != -1 && end.opcode != 8) end = ws.ReadFrame();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
  auto closed = rec.closed.get_future();
  ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
  // 1006 is the reserved code for a connection that ended without a close frame from the peer.
  EXPECT_EQ(closed.get(), 1006);
  std::lock_guard lock(rec.mu);
  EXPECT_NE(rec.socket->CloseError(), "");
}

TEST(WebSocket, WorksOverTls) {
  Recorder rec;
  const auto& cert = httptest::SelfSignedCert();
  base::http::ServerOptions o;
  o.tls = true;
  o.certFile = cert.cert;
  o.keyFile = cert.key;
  TestServer s([&](Engine& e) { EchoRoutes(e, rec); }, o);
  // The certificate is self-signed, so the same file is the server's certificate and the client's
  // CA.
  WsClient ws(s.port, "/ws", cert.cert);
  ASSERT_EQ(ws.handshake.status, 101);
  EXPECT_EQ(ws.ReadMessage().payload, "hello");
  ws.Text("over tls");
  EXPECT_EQ(ws.ReadMessage().payload, "echo:over tls");
  ws.CloseFrame(1000);
  EXPECT_EQ(ws.ReadMessage().opcode, 8);
}

TEST(WebSocket, StopSaysGoingAway) {
  Recorder rec;
  TestServer s([&](Engine& e) { EchoRoutes(e, rec); });
  WsClient ws(s.port, "/ws");
  ASSERT_EQ(ws.handshake.status, 101);
  EXPECT_EQ(ws.ReadMessage().payload, "hello");
  auto t0 = std::chrono::steady_clock::now();
  // Stop blocks until Serve returns, so it needs its own thread while this one answers the close
  // frame. Finishing under 5 s shows it did not sit out the 10 s drain.
  std::thread stopper([&] { s.Stop(10); });
  auto close = ws.ReadMessage();
  EXPECT_EQ(close.opcode, 8);
  EXPECT_EQ(WsClient::CloseCodeOf(close), 1001);
  ws.CloseFrame(1001);
  ws.EndTcp();
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(WebSocket, OversizedMessagesCloseTheConnectionAndSlowHandlersBoundTheInput) {
  std::atomic<std::size_t> received{0};
  std::promise<void> release;
  // A shared future can be waited on repeatedly, so the callback may run the same wait for more
  // than one message.
  std::shared_future<void> released = release.get_future().share();
  TestServer s([&](Engine& e) {
    e.GET("/ws", [&](Context& c) {
      WebSocketHandlers h;
      h.onMessage = [&](std::shared_ptr<WebSocket>, std::string m) {
        if (m == "stall") released.wait();
        received += m.size();
      };
      c.UpgradeWebSocket(std::move(h));
    });
  });
  {
    WsClient ws(s.port, "/ws");
    ASSERT_EQ(ws.handshake.status, 101);
    // 300 KiB is over the message limit, while the 100 KiB messages further down are accepted.
    // Code 1009 means the message is too big.
    ws.Text(std::string(300 * 1024, 'b'));
    auto f = ws.ReadMessage();
    EXPECT_EQ(f.opcode, 8);
    EXPECT_EQ(WsClient::CloseCodeOf(f), 1009);
  }
  // While the handler stalls, the server stops reading after about 1 MiB of waiting messages:
  // the rest stays in socket buffers instead of our memory.
  WsClient ws(s.port, "/ws");
  ASSERT_EQ(ws.handshake.status, 101);
  ws.Text("stall");
  // Sending about 20 MB can block once the server stops reading, so it runs on its own thread and
  // leaves this one free to release the handler.
  std::thread sender([&] {
    for (int i = 0; i < 200; ++i) ws.Text(std::string(100 * 1024, 'q'));
  });
  std::this_thread::sleep_for(500ms);
  // Still 0 because the stalled callback has not counted its own message and the oversized one
  // never reached the handler. A non-fatal check matters here: returning early would destroy a
  // joinable thread and terminate the process.
  EXPECT_EQ(received.load(), 0u);
  // Must come before join: the sender may be blocked until the handler drains the queue.
  release.set_value();
  sender.join();
  // Handlers keep running after the last send, so the total is polled. It is 5 for "stall" plus
  // 200 * 102400, or 20480005 bytes, which shows that pausing lost nothing.
  quillon_test::Eventually([&] { return received.load() >= 5 + 200u * 100 * 1024; }, 5s);
  EXPECT_EQ(received.load(), 5 + 200u * 100 * 1024);
}
