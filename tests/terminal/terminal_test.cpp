// The web terminal over a real WebSocket against the test sshd: set-up failures, typed input,
// window sizes, batching, the ways a terminal ends, valid UTF-8 and a browser that stops reading.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <random>
#include <regex>

#include "terminal/term_fixture.hpp"
#include "base/ssh/sftp.hpp"
#include "support/sanitizers.hpp"

namespace {

using namespace term_test;

struct TerminalTag {
  static constexpr const char* kSchemaPrefix = "quillon_t_term";
};

class Terminal : public TermTest<TerminalTag> {
 protected:
  void SetUp() override {
    TermTest<TerminalTag>::SetUp();
    if (IsSkipped()) return;
    token_ = S().SignedIn(7, "op", {"machine:terminal"});
    // Every test starts with no terminal left from another.
    ASSERT_TRUE(Eventually([] { return S().Module().Terminals().Count() == 0; })) << "a terminal outlived its test";
  }

  std::string Path(const std::string& query = "") const {
    return "/api/machines/" + std::to_string(S().MachineId()) + "/terminal?token=" + token_ + query;
  }
  // A terminal whose shell answers.
  std::unique_ptr<WsClient> Open(const std::string& query = "", int recvBuffer = 0) {
    auto ws = std::make_unique<WsClient>(S().Port(), Path(query), recvBuffer);
    EXPECT_EQ(ws->status, 101);
    ws->Cmd("echo READY-$((40+2))\n");
    EXPECT_TRUE(ws->WaitFor("READY-42")) << ws->screen;
    return ws;
  }
  int OpenSessions() { return S().Clients().GetCli(S().MachineId())->GetUsage()->OpenSessions(); }

  std::string token_;
};

TEST_F(Terminal, EverySetupFailureIsOneMessageThenClose) {
  const std::string id = std::to_string(S().MachineId());
  const std::string noCode = S().SignedIn(8, "viewer", {"machine:file:add"});
  const std::uint64_t badLogin = S().AddMachine(S().Ssh().host, S().Ssh().port, "quillon-nobody", "wrong-password");
  struct Case {
    std::string target;
    std::string want;  // the message, or its beginning
  } cases[] = {
      {"/api/machines/" + id + "/terminal", "没有权限"},
      {"/api/machines/" + id + "/terminal?token=" + noCode, "没有权限"},
      {"/api/machines/" + id + "/terminal?token=not-a-token", "没有权限"},
      {"/api/machines/" + id + "/terminal?token=" + token_ + "&cols=abc", "query param not int"},
      {"/api/machines/" + id + "/terminal?token=" + token_ + "&rows=1.5", "query param not int"},
      {"/api/machines/0/terminal?token=" + token_, "machineId错误"},
      {"/api/machines/abc/terminal?token=" + token_, "machineId错误"},
      {"/api/machines/999999/terminal?token=" + token_, "获取客户端错误: 机器不存在"},
      {"/api/machines/" + std::to_string(badLogin) + "/terminal?token=" + token_, "获取客户端错误: SSH 认证失败"},
  };
  for (const auto& c : cases) {
    WsClient ws(S().Port(), c.target);
    ASSERT_EQ(ws.status, 101) << c.target;
    auto f = ws.Next();
    EXPECT_EQ(f.opcode, 1) << c.target;
    EXPECT_EQ(f.payload.rfind(c.want, 0), 0u) << c.target << " got: " << f.payload;
    EXPECT_EQ(ws.WaitClose(), 1000) << c.target;
  }
  // The token may also come in the Authorization header.
  WsClient header(S().Port(), "/api/machines/" + id + "/terminal", 0, "Authorization: " + token_ + "\r\n");
  header.Cmd("echo VIA-HEADER-$((1+1))\n");
  EXPECT_TRUE(header.WaitFor("VIA-HEADER-2")) << header.screen;
  header.CloseFrame(1001);
  EXPECT_EQ(header.WaitClose(), 1001);
  // Not a WebSocket request at all: the upgrade's own HTTP answer.
  auto plain = S().Call("GET", "/api/machines/" + id + "/terminal", token_);
  EXPECT_EQ(plain.status, 400);
}

TEST_F(Terminal, TypedInputIsEchoedAndTheDefaultWindowIs80By40) {
  auto ws = Open();
  ws->Cmd("stty size; echo SIZE-DONE-$((1+2))\n");
  ASSERT_TRUE(ws->WaitFor("SIZE-DONE-3")) << ws->screen;
  EXPECT_NE(ws->screen.find("40 80"), std::string::npos) << ws->screen;
  // Control characters pass unchanged: ^C ends the running command, the shell goes on.
  ws->Cmd("sleep 30\n");
  std::this_thread::sleep_for(300ms);
  ws->Cmd("\x03");
  ws->Cmd("echo AFTER-INTERRUPT-$((2+2))\n");
  EXPECT_TRUE(ws->WaitFor("AFTER-INTERRUPT-4", 5s)) << ws->screen;
  EXPECT_EQ(ws->invalidUtf8, 0);
  ws->CloseFrame(1001);
  ws->WaitClose();
}

TEST_F(Terminal, ResizeTakesEffectAndImpossibleSizesChangeNothing) {
  auto ws = Open("&cols=100&rows=30");
  ws->Cmd("stty size; echo S1-$((1+1))\n");
  ASSERT_TRUE(ws->WaitFor("S1-2")) << ws->screen;
  EXPECT_NE(ws->screen.find("30 100"), std::string::npos) << ws->screen;
  ws->Resize(0, 50);
  ws->Resize(120, -1);
  ws->Resize(100000, 100000);
  ws->Text(R"({"type":"resize","cols":"wide","rows":50})");
  ws->Text(R"({"type":"resize","cols":99999999999999999999,"rows":50})");
  ws->Cmd("sleep 0.2; stty size; echo S2-$((2+1))\n");
  std::size_t from = ws->screen.size();
  ASSERT_TRUE(ws->WaitFor("S2-3", 10s, from)) << ws->screen;
  EXPECT_NE(ws->screen.find("30 100", from), std::string::npos) << ws->screen.substr(from);
  ws->Resize(132, 50);
  ws->Cmd("sleep 0.2; stty size; echo S3-$((3+1))\n");
  from = ws->screen.size();
  ASSERT_TRUE(ws->WaitFor("S3-4", 10s, from)) << ws->screen;
  EXPECT_NE(ws->screen.find("50 132", from), std::string::npos) << ws->screen.substr(from);
  ws->CloseFrame(1001);
  ws->WaitClose();
}

TEST_F(Terminal, UnknownAndMalformedMessagesLeaveItRunning) {
  auto ws = Open();
  const std::size_t log = S().LogSize();
  ws->Text(R"({"type":"bogus","msg":"echo NOPE\n"})");
  ws->Text("not json at all");
  ws->Text("[1,2,3]");
  ws->Text(R"({"type":5,"msg":"echo NOPE\n"})");
  ws->Text(R"({"type":"cmd","msg":17})");
  ws->Send(2, R"({"type":"cmd","msg":"echo BINARY-$((5+5))\n"})");  // binary messages count too
  ws->Text(R"({"TYPE":"cmd","Msg":"echo CASE-$((6+6))\n"})");
  ASSERT_TRUE(ws->WaitFor("BINARY-10")) << ws->screen;
  ASSERT_TRUE(ws->WaitFor("CASE-12")) << ws->screen;
  ws->Cmd("echo STILL-$((3+3))\n");
  EXPECT_TRUE(ws->WaitFor("STILL-6")) << ws->screen;
  EXPECT_EQ(ws->screen.find("NOPE\r\n"), std::string::npos) << ws->screen;
  const std::string logged = S().LogSince(log);
  EXPECT_NE(logged.find("unmarshal websocket message failed："), std::string::npos) << logged;
  ws->CloseFrame(1001);
  ws->WaitClose();
}

TEST_F(Terminal, OutputIsPushedAtMostOncePerTickAndNeverEmpty) {
  auto ws = Open();
  ws->keepLog = true;
  ws->log.clear();
  ws->Cmd("for i in $(seq 1 80); do echo line$i; sleep 0.005; done; echo BATCH-$((9+9))\n");
  ASSERT_TRUE(ws->WaitFor("BATCH-18", 20s)) << ws->screen;
  // Nothing more comes when nothing is printed: no empty messages on later ticks.
  auto quiet = ws->Next(400ms);
  EXPECT_EQ(quiet.opcode, -1) << quiet.payload;
  ASSERT_GE(ws->log.size(), 4u);
  for (std::size_t i = 0; i < ws->log.size(); ++i) {
    EXPECT_FALSE(ws->log[i].payload.empty());
    if (i == 0) continue;
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(ws->log[i].at - ws->log[i - 1].at);
    // 60 ms apart at the server; the client's reading adds a little jitter.
    EXPECT_GE(gap.count(), 45) << "messages " << i - 1 << " and " << i;
  }
  // About 80 lines over at least 400 ms came in a handful of batches, not one per line.
  EXPECT_LT(ws->log.size(), 40u);
  ws->CloseFrame(1001);
  ws->WaitClose();
}

TEST_F(Terminal, ClosingTheTabEndsTheSessionButNotTheConnection) {
  auto cli = S().Clients().GetCli(S().MachineId());
  // The terminals of earlier tests may still be closing (slow builds such as TSan): count from
  // a quiet connection.
  ASSERT_TRUE(Eventually([&] { return S().Module().Terminals().Count() == 0; }));
  int before = OpenSessions();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int now = OpenSessions();
    if (now == before) break;
    before = now;
  }
  const std::size_t log = S().LogSize();
  {
    auto ws = Open();
    EXPECT_EQ(OpenSessions(), before + 1);
    ws->CloseFrame(1001);
    EXPECT_EQ(ws->WaitClose(), 1001);
  }
  EXPECT_TRUE(Eventually([&] { return OpenSessions() == before; }));
  EXPECT_EQ(S().Module().Terminals().Count(), 0u);
  EXPECT_TRUE(cli->Connected());
  {
    auto ws = Open();
    ws->Send(8, "");  // a close frame without a code (1005)
    ws->WaitClose();
  }
  EXPECT_TRUE(Eventually([&] { return OpenSessions() == before; }));
  EXPECT_EQ(S().LogSince(log).find("reading webSocket message failed"), std::string::npos) << S().LogSince(log);
  // Another close code is worth a log line.
  {
    auto ws = Open();
    ws->CloseFrame(4000);
    ws->WaitClose();
  }
  EXPECT_TRUE(Eventually([&] { return OpenSessions() == before; }));
  EXPECT_NE(S().LogSince(log).find("reading webSocket message failed"), std::string::npos);
  EXPECT_TRUE(cli->Connected());
}

TEST_F(Terminal, ACleanExitLeavesTheSocketToTheBrowser) {
  const int before = OpenSessions();
  auto ws = Open();
  ws->Cmd("echo BYE-$((1+4)); exit 0\n");
  ASSERT_TRUE(ws->WaitFor("BYE-5")) << ws->screen;
  // No close from the server: the browser decides.
  EXPECT_EQ(ws->WaitClose(1500ms), -1);
  EXPECT_FALSE(ws->Ended());
  EXPECT_TRUE(Eventually([&] { return OpenSessions() == before; }));
  ws->Cmd("echo ignored\n");  // the shell is gone; logged only
  ws->CloseFrame(1000);
  EXPECT_EQ(ws->WaitClose(), 1000);
}

TEST_F(Terminal, AFailingOrKilledShellEndsTheTerminal) {
  const int before = OpenSessions();
  for (const std::string how : {"echo BYE-$((2+4)); exit 3\n", "echo BYE-$((2+4)); kill -9 $$\n"}) {
    auto ws = Open();
    ws->Cmd(how);
    // Its last output still arrives, then the server closes.
    EXPECT_EQ(ws->WaitClose(), 1000) << how;
    EXPECT_NE(ws->screen.find("BYE-6"), std::string::npos) << ws->screen;
    EXPECT_TRUE(Eventually([&] { return OpenSessions() == before; })) << how;
  }
}

TEST_F(Terminal, EveryTextFrameIsValidUtf8) {
  // A long run of multi-byte characters: batches cut them anywhere.
  std::string text;
  const char* pieces[] = {"汉字", "é", "😀", "ж", "a", "€", "ﾊ", "𝄞"};
  std::mt19937 rng(42);
  while (text.size() < 400000) text += pieces[rng() % 8];
  std::string random(300000, '\0');
  for (auto& ch : random) ch = static_cast<char>(rng());
  const std::string dir = "/tmp/quillon-term-utf8-" + std::to_string(::getpid());
  S().Remote("mkdir -p " + dir);
  auto sftp = S().Clients().GetCli(S().MachineId())->GetSftpCli();
  sftp->WriteFile(dir + "/text", text);
  sftp->WriteFile(dir + "/random", random);

  auto ws = Open();
  std::size_t from = ws->screen.size();
  ws->Cmd("cat " + dir + "/text; echo; echo TEXT-END-$((7+7))\n");
  ASSERT_TRUE(ws->WaitFor("TEXT-END-14", 30s, from)) << ws->screen.size() << " opcode " << ws->last.opcode << " " << ws->last.payload.size() << " ended " << ws->Ended();
  EXPECT_NE(ws->screen.find(text, from), std::string::npos) << "the text arrived changed";
  from = ws->screen.size();
  ws->Cmd("cat " + dir + "/random; stty sane; echo; echo RANDOM-END-$((8+8))\n");
  ASSERT_TRUE(ws->WaitFor("RANDOM-END-16", 30s, from));
  EXPECT_EQ(ws->invalidUtf8, 0) << "of " << ws->messages << " messages";
  EXPECT_GT(ws->messages, 2);
  ws->CloseFrame(1001);
  ws->WaitClose();
  S().Remote("rm -rf " + dir);
}

TEST_F(Terminal, ABrowserThatStopsReadingHoldsTheShellBackAndLosesNothing) {
  const std::size_t limit = S().Module().Terminals().Options().pendingLimit;
  const std::uint64_t rssBefore = Rss();
  auto ws = Open("", 64 * 1024);
  const std::size_t from = ws->screen.size();
  ws->Cmd("seq 1 3000000; echo SEQ-END-$((5+6))\n");
  std::this_thread::sleep_for(3s);  // the browser reads nothing meanwhile
  // The server holds at most the bound for this browser (plus the shell session's own buffer),
  // and the remote side waits: seq is still running.
  EXPECT_LE(S().Module().Terminals().HeldBytes(), limit + 64 * 1024);
  if (quillon_test::kRssIsMeaningful) {
    EXPECT_LT(Rss(), rssBefore + 48ull * 1024 * 1024);
  }
  EXPECT_NE(S().Remote("pgrep -x seq || true"), "") << "the shell was not held back";
  ASSERT_TRUE(ws->WaitFor("SEQ-END-11", 120s, from));
  // Every number once, in order.
  std::string out = ws->screen.substr(from);
  std::size_t at = out.find("\r1\r\n2\r\n");  // after the echoed command line
  ASSERT_NE(at, std::string::npos) << boost::json::serialize(boost::json::value(out.substr(0, 300)));
  at += 1;
  for (int want = 1; want <= 3000000; ++want) {
    std::size_t eol = out.find("\r\n", at);
    ASSERT_NE(eol, std::string::npos) << want;
    ASSERT_EQ(out.compare(at, eol - at, std::to_string(want)), 0) << "expected " << want << " got "
                                                                 << out.substr(at, std::min<std::size_t>(20, eol - at));
    at = eol + 2;
  }
  ws->CloseFrame(1001);
  ws->WaitClose();
}

TEST_F(Terminal, AnOversizedMessageEndsTheTerminal) {
  const int before = OpenSessions();
  auto ws = Open();
  ws->Cmd(std::string(3 << 20, 'x'));
  EXPECT_EQ(ws->WaitClose(), 1009);
  EXPECT_TRUE(Eventually([&] { return OpenSessions() == before && S().Module().Terminals().Count() == 0; }));
}

TEST_F(Terminal, ASessionThatCannotStartAnswersConnectFailure) {
  QUILLON_REQUIRE_PRIVATE_SSHD();
  machine_test::PrivateSshd sshd(S().Ssh(), 1);
  sshd.Start();
  {
    std::ofstream kh(S().Clients().Context().knownHosts->Path(), std::ios::app);
    kh << sshd.KnownHostsLine() << "\n";
  }
  const std::uint64_t id = S().AddMachine("127.0.0.1", sshd.Port(), S().Ssh().user, S().Ssh().password);
  const std::string target = "/api/machines/" + std::to_string(id) + "/terminal?token=" + token_;
  WsClient first(S().Port(), target);
  first.Cmd("echo ONE-$((0+1))\n");
  ASSERT_TRUE(first.WaitFor("ONE-1")) << first.screen;
  // The server allows one session: the second terminal cannot get one.
  WsClient second(S().Port(), target);
  auto f = second.Next(20s);
  EXPECT_EQ(f.payload, "连接失败");
  EXPECT_EQ(second.WaitClose(), 1000);
  first.CloseFrame(1001);
  first.WaitClose();
  S().Clients().Close(id);
}

// A terminal ends as soon as the sign-in that opened it does: its account disabled or deleted,
// its password changed from another session, its token signed out. The browser is told why; what
// does not end its token leaves it running.
TEST_F(Terminal, ASignInThatEndsEndsItsTerminals) {
  auto& reg = S().Permissions();
  std::uint64_t account = 700;
  struct Case {
    const char* what;
    std::function<void(std::uint64_t account, const std::string& token, const std::string& other)> act;
    bool ends;
  } cases[] = {
      {"the account disabled or deleted", [&](std::uint64_t a, auto&, auto&) { reg.Remove(a); }, true},
      {"the password changed from another session", [&](std::uint64_t a, auto&, auto& other) { reg.RevokeOthers(a, other); },
       true},
      {"its token signed out",
       [&](std::uint64_t a, auto& token, auto&) {
         reg.SignOut(a, token, base::ctx::ParseToken(token).ExpiresAt);
       },
       true},
      {"the password changed from this session", [&](std::uint64_t a, auto& token, auto&) { reg.RevokeOthers(a, token); },
       false},
      {"another token of the account signed out",
       [&](std::uint64_t a, auto&, auto& other) { reg.SignOut(a, other, base::ctx::ParseToken(other).ExpiresAt); }, false},
      {"another account disabled", [&](std::uint64_t a, auto&, auto&) { reg.Remove(a + 1000); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++account;
    const std::string token = S().SignedIn(account, "op", {"machine:terminal"});
    // Another session of the account, as another sign-in (a later second) gives it.
    const std::string other = base::ctx::CreateTokenAt(account, "op", std::time(nullptr) + 1);
    WsClient ws(S().Port(), "/api/machines/" + std::to_string(S().MachineId()) + "/terminal?token=" + token);
    ASSERT_EQ(ws.status, 101);
    ws.Cmd("echo UP-$((1+1))\n");
    ASSERT_TRUE(ws.WaitFor("UP-2")) << ws.screen;
    const std::size_t from = ws.screen.size();
    c.act(account, token, other);
    if (c.ends) {
      EXPECT_TRUE(ws.WaitFor("终端已断开: 登录已失效，请重新登录", 3s, from)) << ws.screen.substr(from);
      EXPECT_EQ(ws.WaitClose(3s), 1000);
      EXPECT_TRUE(Eventually([] { return S().Module().Terminals().Count() == 0; }));
    } else {
      std::this_thread::sleep_for(300ms);
      ws.Cmd("echo STILL-$((2+2))\n");
      EXPECT_TRUE(ws.WaitFor("STILL-4", 5s, from)) << ws.screen.substr(from);
      EXPECT_EQ(ws.screen.find("终端已断开", from), std::string::npos);
      ws.CloseFrame(1001);
      ws.WaitClose();
    }
  }
}

struct IdleTag {
  static constexpr const char* kSchemaPrefix = "quillon_t_term_idle";
  static void Tune(TermConsole::Settings& s) { s.idleTimeoutSeconds = 2; }
};
class TerminalIdle : public TermTest<IdleTag> {};

TEST_F(TerminalIdle, ABrowserThatVanishedIsDroppedWithinTheIdleLimit) {
  const std::string token = S().SignedIn(7, "op", {"machine:terminal"});
  WsClient ws(S().Port(), "/api/machines/" + std::to_string(S().MachineId()) + "/terminal?token=" + token);
  ws.Cmd("echo UP-$((1+1))\n");
  ASSERT_TRUE(ws.WaitFor("UP-2")) << ws.screen;
  ASSERT_EQ(S().Module().Terminals().Count(), 1u);
  // Gone without a word: no close frame, no answer to pings, the TCP connection left open.
  ws.answerPings = false;
  const auto t0 = std::chrono::steady_clock::now();
  ws.WaitClose(4s);
  EXPECT_GE(ws.pings, 1);
  EXPECT_TRUE(Eventually([] { return S().Module().Terminals().Count() == 0; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

}  // namespace
