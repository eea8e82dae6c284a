#include "server/machine/status.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>
#include <cmath>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "base/biz/errors.hpp"
#include "base/global/global.hpp"
#include "base/utils/assert/assert.hpp"
#include "base/utils/strings.hpp"
#include "server/machine/cli.hpp"
#include "base/ssh/ssh_error.hpp"

namespace server::machine {

namespace {

using base::utils::PlainTextError;

[[noreturn]] void BadNumber() { throw base::biz::ClientError("解析top出错"); }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A decimal with a point or a comma (locales print either), e.g. "0.05", "0,05", "99".
double ParseDecimal(std::string_view s) {
  s = Trim(s);
  std::string t(s);
  for (char& c : t)
    if (c == ',') c = '.';
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || p != t.data() + t.size() || t.empty()) BadNumber();
  return v;
}

std::int64_t ParseInteger(std::string_view s) {
  s = Trim(s);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) BadNumber();
  return v;
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto i = s.find(sep);
    if (i == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, i));
    s.remove_prefix(i + sep.size());
  }
}

// "<number><optional k> <label>" pairs of a summary line after its first ':', in order.
struct Figure {
  std::string_view number;
  std::string label;
};

std::vector<Figure> Figures(std::string_view line) {
  std::vector<Figure> out;
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return out;
  std::string_view s = line.substr(colon + 1);
  std::size_t i = 0;
  while (i < s.size()) {
    if (!IsDigit(s[i]) || (i > 0 && (IsLetter(s[i - 1]) || IsDigit(s[i - 1])))) {
      ++i;
      continue;
    }
    // The whole run of digits and separators, so that a malformed value ("1.0.1") fails to
    // parse instead of passing in pieces; a separator at its end belongs to the line.
    std::size_t b = i;
    while (i < s.size() && (IsDigit(s[i]) || s[i] == '.' || s[i] == ',')) ++i;
    while (i > b && (s[i - 1] == '.' || s[i - 1] == ',')) --i;
    std::string_view number = s.substr(b, i - b);
    if (i < s.size() && (s[i] == 'k' || s[i] == 'K') && (i + 1 == s.size() || IsSpace(s[i + 1]))) ++i;  // "1922112k"
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i < s.size() && s[i] == '%') ++i;  // old form "0.1%us"
    std::size_t lb = i;
    while (i < s.size() && (IsLetter(s[i]) || s[i] == '/')) ++i;
    std::string label(s.substr(lb, i - lb));
    if (label == "avail") {  // "avail Mem"
      std::size_t j = i;
      while (j < s.size() && IsSpace(s[j])) ++j;
      if (s.substr(j, 3) == "Mem") i = j + 3;
    }
    if (!label.empty()) out.push_back({number, std::move(label)});
  }
  return out;
}

// KiB per unit of a memory line: "KiB Mem :", "MiB Swap:", ... ; the old "Mem:" form is KiB.
double UnitFactor(std::string_view line) {
  static constexpr std::pair<std::string_view, double> kUnits[] = {
      {"KiB", 1.0},
      {"MiB", 1024.0},
      {"GiB", 1024.0 * 1024},
      {"TiB", 1024.0 * 1024 * 1024},
      {"PiB", 1024.0 * 1024 * 1024 * 1024},
      {"EiB", 1024.0 * 1024 * 1024 * 1024 * 1024},
  };
  for (auto [u, f] : kUnits)
    if (StartsWith(line, u)) return f;
  return 1.0;
}

// A figure no memory has (past 2^62 KiB, so that two of them still add up) is no figure at all:
// llround of it has no defined value and the sum with "cached" would overflow.
std::int64_t ToKiB(std::string_view number, double factor) {
  const double kib = ParseDecimal(number) * factor;
  if (!(kib >= 0 && kib < 0x1p62)) BadNumber();
  return static_cast<std::int64_t>(std::llround(kib));
}

bool IsMemLine(std::string_view l) {
  auto c = l.find(':');
  if (c == std::string_view::npos) return false;
  std::string_view head = Trim(l.substr(0, c));
  return head == "Mem" || (head.size() > 4 && head.substr(head.size() - 4) == " Mem");
}

bool IsSwapLine(std::string_view l) {
  auto c = l.find(':');
  if (c == std::string_view::npos) return false;
  std::string_view head = Trim(l.substr(0, c));
  return head == "Swap" || (head.size() > 5 && head.substr(head.size() - 5) == " Swap");
}

// "1 user", " 12 users" -> the count.
std::optional<std::int64_t> UsersPiece(std::string_view piece) {
  piece = Trim(piece);
  auto sp = piece.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  std::string_view word = Trim(piece.substr(sp + 1));
  if (word != "user" && word != "users") return std::nullopt;
  std::string_view n = piece.substr(0, sp);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
  if (ec != std::errc() || p != n.data() + n.size()) return std::nullopt;
  return v;
}

void ParseFirstLine(std::string_view line, Top& top) {
  std::string_view rest = line.substr(std::string_view("top - ").size());
  auto la = rest.find("load average");
  if (la == std::string_view::npos) throw PlainTextError("top 输出缺少 load average: " + std::string(line));
  std::string_view upAndUsers = rest.substr(0, la);
  std::string_view loads = rest.substr(la);
  loads.remove_prefix(loads.find(':') == std::string_view::npos ? loads.size() : loads.find(':') + 1);
  upAndUsers = Trim(upAndUsers);
  if (!upAndUsers.empty() && upAndUsers.back() == ',') upAndUsers.remove_suffix(1);
  upAndUsers = Trim(upAndUsers);

  auto up = upAndUsers.find("up");
  if (up == std::string_view::npos) throw PlainTextError("top 输出缺少运行时间: " + std::string(line));
  top.Time = std::string(Trim(upAndUsers.substr(0, up)));
  auto pieces = Split(upAndUsers.substr(up + 2), ",");
  if (auto users = UsersPiece(pieces.back())) {
    top.NowUsers = *users;
    pieces.pop_back();
  }
  // The uptime's first piece trimmed, then the others as printed (without their commas):
  // "10 days,  2:03" -> "10 days  2:03".
  std::string uptime(Trim(pieces.front()));
  for (std::size_t i = 1; i < pieces.size(); ++i) uptime += pieces[i];
  top.Up = std::move(uptime);

  loads = Trim(loads);
  auto parts = Split(loads, ", ");
  if (parts.size() != 3) parts = Split(loads, ",");
  if (parts.size() != 3) throw PlainTextError("top 输出的 load average 无法识别: " + std::string(line));
  top.OneMinLoadavg = static_cast<float>(ParseDecimal(parts[0]));
  top.FiveMinLoadavg = static_cast<float>(ParseDecimal(parts[1]));
  top.FifteenMinLoadavg = static_cast<float>(ParseDecimal(parts[2]));
}

// The figures of a summary line by label; every label in `required` must be there.
class LineFigures {
 public:
  LineFigures(std::string_view line, std::initializer_list<std::string_view> required) {
    for (auto& f : Figures(line)) byLabel_.emplace(f.label, f.number);
    for (auto r : required)
      if (!byLabel_.count(std::string(r))) BadNumber();
  }
  std::optional<std::string_view> Get(const std::string& label) const {
    auto it = byLabel_.find(label);
    if (it == byLabel_.end()) return std::nullopt;
    return it->second;
  }
  std::int64_t Int(const std::string& label) const {
    auto v = Get(label);
    return v ? ParseInteger(*v) : 0;
  }
  float Float(const std::string& label) const {
    auto v = Get(label);
    return v ? static_cast<float>(ParseDecimal(*v)) : 0.0f;
  }
  std::int64_t KiB(const std::string& label, double factor) const {
    auto v = Get(label);
    return v ? ToKiB(*v, factor) : 0;
  }

 private:
  std::map<std::string, std::string_view> byLabel_;
};

}  // namespace

Top ParseTop(std::string_view output) {
  Top top;
  bool first = false, tasks = false, cpu = false, mem = false, swap = false;
  for (auto line : Split(output, "\n")) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!first && StartsWith(line, "top - ")) {
      ParseFirstLine(line, top);
      first = true;
    } else if (!tasks && (StartsWith(line, "Tasks:") || StartsWith(line, "Threads:"))) {
      LineFigures f(line, {"total", "running", "sleeping", "stopped", "zombie"});
      top.TotalTask = f.Int("total");
      top.RunningTask = f.Int("running");
      top.SleepingTask = f.Int("sleeping");
      top.StoppedTask = f.Int("stopped");
      top.ZombieTask = f.Int("zombie");
      tasks = true;
    } else if (!cpu && (StartsWith(line, "%Cpu") || StartsWith(line, "Cpu"))) {
      LineFigures f(line, {"us", "sy", "ni", "id", "wa", "hi", "si"});  // "st" came later
      top.CpuUs = f.Float("us");
      top.CpuSy = f.Float("sy");
      top.CpuNi = f.Float("ni");
      top.CpuId = f.Float("id");
      top.CpuWa = f.Float("wa");
      top.CpuHi = f.Float("hi");
      top.CpuSi = f.Float("si");
      top.CpuSt = f.Float("st");
      cpu = true;
    } else if (!mem && IsMemLine(line)) {
      const double factor = UnitFactor(line);
      LineFigures f(line, {"total", "free", "used"});
      top.TotalMem = f.KiB("total", factor);
      top.FreeMem = f.KiB("free", factor);
      top.UsedMem = f.KiB("used", factor);
      // The old form has "buffers" here and the page cache as "cached" on the swap line.
      top.CacheMem = f.Get("buff/cache") ? f.KiB("buff/cache", factor) : f.KiB("buffers", factor);
      if (!f.Get("buff/cache") && !f.Get("buffers")) BadNumber();
      mem = true;
    } else if (!swap && IsSwapLine(line)) {
      const double factor = UnitFactor(line);
      LineFigures f(line, {"total", "free", "used"});
      top.TotalSwap = f.KiB("total", factor);
      top.FreeSwap = f.KiB("free", factor);
      top.UsedSwap = f.KiB("used", factor);
      top.AvailMem = f.KiB("avail", factor);
      top.CacheMem += f.KiB("cached", factor);
      swap = true;
    }
  }
  if (!first || !tasks || !cpu || !mem || !swap) {
    std::string missing;
    if (!first) missing += " top";
    if (!tasks) missing += " Tasks";
    if (!cpu) missing += " %Cpu";
    if (!mem) missing += " Mem";
    if (!swap) missing += " Swap";
    throw PlainTextError("top 输出缺少以下摘要行:" + missing);
  }
  return top;
}

Top GetTop(Cli& cli) { return ParseTop(cli.Run(std::string(kTopCommand), std::chrono::seconds(30))); }

// ---- scripts ----------------------------------------------------------------------------------

std::string ShellScripts::GetShellContent(const std::string& name) {
  bool valid = !name.empty();
  for (char c : name)
    if (!(IsLetter(c) || IsDigit(c) || c == '_' || c == '-')) valid = false;
  if (!valid) {
    base::global::Log().Error(fmt::format("获取shell文件失败: 无效的脚本名 {}", name));
    throw base::biz::Unavailable("获取shell文件失败");
  }
  std::lock_guard lk(mu_);
  if (auto it = cache_.find(name); it != cache_.end() && !it->second.empty()) return it->second;
  std::string path = dir_;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name + ".sh";
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    base::global::Log().Error(fmt::format("获取shell文件失败: open {}: {}", path, std::strerror(errno)));
    throw base::biz::Unavailable("获取shell文件失败");
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    base::global::Log().Error(fmt::format("获取shell文件失败: read {}", path));
    throw base::biz::Unavailable("获取shell文件失败");
  }
  return cache_[name] = std::move(text);
}

std::string GetSystemInfo(Cli& cli, ShellScripts& scripts) { return cli.Run(scripts.GetShellContent("system_info")); }

std::optional<MachineMonitor> ParseMonitor(const std::string& output) {
  base::utils::AnyMap values;
  MachineMonitor m;
  try {
    base::utils::ReverStrTemplate("cpuRate:{cpuRate}%,memRate:{memRate}%,sysLoad:{sysLoad}\n", output, values);
    // A figure the output leaves out stays 0; one that is there must be a number.
    const auto text = [&](const char* key) -> const std::string* {
      auto it = values.find(key);
      return it == values.end() ? nullptr : std::any_cast<std::string>(&it->second);
    };
    const auto rate = [&](const char* key, float& into) {
      const std::string* t = text(key);
      if (!t) return;
      char* end = nullptr;
      into = std::strtof(t->c_str(), &end);
      if (t->empty() || *end != '\0') throw std::invalid_argument(fmt::format("{} 不是数值: {}", key, *t));
    };
    rate("cpuRate", m.CpuRate);
    rate("memRate", m.MemRate);
    if (const std::string* load = text("sysLoad")) m.SysLoad = *load;
  } catch (const std::exception& e) {
    base::global::Log().Error(fmt::format("解析machine monitor: {}", e.what()));
    return std::nullopt;
  }
  return m;
}

std::optional<MachineMonitor> GetMonitorInfo(Cli& cli, ShellScripts& scripts) {
  std::string out;
  try {
    out = cli.Run(scripts.GetShellContent("monitor"));
  } catch (const ssh::SshError&) {
    return std::nullopt;
  }
  std::optional<MachineMonitor> m = ParseMonitor(out);
  if (!m) return std::nullopt;
  m->MachineId = cli.MachineId();
  m->CreateTime = base::model::DateTime::Now();
  return m;
}

SystemVersion GetSystemVersion(Cli& cli) { return SystemVersion{cli.Run("cat /etc/redhat-release")}; }

}  // namespace server::machine
