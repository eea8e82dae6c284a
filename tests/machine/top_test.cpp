// Parsing top's summary (samples of several procps versions and locales) and the real thing.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "base/biz/biz_error.hpp"
#include "base/model/result.hpp"
#include "base/utils/assert/assert.hpp"
#include "support/ssh_fixture.hpp"
#include "base/ssh/ssh_error.hpp"
#include "server/machine/status.hpp"

namespace {

using namespace machine_test;

struct Want {
  std::string time, up;
  std::int64_t users;
  float load1, load5, load15;
  std::int64_t tasks[5];
  float cpu[8];
  std::int64_t mem[4];   // total, free, used, buff/cache (KiB)
  std::int64_t swap[3];  // total, free, used (KiB)
  std::int64_t avail;
};

struct Sample {
  const char* name;
  std::string text;
  Want want;
};

const Sample kSamples[] = {
    {"the worked example, procps-ng 3.3",
     "top - 10:20:30 up 10 days,  2:03,  1 user,  load average: 0.00, 0.01, 0.05\n"
     "Tasks:  97 total,   1 running,  96 sleeping,   0 stopped,   0 zombie\n"
     "%Cpu(s):  0.3 us,  0.2 sy,  0.0 ni, 99.5 id,  0.0 wa,  0.0 hi,  0.0 si,  0.0 st\n"
     "KiB Mem :  1014528 total,   110512 free,   200316 used,   703700 buff/cache\n"
     "KiB Swap:        0 total,        0 free,        0 used.   631524 avail Mem \n",
     {"10:20:30", "10 days  2:03", 1, 0, 0.01f, 0.05f, {97, 1, 96, 0, 0}, {0.3f, 0.2f, 0, 99.5f, 0, 0, 0, 0},
      {1014528, 110512, 200316, 703700}, {0, 0, 0}, 631524}},
    {"under an hour, procps-ng 4 in MiB with decimals",
     "top - 02:45:04 up 24 min,  0 user,  load average: 1.95, 2.56, 2.70\n"
     "Tasks: 180 total,   1 running, 179 sleeping,   0 stopped,   0 zombie\n"
     "%Cpu(s):  0.0 us,  0.0 sy,  0.0 ni, 92.9 id,  7.1 wa,  0.0 hi,  0.0 si,  0.0 st \n"
     "MiB Mem :  24102.2 total,  19154.9 free,    907.3 used,   4370.2 buff/cache     \n"
     "MiB Swap:      0.0 total,      0.0 free,      0.0 used.  23194.9 avail Mem \n",
     {"02:45:04", "24 min", 0, 1.95f, 2.56f, 2.70f, {180, 1, 179, 0, 0}, {0, 0, 0, 92.9f, 7.1f, 0, 0, 0},
      {24680653, 19614618, 929075, 4475085}, {0, 0, 0}, 23751578}},
    {"under a day, whole MiB",
     "top - 23:01:59 up  2:03,  3 users,  load average: 0.15, 0.10, 0.09\n"
     "Tasks: 312 total,   2 running, 309 sleeping,   1 stopped,   0 zombie\n"
     "%Cpu(s):  5.9 us,  2.0 sy,  0.0 ni,100.0 id,  0.0 wa,  0.0 hi,  0.1 si,  0.0 st\n"
     "MiB Mem :  15894 total,   8123 free,   4096 used,   3675 buff/cache\n"
     "MiB Swap:   2048 total,   2048 free,      0 used.  11240 avail Mem \n",
     {"23:01:59", "2:03", 3, 0.15f, 0.10f, 0.09f, {312, 2, 309, 1, 0}, {5.9f, 2.0f, 0, 100.0f, 0, 0, 0.1f, 0},
      {16275456, 8317952, 4194304, 3763200}, {2097152, 2097152, 0}, 11509760}},
    {"a day and minutes, GiB",
     "top - 08:00:00 up 1 day, 3 min,  4 users,  load average: 12.00, 8.50, 4.25\n"
     "Tasks: 1024 total,  16 running, 1000 sleeping,   0 stopped,   8 zombie\n"
     "%Cpu(s): 90.0 us,  9.5 sy,  0.0 ni,  0.5 id,  0.0 wa,  0.0 hi,  0.0 si,  0.0 st\n"
     "GiB Mem :    251.5 total,     10.2 free,    200.1 used,     41.2 buff/cache\n"
     "GiB Swap:      8.0 total,      7.5 free,      0.5 used.     50.0 avail Mem \n",
     {"08:00:00", "1 day 3 min", 4, 12.0f, 8.5f, 4.25f, {1024, 16, 1000, 0, 8}, {90.0f, 9.5f, 0, 0.5f, 0, 0, 0, 0},
      {263716864, 10695475, 209820058, 43201331}, {8388608, 7864320, 524288}, 52428800}},
    {"days and minutes, TiB",
     "top - 12:00:00 up 400 days, 59 min,  1 user,  load average: 0.00, 0.00, 0.00\n"
     "Tasks:   5 total,   1 running,   4 sleeping,   0 stopped,   0 zombie\n"
     "%Cpu(s):  0.0 us,  0.0 sy,  0.0 ni,100.0 id,  0.0 wa,  0.0 hi,  0.0 si,  0.0 st\n"
     "TiB Mem :      2.0 total,      1.5 free,      0.4 used,      0.1 buff/cache\n"
     "TiB Swap:      0.0 total,      0.0 free,      0.0 used.      1.6 avail Mem \n",
     {"12:00:00", "400 days 59 min", 1, 0, 0, 0, {5, 1, 4, 0, 0}, {0, 0, 0, 100.0f, 0, 0, 0, 0},
      {2147483648, 1610612736, 429496730, 107374182}, {0, 0, 0}, 1717986918}},
    {"decimal commas (de_DE)",
     "top - 10:20:30 up 3 min,  1 user,  load average: 0,52, 0,58, 0,59\n"
     "Tasks: 201 total,   1 running, 200 sleeping,   0 stopped,   0 zombie\n"
     "%Cpu(s):  1,6 us,  0,8 sy,  0,0 ni, 97,5 id,  0,1 wa,  0,0 hi,  0,0 si,  0,0 st\n"
     "MiB Mem :  15894,4 total,  10240,0 free,   2048,5 used,   3605,9 buff/cache\n"
     "MiB Swap:   2048,0 total,   2048,0 free,      0,0 used.  12010,0 avail Mem \n",
     {"10:20:30", "3 min", 1, 0.52f, 0.58f, 0.59f, {201, 1, 200, 0, 0}, {1.6f, 0.8f, 0, 97.5f, 0.1f, 0, 0, 0},
      {16275866, 10485760, 2097664, 3692442}, {2097152, 2097152, 0}, 12298240}},
    {"procps 3.2 (old k-suffixed form)",
     "top - 14:12:13 up 35 days,  3:27,  2 users,  load average: 0.00, 0.00, 0.00\n"
     "Tasks: 153 total,   1 running, 152 sleeping,   0 stopped,   0 zombie\n"
     "Cpu(s):  0.1%us,  0.1%sy,  0.0%ni, 99.8%id,  0.0%wa,  0.0%hi,  0.0%si,  0.0%st\n"
     "Mem:   1922112k total,  1806224k used,   115888k free,   140412k buffers\n"
     "Swap:  4128764k total,        0k used,  4128764k free,  1126564k cached\n",
     {"14:12:13", "35 days  3:27", 2, 0, 0, 0, {153, 1, 152, 0, 0}, {0.1f, 0.1f, 0, 99.8f, 0, 0, 0, 0},
      {1922112, 115888, 1806224, 140412 + 1126564}, {4128764, 4128764, 0}, 0}},
};

TEST(TopParse, Samples) {
  for (const auto& s : kSamples) {
    SCOPED_TRACE(s.name);
    m::Top t = m::ParseTop(s.text);
    const Want& w = s.want;
    EXPECT_EQ(t.Time, w.time);
    EXPECT_EQ(t.Up, w.up);
    EXPECT_EQ(t.NowUsers, w.users);
    EXPECT_FLOAT_EQ(t.OneMinLoadavg, w.load1);
    EXPECT_FLOAT_EQ(t.FiveMinLoadavg, w.load5);
    EXPECT_FLOAT_EQ(t.FifteenMinLoadavg, w.load15);
    const std::int64_t tasks[] = {t.TotalTask, t.RunningTask, t.SleepingTask, t.StoppedTask, t.ZombieTask};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(tasks[i], w.tasks[i]) << "task " << i;
    const float cpu[] = {t.CpuUs, t.CpuSy, t.CpuNi, t.CpuId, t.CpuWa, t.CpuHi, t.CpuSi, t.CpuSt};
    for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(cpu[i], w.cpu[i]) << "cpu " << i;
    EXPECT_EQ(t.TotalMem, w.mem[0]);
    EXPECT_EQ(t.FreeMem, w.mem[1]);
    EXPECT_EQ(t.UsedMem, w.mem[2]);
    EXPECT_EQ(t.CacheMem, w.mem[3]);
    EXPECT_EQ(t.TotalSwap, w.swap[0]);
    EXPECT_EQ(t.FreeSwap, w.swap[1]);
    EXPECT_EQ(t.UsedSwap, w.swap[2]);
    EXPECT_EQ(t.AvailMem, w.avail);
  }
}

TEST(TopParse, JsonKeysOfTheSnapshot) {
  auto v = base::model::ToJson(m::ParseTop(kSamples[0].text));
  const auto& o = v.as_object();
  EXPECT_EQ(o.at("time").as_string(), "10:20:30");
  EXPECT_EQ(o.at("up").as_string(), "10 days  2:03");
  EXPECT_EQ(o.at("nowUsers").as_int64(), 1);
  EXPECT_EQ(o.at("totalMem").as_int64(), 1014528);
  EXPECT_EQ(o.at("availMem").as_int64(), 631524);
  for (const char* k : {"oneMinLoadavg", "cpuUs", "cpuSt", "totalTask", "cacheMem", "usedSwap"})
    EXPECT_TRUE(o.contains(k)) << k;
  EXPECT_EQ(o.size(), 27u);
  // 32-bit figures are written as top printed them, not with the float's binary noise.
  const std::string text = base::model::JsonText(v);
  EXPECT_NE(text.find("\"fiveMinLoadavg\":0.01,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"cpuUs\":0.3,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"cpuId\":99.5,"), std::string::npos) << text;
}

TEST(TopParse, Failures) {
  const std::string good = kSamples[0].text;
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // A summary line that is missing: a plain failure (a server error).
  for (const std::string& text : {std::string(), std::string("sh: 1: top: not found\n"),
                                  good.substr(0, good.find("KiB Swap")), replaced("load average", "load")}) {
    EXPECT_THROW(m::ParseTop(text), base::utils::PlainTextError) << text;
  }
  // A value that is not a number: the business error of the status route.
  // A memory figure past what any machine has reads as garbage too (it once became negative).
  for (const std::string& text : {replaced(" 97 total", " x total"), replaced("1014528 total", "1.0.1 total"),
                                  replaced("0.01,", "zero,"), replaced("1014528 total", "4979677777777777777777777 total"),
                                  replaced("1014528 total", "1e400 total")}) {
    try {
      m::ParseTop(text);
      ADD_FAILURE() << text;
    } catch (const base::biz::BizError& e) {
      EXPECT_EQ(e.Error(), "解析top出错");
    }
  }
}

TEST(StatusScripts, MonitorOutputIsParsedToItsFigures) {
  struct Case {
    std::string output;
    bool parsed;
    float cpu, mem;
    std::string load;
  };
  const Case cases[] = {
      {"cpuRate:12.5%,memRate:40%,sysLoad:0.01 0.05 0.10\n", true, 12.5f, 40.0f, "0.01 0.05 0.10"},
      {"cpuRate: 3 %,memRate:0.5%,sysLoad:1\n", true, 3.0f, 0.5f, "1"},
      {"cpuRate:high%,memRate:40%,sysLoad:1\n", false, 0, 0, ""},
      {"cpuRate:%,memRate:40%,sysLoad:1\n", false, 0, 0, ""},
      {"something else\n", false, 0, 0, ""},
  };
  for (const Case& c : cases) {
    auto m = m::ParseMonitor(c.output);
    ASSERT_EQ(m.has_value(), c.parsed) << c.output;
    if (!m) continue;
    EXPECT_FLOAT_EQ(m->CpuRate, c.cpu) << c.output;
    EXPECT_FLOAT_EQ(m->MemRate, c.mem) << c.output;
    EXPECT_EQ(m->SysLoad, c.load) << c.output;
    EXPECT_EQ(m->MachineId, 0u);
  }
}

TEST(TopLive, RealTopOfTheTestMachine) {
  QUILLON_REQUIRE_SSH(env);
  TempDir dir;
  std::filesystem::copy_file(env.knownHosts, dir.File("known_hosts"));
  m::Cli cli(MachineOf(1, env), ContextWith(dir.File("known_hosts"), ssh::HostKeyPolicy::Strict));
  m::Top t = m::GetTop(cli);
  EXPECT_FALSE(t.Time.empty());
  EXPECT_FALSE(t.Up.empty());
  EXPECT_GT(t.TotalTask, 0);
  EXPECT_GE(t.TotalTask, t.RunningTask + t.SleepingTask);
  EXPECT_GT(t.TotalMem, 0);
  EXPECT_GT(t.FreeMem + t.UsedMem, 0);
  EXPECT_LE(t.FreeMem, t.TotalMem);
  EXPECT_LE(t.AvailMem, t.TotalMem);
  // The machine's own figure, in KiB, is what the snapshot reports (within top's rounding).
  const std::int64_t memTotal =
      std::stoll(cli.Run("awk '/^MemTotal:/ { print $2 }' /proc/meminfo"));
  EXPECT_NEAR(static_cast<double>(t.TotalMem), static_cast<double>(memTotal), memTotal * 0.001 + 1024);
}

TEST(StatusScripts, MonitorAndSystemInfo) {
  QUILLON_REQUIRE_SSH(env);
  TempDir dir;
  std::filesystem::copy_file(env.knownHosts, dir.File("known_hosts"));
  m::Cli cli(MachineOf(12, env), ContextWith(dir.File("known_hosts"), ssh::HostKeyPolicy::Strict));
  m::ShellScripts scripts(std::string(QUILLON_SOURCE_DIR) + "/machine/shell");
  auto mon = m::GetMonitorInfo(cli, scripts);
  ASSERT_TRUE(mon.has_value());
  EXPECT_EQ(mon->MachineId, 12u);
  EXPECT_GE(mon->CpuRate, 0);
  EXPECT_LE(mon->CpuRate, 100);
  EXPECT_GT(mon->MemRate, 0);
  EXPECT_LE(mon->MemRate, 100);
  EXPECT_FALSE(mon->SysLoad.empty());
  EXPECT_TRUE(mon->CreateTime.has_value());
  const std::string info = m::GetSystemInfo(cli, scripts);
  EXPECT_NE(info.find("内核: Linux"), std::string::npos) << info;
  m::ShellScripts none(dir.path());
  try {
    none.GetShellContent("monitor");
    ADD_FAILURE() << "read a missing script";
  } catch (const base::biz::BizError& e) {
    EXPECT_EQ(e.Error(), "获取shell文件失败");
  }
  EXPECT_THROW(scripts.GetShellContent("../../etc/passwd"), base::biz::BizError);
}

}  // namespace
