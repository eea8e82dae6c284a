// The console process at its descriptor limit, and stopped by SIGTERM under load.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <iostream>

#include "support/ws_client.hpp"
#include "faults/fault_fixture.hpp"

namespace fault_test {
namespace {

const std::string kPing = "GET /api/nothing HTTP/1.1\r\nHost: t\r\n\r\n";

// At the descriptor limit new connections wait in the backlog (the accept loop pauses instead of
// spinning or dying), connections already open keep being served, and once descriptors are free
// again the waiting ones are served too.
TEST(ProcessLimits, AtTheDescriptorLimitNewConnectionsWaitAndOpenOnesGoOn) {
  std::string why;
  ConsoleDb* db = ConsoleDb::Get(why);
  if (!db) GTEST_SKIP() << why;
  Console c(*db);
  int open = ConnectLoopback(c.Port());
  ASSERT_GE(open, 0);
  ASSERT_TRUE(SendAll(open, kPing));
  ASSERT_EQ(ReadAnswer(open), "HTTP/1.1 404 Not Found");

  rlimit was{};
  ASSERT_EQ(::prlimit(c.Pid(), RLIMIT_NOFILE, nullptr, &was), 0);
  const int inUse = OpenFds(c.Pid());
  rlimit low{static_cast<rlim_t>(inUse + 2), was.rlim_max};
  ASSERT_EQ(::prlimit(c.Pid(), RLIMIT_NOFILE, &low, nullptr), 0);

  constexpr int kNew = 12;
  std::vector<int> waiting;
  for (int i = 0; i < kNew; ++i) {
    int s = ConnectLoopback(c.Port(), 200);
    ASSERT_GE(s, 0) << "the backlog refused connection " << i;
    SendAll(s, kPing);
    waiting.push_back(s);
  }
  // Over a second at the limit: few are served, the open connection is, and the process neither
  // spins nor dies.
  const auto cpuBefore = CpuTime(c.Pid());
  std::this_thread::sleep_for(1s);
  const auto cpuAtLimit = CpuTime(c.Pid()) - cpuBefore;
  std::vector<bool> answered(kNew, false);
  int servedAtLimit = 0;
  for (int i = 0; i < kNew; ++i) {
    pollfd p{waiting[i], POLLIN, 0};
    if (::poll(&p, 1, 0) > 0 && ReadAnswer(waiting[i]) == "HTTP/1.1 404 Not Found") {
      answered[i] = true;
      ++servedAtLimit;
    }
  }
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(SendAll(open, kPing));
    EXPECT_EQ(ReadAnswer(open), "HTTP/1.1 404 Not Found") << "an open connection stopped being served";
  }
  EXPECT_TRUE(c.Process().Running());
  EXPECT_LT(servedAtLimit, kNew) << "the limit was never reached";
  EXPECT_LT(cpuAtLimit, 300ms) << "the accept loop spins at the limit";

  ASSERT_EQ(::prlimit(c.Pid(), RLIMIT_NOFILE, &was, nullptr), 0);
  int servedAfter = 0;
  for (int i = 0; i < kNew; ++i) {
    if (answered[i]) continue;
    timeval tv{5, 0};
    ::setsockopt(waiting[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (ReadAnswer(waiting[i]) == "HTTP/1.1 404 Not Found") ++servedAfter;
  }
  EXPECT_EQ(servedAtLimit + servedAfter, kNew) << "connections that waited were lost";
  for (int s : waiting) ::close(s);
  ::close(open);
  EXPECT_EQ(c.Call("GET", "/api/sys/roles?pageNum=1&pageSize=5").Code(), 200);
  EXPECT_NE(c.Log().find("http: accept failed"), std::string::npos);
  std::cout << "[ figures  ] limit " << low.rlim_cur << " descriptors: " << kNew << " new connections, "
            << servedAtLimit << " served at the limit, " << servedAfter << " once freed, 0 lost; CPU at the limit "
            << cpuAtLimit.count() << " ms/s\n";
}

// SIGTERM while slow requests run and a terminal is open: the requests are answered whole within
// the drain time, the terminal gets a going-away close, and the process exits with status 0.
TEST(ProcessLimits, SigtermUnderLoadFinishesInFlightRequestsAndExitsZero) {
  std::string why;
  ConsoleDb* db = ConsoleDb::Get(why);
  if (!db) GTEST_SKIP() << why;
  Console c(*db);
  // The console's own database serves as a managed one: its requests can be made slow.
  const std::uint64_t dbId = c.AddDb(db->Options());
  const std::string slow = "/api/dbs/" + std::to_string(dbId) + "/exec-sql?sql=" + UrlEncode("select sleep(2) as s");
  ASSERT_EQ(c.Call("GET", "/api/dbs/" + std::to_string(dbId) + "/exec-sql?sql=select%201").Code(), 200);

  std::unique_ptr<term_test::WsClient> ws;
  if (auto env = machine_test::SshEnvFromEnv()) {
    const std::uint64_t machine = c.AddMachine(env->port, env->user, env->password);
    ws = std::make_unique<term_test::WsClient>(c.Port(), "/api/machines/" + std::to_string(machine) +
                                                             "/terminal?token=" + c.Token());
    ws->Cmd("echo READY-$((6*7))\n");
    ASSERT_TRUE(ws->WaitFor("READY-42")) << ws->screen;
  }

  // The managed pool holds 2 connections: two run at once, the others wait their turn, and all of
  // them end within the drain time.
  constexpr int kInFlight = 4;
  std::atomic<int> ok{0}, failed{0};
  std::vector<std::string> problems(kInFlight);
  std::vector<std::thread> clients;
  for (int i = 0; i < kInFlight; ++i) {
    clients.emplace_back([&, i] {
      try {
        Answer a = c.Call("GET", slow);
        if (a.Code() == 200 && boost::json::serialize(a.Data().at("res")) == R"([{"s":"0"}])") {
          ++ok;
        } else {
          ++failed;
          problems[i] = a.body;
        }
      } catch (const std::exception& e) {
        ++failed;
        problems[i] = e.what();
      }
    });
  }
  std::this_thread::sleep_for(500ms);
  const auto signalled = std::chrono::steady_clock::now();
  c.Process().Signal(SIGTERM);
  int closeCode = 0;
  if (ws) {
    closeCode = ws->WaitClose(12s);
    ws->CloseFrame(closeCode);  // as a browser answers a close, and then goes
    ws->Drop();
  }
  for (auto& t : clients) t.join();
  auto status = c.Process().Wait(15s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(status.has_value()) << "still running 15 s after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "\n" << c.Log();
  EXPECT_EQ(ok.load(), kInFlight) << problems[0] << problems[1] << problems[2] << problems[3];
  EXPECT_LT(took, 10s) << "past the drain time";
  if (ws) {
    EXPECT_EQ(closeCode, 1001) << "the terminal was not told";
  }
  std::cout << "[ figures  ] SIGTERM: " << kInFlight << " slow requests in flight, " << ok << " answered whole, "
            << failed << " failed, terminal close code " << closeCode << ", exit after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

}  // namespace
}  // namespace fault_test
