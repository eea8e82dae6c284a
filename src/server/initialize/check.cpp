#include "server/initialize/check.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/logger/logger.hpp"
#include "base/mysql/pool.hpp"
#include "server/initialize/crypto_check.hpp"

namespace server::initialize {

namespace {

// `sql` without -- and /* */ comments; quoted texts are kept whole.
std::string StripComments(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  for (std::size_t i = 0; i < sql.size();) {
    const char ch = sql[i];
    if (ch == '\'' || ch == '"' || ch == '`') {
      // A backslash skips the character after it, except in backquotes, where it is an ordinary
      // character. A doubled quote needs no case of its own: 'it''s' is copied as two adjacent
      // quoted texts.
      std::size_t j = i + 1;
      while (j < sql.size() && sql[j] != ch) j += sql[j] == '\\' && ch != '`' ? 2 : 1;
      // Steps past the closing quote; the clamp covers an unclosed text, and an escape at the very
      // end, which leaves j beyond the size.
      j = std::min(j + 1, sql.size());
      out.append(sql.substr(i, j - i));
      i = j;
    } else if (sql.substr(i, 2) == "--") {
      while (i < sql.size() && sql[i] != '\n') ++i;
    } else if (sql.substr(i, 2) == "/*") {
      const auto end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
      out += ' ';
    } else {
      out += ch;
      ++i;
    }
  }
  return out;
}

// The word must be given in upper case, since only the text's side is converted. The character
// after the match is tested too, so IF does not match IFNULL.
bool StartsWithWordNoCase(std::string_view s, std::string_view word) {
  if (s.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(s[i])) != word[i]) return false;
  return s.size() == word.size() || !std::isalnum(static_cast<unsigned char>(s[word.size()]));
}

std::string_view SkipSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  return s;
}

// A name at the start of `s`, backquoted or bare; empty when there is none.
std::string TakeName(std::string_view& s) {
  // The caller's view is advanced past the name, so parsing can go on from there. A bare name may
  // contain dots: db.users comes back as one name.
  s = SkipSpace(s);
  std::string name;
  if (!s.empty() && s.front() == '`') {
    const auto end = s.find('`', 1);
    if (end == std::string_view::npos) return {};
    name = std::string(s.substr(1, end - 1));
    s.remove_prefix(end + 1);
  } else {
    std::size_t n = 0;
    while (n < s.size() && (std::isalnum(static_cast<unsigned char>(s[n])) || s[n] == '_' || s[n] == '.')) ++n;
    name = std::string(s.substr(0, n));
    s.remove_prefix(n);
  }
  return name;
}

// The items of a parenthesised list (from just after its "(" to the matching ")"), split at
// commas outside nested parentheses and quotes.
std::vector<std::string_view> TopLevelItems(std::string_view body, std::size_t& consumed) {
  // The items are views into body, not copies. For "a INT, b DECIMAL(10,2)) ENGINE" they are "a
  // INT" and " b DECIMAL(10,2)", because the comma inside the nested parentheses is at depth 1.
  std::vector<std::string_view> items;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char ch = body[i];
    if (ch == '\'' || ch == '"' || ch == '`') {
      std::size_t j = i + 1;
      while (j < body.size() && body[j] != ch) j += body[j] == '\\' && ch != '`' ? 2 : 1;
      // Leaves i on the closing quote; the loop's increment then moves past it.
      i = j;
    } else if (ch == '(') {
      ++depth;
    } else if (ch == ')') {
      // The opening parenthesis lies before body, so a ")" at depth 0 is the one that matches it.
      // The count in consumed includes it.
      if (depth == 0) {
        items.push_back(body.substr(start, i - start));
        consumed = i + 1;
        return items;
      }
      --depth;
    } else if (ch == ',' && depth == 0) {
      items.push_back(body.substr(start, i - start));
      start = i + 1;
    }
  }
  consumed = body.size();
  return items;
}

// Words that open a key or constraint item in a column list. They are in upper case as
// StartsWithWordNoCase requires.
const char* const kNotColumns[] = {"PRIMARY", "KEY", "UNIQUE", "INDEX", "CONSTRAINT", "FOREIGN", "FULLTEXT",
                                   "SPATIAL", "CHECK", "PERIOD"};

void Line(std::FILE* out, bool ok, const std::string& text) {
  std::fprintf(out, "%s %s\n", ok ? "ok  " : "FAIL", text.c_str());
}

// A finding that does not fail the check.
void Warn(std::FILE* out, const std::string& text) { std::fprintf(out, "WARN %s\n", text.c_str()); }

// Creating a file in a directory takes both write and search permission on it.
bool DirWritable(const std::filesystem::path& dir) { return ::access(dir.c_str(), W_OK | X_OK) == 0; }

// Settings the server reads at start-up or first use, checked without changing anything (the
// log file is not created: the check may run as another user than the service).
int CheckSettings(const base::config::Config& conf, std::FILE* out) {
  int problems = 0;
  // Printing and counting go together here, so the returned number equals the FAIL lines of this
  // function.
  auto fail = [&](const std::string& text) {
    Line(out, false, text);
    ++problems;
  };
  if (conf.Log && !conf.Log->Level.empty() && !base::logger::ParseLevel(conf.Log->Level))
    fail(fmt::format("日志级别不存在: {}", conf.Log->Level));
  if (conf.Log && conf.Log->File) {
    const std::filesystem::path file = base::config::AbsPath(conf.Log->File->GetFilename());
    std::error_code ec;
    // The error_code overloads return false instead of throwing, so a path that cannot be examined
    // is reported as a missing directory.
    if (!std::filesystem::is_directory(file.parent_path(), ec)) {
      fail(fmt::format("日志目录不存在: {}", file.parent_path().string()));
    } else if (std::filesystem::exists(file, ec) ? ::access(file.c_str(), W_OK) != 0 : !DirWritable(file.parent_path())) {
      fail(fmt::format("日志文件不可写 (以当前用户检查): {}", file.string()));
    } else {
      Line(out, true, fmt::format("日志文件 {}", file.string()));
    }
  }
  // Certificate and key paths are looked at only with TLS enabled; otherwise they may be empty or
  // stale.
  if (conf.Server && conf.Server->Tls && conf.Server->Tls->Enable) {
    for (const auto& [what, path] : {std::pair{"证书", conf.Server->Tls->CertFile}, std::pair{"私钥", conf.Server->Tls->KeyFile}}) {
      if (::access(path.c_str(), R_OK) != 0) {
        fail(fmt::format("TLS {}文件不可读: {}", what, path));
      } else {
        Line(out, true, fmt::format("TLS {}文件 {}", what, path));
      }
    }
  }
  if (conf.Server) {
    // Static paths print a line only on failure, unlike the log, TLS and known-hosts checks.
    for (const auto& s : conf.Server->Static) {
      std::error_code ec;
      if (!std::filesystem::is_directory(s.Root, ec)) fail(fmt::format("静态目录不存在: {} ({})", s.Root, s.RelativePath));
    }
    for (const auto& f : conf.Server->StaticFile) {
      if (::access(f.Filepath.c_str(), R_OK) != 0) fail(fmt::format("静态文件不可读: {} ({})", f.Filepath, f.RelativePath));
    }
  }
  {
    // Only the directory has to exist; the known-hosts file itself may still be absent.
    const std::filesystem::path hosts = base::config::AbsPath(conf.Ssh.KnownHosts);
    std::error_code ec;
    if (!std::filesystem::is_directory(hosts.parent_path(), ec)) {
      fail(fmt::format("known-hosts 所在目录不存在: {}", hosts.parent_path().string()));
    } else {
      Line(out, true, fmt::format("known-hosts {}", hosts.string()));
    }
  }
  return problems;
}

int CheckDatabase(const base::config::Config& conf, std::FILE* out) {
  const auto& m = conf.Mysql;
  if (!m || m->DbName.empty()) {
    Line(out, false, "未找到数据库配置信息");
    return 1;
  }
  std::shared_ptr<base::mysql::Pool> pool;
  std::string version;
  try {
    auto opts = base::mysql::Options::FromConfig(m->Host, m->Username, m->Password, m->DbName, m->Config, m->Session);
    opts.maxOpen = 1;
    opts.maxIdle = 1;
    pool = base::mysql::Pool::Open(std::move(opts));
    version = pool->ServerVersion();
  } catch (const std::exception& e) {
    // The driver's text names host and user at most, never the password.
    Line(out, false, fmt::format("连接mysql失败! [{}] {}", m->Host, e.what()));
    return 1;
  }
  Line(out, true, fmt::format("连接mysql [{}] 数据库 {} ({})", m->Host, m->DbName, version));

  std::map<std::string, std::set<std::string>> found;
  try {
    auto r = pool->Exec(
        "SELECT TABLE_NAME, COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE()");
    for (const auto& row : r.rows)
      if (row.size() >= 2 && row[0] && row[1]) found[*row[0]].insert(*row[1]);
  } catch (const std::exception& e) {
    Line(out, false, fmt::format("读取表结构失败: {}", e.what()));
    return 1;
  }

  int problems = 0;
  const auto tables = TablesOfSchema(kConsoleSchemaSql);
  for (const auto& t : tables) {
    auto it = found.find(t.name);
    if (it == found.end()) {
      Line(out, false, fmt::format("缺少表 {} (见 schema.sql)", t.name));
      ++problems;
      continue;
    }
    std::vector<std::string> missing;
    for (const auto& c : t.columns)
      if (!it->second.count(c)) missing.push_back(c);
    if (missing.empty()) {
      Line(out, true, fmt::format("表 {} ({} 列)", t.name, t.columns.size()));
    } else {
      Line(out, false, fmt::format("表 {} 缺少列: {}", t.name, fmt::join(missing, ", ")));
      ++problems;
    }
  }
  problems += CheckCryptoKeyLine(*pool, conf, out);
  return problems;
}

}  // namespace

std::vector<TableShape> TablesOfSchema(std::string_view sqlText) {
  const std::string clean = StripComments(sqlText);
  std::string_view sql = clean;
  std::vector<TableShape> tables;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    // Keeps CREATE from matching in the middle of a longer word such as RECREATE.
    const bool wordStart = i == 0 || !std::isalnum(static_cast<unsigned char>(sql[i - 1]));
    if (!wordStart || !StartsWithWordNoCase(sql.substr(i), "CREATE")) continue;
    std::string_view rest = SkipSpace(sql.substr(i + 6));
    if (StartsWithWordNoCase(rest, "TEMPORARY")) rest = SkipSpace(rest.substr(9));
    if (!StartsWithWordNoCase(rest, "TABLE")) continue;
    rest = SkipSpace(rest.substr(5));
    if (StartsWithWordNoCase(rest, "IF")) {
      rest = SkipSpace(rest.substr(2));
      if (StartsWithWordNoCase(rest, "NOT")) rest = SkipSpace(rest.substr(3));
      if (StartsWithWordNoCase(rest, "EXISTS")) rest = SkipSpace(rest.substr(6));
    }
    TableShape t;
    t.name = TakeName(rest);
    rest = SkipSpace(rest);
    // Forms without a column list, such as CREATE TABLE a LIKE b, are passed over, and the scan
    // goes on after the C of CREATE.
    if (t.name.empty() || rest.empty() || rest.front() != '(') continue;
    std::size_t consumed = 0;
    for (std::string_view item : TopLevelItems(rest.substr(1), consumed)) {
      item = SkipSpace(item);
      if (item.empty()) continue;
      // A column called `key` in backquotes is kept, because its first character is the backquote
      // and matches none of the words.
      bool isColumn = true;
      for (const char* word : kNotColumns)
        if (StartsWithWordNoCase(item, word)) isColumn = false;
      if (!isColumn) continue;
      std::string column = TakeName(item);
      if (!column.empty()) t.columns.push_back(std::move(column));
    }
    // rest still points into the buffer of sql, so the pointer difference is the index of "(". In
    // "CREATE TABLE t(a INT);" that is 14 and consumed is 6, so i becomes 20, the closing
    // parenthesis, and the loop continues after it.
    i = static_cast<std::size_t>(rest.data() - sql.data()) + consumed;
    tables.push_back(std::move(t));
  }
  return tables;
}

int RunCheck(const base::config::Config& conf, std::FILE* out, bool strict) {
  Line(out, true, fmt::format("配置文件 {}", base::config::GetCmdConfigParam().ConfigFilePath));
  for (const auto& name : conf.FromEnvironment) Line(out, true, fmt::format("取自环境变量: {}", name));
  int problems = 0;
  for (const auto& key : conf.UnknownKeys) {
    if (strict) {
      Line(out, false, "未知的配置项 " + key);
      ++problems;
    } else {
      Warn(out, "未知的配置项 " + key);
    }
  }
  problems += CheckSettings(conf, out);
  problems += CheckDatabase(conf, out);
  if (problems == 0) {
    std::fprintf(out, "检查通过\n");
    return 0;
  }
  std::fprintf(out, "检查未通过: %d 个问题\n", problems);
  return 1;
}

}  // namespace server::initialize
