#pragma once
// Status of a machine: the snapshot parsed from the first five lines of one batch run of top, and
// the operations driven by the status scripts deployed in ./machine/shell/.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/model/describe.hpp"

namespace server::machine {

class Cli;

struct Top {
  std::string Time;
  std::string Up;
  std::int64_t NowUsers = 0;
  float OneMinLoadavg = 0;
  float FiveMinLoadavg = 0;
  float FifteenMinLoadavg = 0;
  std::int64_t TotalTask = 0;
  std::int64_t RunningTask = 0;
  std::int64_t SleepingTask = 0;
  std::int64_t StoppedTask = 0;
  std::int64_t ZombieTask = 0;
  float CpuUs = 0;
  float CpuSy = 0;
  float CpuNi = 0;
  float CpuId = 0;
  float CpuWa = 0;
  float CpuHi = 0;
  float CpuSi = 0;
  float CpuSt = 0;
  // Memory in whole KiB, whatever unit top printed.
  std::int64_t TotalMem = 0;
  std::int64_t FreeMem = 0;
  std::int64_t UsedMem = 0;
  std::int64_t CacheMem = 0;
  std::int64_t TotalSwap = 0;
  std::int64_t FreeSwap = 0;
  std::int64_t UsedSwap = 0;
  std::int64_t AvailMem = 0;
};
QUILLON_RECORD(Top, (),
               (Time, Up, NowUsers, OneMinLoadavg, FiveMinLoadavg, FifteenMinLoadavg, TotalTask, RunningTask,
                SleepingTask, StoppedTask, ZombieTask, CpuUs, CpuSy, CpuNi, CpuId, CpuWa, CpuHi, CpuSi, CpuSt,
                TotalMem, FreeMem, UsedMem, CacheMem, TotalSwap, FreeSwap, UsedSwap, AvailMem))

inline constexpr std::string_view kTopCommand = "top -b -n 1 | head -5";

// Parses top's summary: every uptime form ("up 5 min", "up  2:03", "up 10 days,  2:03",
// "up 1 day, 3 min"), any user count, load averages and CPU shares with a decimal point or
// comma, memory lines in KiB, MiB, GiB, TiB, PiB or EiB (and the old "k"-suffixed form),
// converted to whole KiB. A missing summary line raises base::utils::PlainTextError; a value
// that is not a number raises BizError "解析top出错".
Top ParseTop(std::string_view output);

// Runs kTopCommand on the machine and parses it. Raises the command's SshError on failure.
Top GetTop(Cli& cli);

// ---- script-driven operations (no route calls them) -------------------------------------------

struct MachineMonitor {
  std::uint64_t Id = 0;
  std::uint64_t MachineId = 0;
  float CpuRate = 0;
  float MemRate = 0;
  std::string SysLoad;
  std::optional<base::model::DateTime> CreateTime;
};
QUILLON_RECORD(MachineMonitor, (), (Id, MachineId, CpuRate, MemRate, SysLoad, CreateTime))

struct SystemVersion {
  std::string Version;
};
QUILLON_RECORD(SystemVersion, (), (Version))

// The status scripts, read from `dir` on first use and kept.
class ShellScripts {
 public:
  explicit ShellScripts(std::string dir = "./machine/shell/") : dir_(std::move(dir)) {}
  // The text of `name`.sh. Raises BizError "获取shell文件失败" (logged with the reason).
  std::string GetShellContent(const std::string& name);

 private:
  std::string dir_;
  std::mutex mu_;
  std::map<std::string, std::string> cache_;
};

// The output of the "system_info" script, or its SshError.
std::string GetSystemInfo(Cli& cli, ShellScripts& scripts);
// The "monitor" script's figures; nothing when the script fails or prints something else.
std::optional<MachineMonitor> GetMonitorInfo(Cli& cli, ShellScripts& scripts);
// The figures of the script's output "cpuRate:<n>%,memRate:<n>%,sysLoad:<text>" (no machine id,
// no time); nothing, logged, when a figure is no number or the output has another shape.
std::optional<MachineMonitor> ParseMonitor(const std::string& output);
// The release file's text. Raises the command's SshError.
SystemVersion GetSystemVersion(Cli& cli);

}  // namespace server::machine
