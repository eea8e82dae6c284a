// Everything at once over ONE connection: commands with large outputs, SFTP listings and reads,
// and interactive terminals, checked byte for byte.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "support/ssh_fixture.hpp"
#include "base/ssh/session.hpp"
#include "base/ssh/sftp.hpp"
#include "base/ssh/ssh_error.hpp"

namespace {

using namespace machine_test;

std::string Seq(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += std::to_string(i) + "\n";
  return s;
}

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

struct Command {
  std::string text;
  std::string expected;
};

// 20 commands, outputs from a few bytes to about 4 MB, some on standard error, some mixed.
std::vector<Command> Commands() {
  std::vector<Command> out;
  for (int i = 0; i < 20; ++i) {
    switch (i % 4) {
      case 0: {
        int n = 1 + i * 25000;  // up to ~3.3 MB
        out.push_back({"seq 1 " + std::to_string(n), Seq(n)});
        break;
      }
      case 1: {
        std::size_t n = 4000000 - static_cast<std::size_t>(i) * 150000;
        char c = static_cast<char>('A' + i);
        out.push_back({"head -c " + std::to_string(n) + " /dev/zero | tr '\\0' '" + std::string(1, c) + "'",
                       std::string(n, c)});
        break;
      }
      case 2: {
        int n = 1000 * i;
        out.push_back({"seq 1 " + std::to_string(n) + " >&2", Seq(n)});
        break;
      }
      default:
        out.push_back({"echo out-" + std::to_string(i) + "; sleep 0.3; echo err-" + std::to_string(i) + " >&2",
                       "out-" + std::to_string(i) + "\nerr-" + std::to_string(i) + "\n"});
    }
  }
  return out;
}

TEST(Stress, CommandsFilesAndTerminalsTogetherOverOneConnection) {
  QUILLON_REQUIRE_SSH(env);
  quillon_test::LogCapture log;
  TempDir dir;
  std::filesystem::copy_file(env.knownHosts, dir.File("known_hosts"));
  m::Cli cli(MachineOf(1, env), ContextWith(dir.File("known_hosts"), ssh::HostKeyPolicy::Strict));
  auto sftp = cli.GetSftpCli();
  const std::string base = sftp->RealPath(".") + "/stress-" + std::to_string(::getpid());
  cli.Run("rm -rf '" + base + "'");
  sftp->Mkdir(base);
  std::vector<std::string> files;
  for (int j = 0; j < 10; ++j) {
    files.push_back(RandomBytes(100000 + static_cast<std::size_t>(j) * 200000, 100 + j));
    sftp->WriteFile(base + "/file-" + std::to_string(j), files.back());
  }

  const auto commands = Commands();
  constexpr int kRounds = 2;
  std::latch start(20 + 10 + 2);
  std::vector<std::future<std::string>> work;  // "" or what went wrong

  for (std::size_t i = 0; i < commands.size(); ++i) {
    work.push_back(std::async(std::launch::async, [&, i]() -> std::string {
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        std::string out = cli.Run(commands[i].text);
        if (out != commands[i].expected)
          return "command " + std::to_string(i) + ": " + std::to_string(out.size()) + " bytes, expected " +
                 std::to_string(commands[i].expected.size());
      }
      return "";
    }));
  }
  for (int t = 0; t < 10; ++t) {
    work.push_back(std::async(std::launch::async, [&, t]() -> std::string {
      start.arrive_and_wait();
      auto client = cli.GetSftpCli();
      for (int r = 0; r < kRounds; ++r) {
        auto entries = client->ReadDir(base);
        if (entries.size() != files.size()) return "listing has " + std::to_string(entries.size()) + " entries";
        for (const auto& e : entries) {
          const int j = std::stoi(e.name.substr(5));
          if (e.size != files[j].size()) return "size of " + e.name;
        }
        const int j = (t + r * 3) % 10;
        std::string back;
        client->ReadFile(base + "/file-" + std::to_string(j), [&](std::string_view c) { back.append(c); });
        if (back != files[j]) return "content of file-" + std::to_string(j);
      }
      return "";
    }));
  }
  for (int k = 0; k < 2; ++k) {
    work.push_back(std::async(std::launch::async, [&, k]() -> std::string {
      auto term = cli.OpenTerminal({}, {});
      start.arrive_and_wait();
      std::string screen;
      for (int n = 0; n < 40; ++n) {
        const std::string want = "T" + std::to_string(k) + "-" + std::to_string(n) + "-" + std::to_string(n * 7);
        term->Write("echo T" + std::to_string(k) + "-" + std::to_string(n) + "-$((" + std::to_string(n) + "*7))\n");
        // The answer, not the echo of the typed line (which holds "$((").
        const bool answered = Eventually(
            [&] {
              screen += term->TakeOutput();
              return screen.find(want + "\r\n") != std::string::npos;
            },
            std::chrono::seconds(60), std::chrono::milliseconds(2));
        if (!answered) return "terminal " + std::to_string(k) + " lost " + want;
      }
      term->Close();
      return "";
    }));
  }
  for (auto& w : work) EXPECT_EQ(w.get(), "");

  EXPECT_TRUE(cli.Connected());
  // One dial for everything above.
  const std::string text = log.Text();
  std::size_t dials = 0;
  for (auto at = text.find("机器连接："); at != std::string::npos; at = text.find("机器连接：", at + 1)) ++dials;
  EXPECT_EQ(dials, 1u) << text;
  cli.Run("rm -rf '" + base + "'");
}

}  // namespace
