#include "base/mysql/pool.hpp"

#include <errmsg.h>
#include <mysql.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

namespace base::mysql {

// ------------------------------------------------------------------------------- library init

void EnsureThreadInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (mysql_library_init(0, nullptr, nullptr) != 0) throw Error(0, "mysql: could not initialise the client library");
  });
  struct ThreadGuard {
    ThreadGuard() { mysql_thread_init(); }
    ~ThreadGuard() { mysql_thread_end(); }
  };
  thread_local ThreadGuard guard;
  (void)guard;
}

bool Error::ConnectionLost() const {
  switch (code_) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case CR_CONN_HOST_ERROR:
    case CR_CONNECTION_ERROR:
    case 1053:  // ER_SERVER_SHUTDOWN: the server is going down under this connection
    case 1927:  // ER_CONNECTION_KILLED
      return true;
    default:
      return false;
  }
}

std::string QuoteIdent(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

namespace {

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool SameWord(std::string_view a, std::string_view upper) {
  return a.size() == upper.size() && std::equal(a.begin(), a.end(), upper.begin(), [](char x, char y) {
           return (x >= 'a' && x <= 'z' ? static_cast<char>(x - 'a' + 'A') : x) == y;
         });
}

// The unquoted words of a statement in order, outside strings, quoted names and comments. False
// when the text holds an executable comment ("/*!...*/", "/*M!...*/"), which the server runs.
bool Words(std::string_view sql, std::vector<std::string_view>& words, bool& leadingParen) {
  leadingParen = false;
  for (std::size_t i = 0; i < sql.size();) {
    char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      for (++i; i < sql.size(); ++i) {
        if (sql[i] == '\\' && c != '`') {
          ++i;
        } else if (sql[i] == c) {
          if (i + 1 < sql.size() && sql[i + 1] == c) ++i;  // doubled quote
          else break;
        }
      }
      ++i;
    } else if (c == '#' || (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-' &&
                            (i + 2 == sql.size() || static_cast<unsigned char>(sql[i + 2]) <= ' '))) {
      while (i < sql.size() && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      std::string_view open = sql.substr(i + 2, 2);
      if (open.substr(0, 1) == "!" || open == "M!") return false;
      auto end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else if (IsWordChar(c)) {
      std::size_t j = i;
      while (j < sql.size() && IsWordChar(sql[j])) ++j;
      words.push_back(sql.substr(i, j - i));
      i = j;
    } else {
      if (c == '(' && words.empty()) leadingParen = true;
      ++i;
    }
  }
  return true;
}

}  // namespace

bool IsReadOnlyStatement(std::string_view sql) {
  std::vector<std::string_view> words;
  bool paren = false;
  if (!Words(sql, words, paren) || words.empty()) return false;
  const std::string_view first = words.front();
  bool select = SameWord(first, "SELECT");
  bool show = !paren && SameWord(first, "SHOW");
  bool explain = !paren && (SameWord(first, "EXPLAIN") || SameWord(first, "DESCRIBE") || SameWord(first, "DESC"));
  if (!select && !show && !explain) return false;
  if (show) return true;
  for (auto w : words) {
    // INTO writes a file or variables; ANALYZE runs the statement it explains; the functions
    // change sequences or take locks.
    for (std::string_view bad : {"INTO", "ANALYZE", "NEXTVAL", "SETVAL", "NEXT", "GET_LOCK", "RELEASE_LOCK",
                                 "RELEASE_ALL_LOCKS"})
      if (SameWord(w, bad)) return false;
  }
  return true;
}

// ------------------------------------------------------------------------------------ options

std::chrono::milliseconds ParseDuration(std::string_view text) {
  auto bad = [&] { return Error(0, "mysql: invalid duration \"" + std::string(text) + "\""); };
  if (text.empty()) throw bad();
  std::string_view s = text;
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '-') throw bad();
  double total = 0;  // nanoseconds
  bool any = false;
  while (!s.empty()) {
    std::size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    if (i == 0) throw bad();
    double num = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + i, num);
    if (ec != std::errc() || p != s.data() + i) throw bad();
    s.remove_prefix(i);
    std::size_t u = 0;
    while (u < s.size() && !((s[u] >= '0' && s[u] <= '9') || s[u] == '.')) ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    double scale;
    if (unit.empty()) {
      if (any || !s.empty()) throw bad();
      scale = 1e9;  // a bare number counts as seconds
    } else if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") scale = 1e3;
    else if (unit == "ms") scale = 1e6;
    else if (unit == "s") scale = 1e9;
    else if (unit == "m") scale = 60e9;
    else if (unit == "h") scale = 3600e9;
    else throw bad();
    total += num * scale;
    any = true;
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(total / 1e6 + 0.999999));
}

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) throw Error(0, "mysql: invalid escape in config \"" + std::string(s) + "\"");
      int h = HexVal(s[i + 1]), l = HexVal(s[i + 2]);
      if (h < 0 || l < 0) throw Error(0, "mysql: invalid escape in config \"" + std::string(s) + "\"");
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void ApplyHost(Options& o, std::string_view host) {
  auto badPort = [&] { return Error(0, "mysql: invalid port in address \"" + std::string(host) + "\""); };
  auto setPort = [&](std::string_view p) {
    unsigned v = 0;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (p.empty() || ec != std::errc() || ptr != p.data() + p.size() || v == 0 || v > 65535) throw badPort();
    o.port = v;
  };
  if (host.empty()) {
    o.host = "127.0.0.1";
    o.port = 3306;
    return;
  }
  if (host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) throw Error(0, "mysql: invalid address \"" + std::string(host) + "\"");
    o.host = std::string(host.substr(1, close - 1));
    std::string_view rest = host.substr(close + 1);
    if (rest.empty()) o.port = 3306;
    else if (rest.front() == ':') setPort(rest.substr(1));
    else throw Error(0, "mysql: invalid address \"" + std::string(host) + "\"");
    return;
  }
  auto colon = host.find(':');
  if (colon == std::string_view::npos || host.find(':', colon + 1) != std::string_view::npos) {
    o.host = std::string(host);  // a bare name, or an IPv6 address without brackets
    o.port = 3306;
    return;
  }
  o.host = std::string(host.substr(0, colon));
  if (o.host.empty()) o.host = "127.0.0.1";
  setPort(host.substr(colon + 1));
}

}  // namespace

void Options::ApplyQuery(std::string_view query) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    std::string key = QueryUnescape(item.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : QueryUnescape(item.substr(eq + 1));
    if (key == "charset") {
      std::string first = value.substr(0, value.find(','));
      bool ok = !first.empty() && std::all_of(first.begin(), first.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      });
      if (!ok) throw Error(0, "mysql: invalid charset \"" + value + "\"");
      charset = first;
    } else if (key == "loc") {
      try {
        zone = Zone::ByName(value);
      } catch (const std::exception& e) {
        throw Error(0, std::string("mysql: invalid loc: ") + e.what());
      }
    } else if (key == "timeout") {
      connectTimeout = ParseDuration(value);
    } else if (key == "readTimeout") {
      readTimeout = ParseDuration(value);
    } else if (key == "writeTimeout") {
      writeTimeout = ParseDuration(value);
    }
    // Every other option of such configuration texts (parseTime, collation, ...) is ignored.
  }
}

Options Options::FromConfig(std::string_view host, std::string_view user, std::string_view password,
                            std::string_view database, std::string_view config) {
  Options o;
  ApplyHost(o, host);
  o.user = std::string(user);
  o.password = std::string(password);
  o.database = std::string(database);
  o.ApplyQuery(config);
  return o;
}

Options Options::FromDsn(std::string_view dsn) {
  Options o;
  auto slash = dsn.rfind('/');
  if (slash == std::string_view::npos) throw Error(0, "mysql: invalid DSN: missing the slash before the database name");
  std::string_view head = dsn.substr(0, slash), tail = dsn.substr(slash + 1);
  // The address part cannot hold '@' but a password can: split at the last one.
  auto at = head.rfind('@');
  std::string_view cred = at == std::string_view::npos ? std::string_view() : head.substr(0, at);
  std::string_view addr = at == std::string_view::npos ? head : head.substr(at + 1);
  if (at != std::string_view::npos) {
    auto colon = cred.find(':');
    o.user = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) o.password = std::string(cred.substr(colon + 1));
  }
  if (!addr.empty()) {
    auto open = addr.find('(');
    std::string_view net = addr.substr(0, open), where;
    if (open != std::string_view::npos) {
      if (addr.back() != ')') throw Error(0, "mysql: invalid DSN: unterminated address");
      where = addr.substr(open + 1, addr.size() - open - 2);
    }
    if (net == "tcp" || net == "tcp4" || net == "tcp6") {
      ApplyHost(o, where);
    } else if (net == "unix") {
      o.unixSocket = std::string(where.empty() ? "/tmp/mysql.sock" : where);
      o.host = "localhost";
    } else {
      throw Error(0, "mysql: invalid DSN: unknown network \"" + std::string(net) + "\"");
    }
  }
  auto q = tail.find('?');
  o.database = QueryUnescape(tail.substr(0, q));
  if (q != std::string_view::npos) o.ApplyQuery(tail.substr(q + 1));
  return o;
}

// ------------------------------------------------------------------------------------- result

std::vector<std::string> Result::ColumnNames() const {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const auto& c : columns) names.push_back(c.name);
  return names;
}

int Result::ColumnIndex(std::string_view name) const {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i].name == name) return static_cast<int>(i);
  return -1;
}

// --------------------------------------------------------------------------------- connection

namespace {

using Clock = std::chrono::steady_clock;

// Places of '?' outside quotes, backticks and comments.
std::vector<std::size_t> Placeholders(std::string_view sql) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      for (++i; i < sql.size(); ++i) {
        if (sql[i] == '\\' && c != '`') {
          ++i;
        } else if (sql[i] == c) {
          if (i + 1 < sql.size() && sql[i + 1] == c) ++i;  // doubled quote
          else break;
        }
      }
    } else if (c == '#' || (c == '-' && i + 2 < sql.size() && sql[i + 1] == '-' &&
                            (sql[i + 2] == ' ' || sql[i + 2] == '\t' || sql[i + 2] == '\n'))) {
      while (i < sql.size() && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      auto end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (c == '?') {
      out.push_back(i);
    }
  }
  return out;
}

// Expands list arguments into one placeholder per element.
void ExpandLists(std::string_view sql, std::span<const Arg> args, std::string& outSql, std::vector<const Arg*>& flat) {
  bool anyList = std::any_of(args.begin(), args.end(),
                             [](const Arg& a) { return std::holds_alternative<Arg::List>(a.value()); });
  flat.clear();
  if (!anyList) {
    outSql.assign(sql);
    for (const Arg& a : args) flat.push_back(&a);
    return;
  }
  auto marks = Placeholders(sql);
  if (marks.size() != args.size())
    throw Error(0, "sql: expected " + std::to_string(marks.size()) + " arguments, got " + std::to_string(args.size()));
  outSql.clear();
  std::size_t from = 0;
  static const Arg kNull;
  for (std::size_t k = 0; k < marks.size(); ++k) {
    outSql.append(sql.substr(from, marks[k] - from));
    from = marks[k] + 1;
    if (const auto* list = std::get_if<Arg::List>(&args[k].value())) {
      if (list->empty()) {
        outSql += "NULL";
        continue;
      }
      for (std::size_t j = 0; j < list->size(); ++j) {
        if (std::holds_alternative<Arg::List>((*list)[j].value())) throw Error(0, "sql: nested list argument");
        outSql += j ? ",?" : "?";
        flat.push_back(&(*list)[j]);
      }
    } else {
      outSql += '?';
      flat.push_back(&args[k]);
    }
  }
  outSql.append(sql.substr(from));
}

Column ColumnOf(const MYSQL_FIELD& f) {
  return {std::string(f.name, f.name_length), std::string(f.table, f.table_length), static_cast<int>(f.type), f.flags};
}

}  // namespace

class Connection {
 public:
  explicit Connection(const Options& o) : opts_(o) {
    EnsureThreadInit();
    m_ = mysql_init(nullptr);
    if (!m_) throw Error(CR_OUT_OF_MEMORY, "mysql: out of memory");
    unsigned int off = 0;
    mysql_options(m_, MYSQL_OPT_LOCAL_INFILE, &off);
    mysql_options(m_, MYSQL_SET_CHARSET_NAME, o.charset.c_str());
    my_bool truncation = 1;
    mysql_options(m_, MYSQL_REPORT_DATA_TRUNCATION, &truncation);
    if (o.unixSocket.empty()) {
      unsigned int proto = MYSQL_PROTOCOL_TCP;  // "localhost" means TCP here, as the setting reads
      mysql_options(m_, MYSQL_OPT_PROTOCOL, &proto);
    }
    auto secs = [](std::chrono::milliseconds ms) {
      return static_cast<unsigned int>((ms.count() + 999) / 1000);
    };
    if (o.connectTimeout.count() > 0) {
      unsigned int s = secs(o.connectTimeout);
      mysql_options(m_, MYSQL_OPT_CONNECT_TIMEOUT, &s);
    }
    if (o.readTimeout.count() > 0) {
      unsigned int s = secs(o.readTimeout);
      mysql_options(m_, MYSQL_OPT_READ_TIMEOUT, &s);
    }
    if (o.writeTimeout.count() > 0) {
      unsigned int s = secs(o.writeTimeout);
      mysql_options(m_, MYSQL_OPT_WRITE_TIMEOUT, &s);
    }
    unsigned long flags = CLIENT_MULTI_RESULTS;  // CALL answers with several results; never multi statements
    if (!mysql_real_connect(m_, o.host.c_str(), o.user.c_str(), o.password.c_str(),
                            o.database.empty() ? nullptr : o.database.c_str(), o.port,
                            o.unixSocket.empty() ? nullptr : o.unixSocket.c_str(), flags)) {
      Error e(mysql_errno(m_), mysql_error(m_), mysql_sqlstate(m_));
      mysql_close(m_);
      m_ = nullptr;
      throw e;
    }
    // LOAD DATA LOCAL must stay off even if a server asks for it.
    mysql_options(m_, MYSQL_OPT_LOCAL_INFILE, &off);
    created_ = Clock::now();
  }
  ~Connection() {
    if (m_) mysql_close(m_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool broken = false;
  Clock::time_point created_;
  Clock::time_point returned_;  // when it last went back to the idle list

  std::uint64_t ThreadId() const { return mysql_thread_id(m_); }
  std::string ServerInfo() const { return mysql_get_server_info(m_); }

  // The server closed an idle connection (restart, KILL, wait_timeout) when its socket reads EOF
  // or holds an unsolicited packet: either way it must not be used.
  bool LooksAlive() const {
    my_socket fd = mysql_get_socket(m_);
    if (fd < 0) return false;
    pollfd p{static_cast<int>(fd), POLLIN, 0};
    int r = ::poll(&p, 1, 0);
    if (r < 0) return false;
    return r == 0;
  }

  void Ping() {
    sent_ = false;
    if (mysql_ping(m_) != 0) Fail();
  }

  // Whether the last Exec got as far as handing its statement to the server, which may then have
  // run it even though no answer came back.
  bool Sent() const { return sent_; }
  // The last Exec was sent and failed only after waiting out the read time-out: the server is slow
  // or hung, not the connection stale.
  bool WaitedOutReadTimeout() const {
    if (!sent_ || opts_.readTimeout.count() <= 0) return false;
    auto limit = std::chrono::seconds((opts_.readTimeout.count() + 999) / 1000);
    return Clock::now() - sentAt_ >= limit - std::chrono::milliseconds(100);
  }

  bool Reset() { return mysql_reset_connection(m_) == 0; }

  Result Exec(std::string_view sql, std::span<const Arg> args) {
    sent_ = false;
    if (args.empty()) return ExecText(sql);
    std::string expanded;
    std::vector<const Arg*> flat;
    ExpandLists(sql, args, expanded, flat);
    return ExecPrepared(expanded, flat);
  }

 private:
  [[noreturn]] void Fail() {
    Error e(mysql_errno(m_), mysql_error(m_), mysql_sqlstate(m_));
    if (e.ConnectionLost()) broken = true;
    throw e;
  }
  [[noreturn]] void FailStmt(MYSQL_STMT* st) {
    Error e(mysql_stmt_errno(st), mysql_stmt_error(st), mysql_stmt_sqlstate(st));
    if (e.ConnectionLost()) broken = true;
    mysql_stmt_close(st);
    throw e;
  }

  void DrainMore() {
    while (mysql_more_results(m_)) {
      if (mysql_next_result(m_) > 0) Fail();
      if (MYSQL_RES* extra = mysql_store_result(m_)) mysql_free_result(extra);
    }
  }

  Result ExecText(std::string_view sql) {
    Result r;
    // Sending and reading apart: a statement whose send failed never reached the server whole.
    if (mysql_send_query(m_, sql.data(), static_cast<unsigned long>(sql.size())) != 0) Fail();
    MarkSent();
    if (mysql_read_query_result(m_) != 0) Fail();
    MYSQL_RES* res = mysql_store_result(m_);
    if (!res) {
      if (mysql_field_count(m_) != 0) Fail();
      r.affectedRows = mysql_affected_rows(m_);
      r.lastInsertId = mysql_insert_id(m_);
      DrainMore();
      return r;
    }
    r.hasResultSet = true;
    unsigned n = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    r.columns.reserve(n);
    for (unsigned i = 0; i < n; ++i)
      r.columns.push_back(ColumnOf(fields[i]));
    r.rows.reserve(mysql_num_rows(res));
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      unsigned long* lens = mysql_fetch_lengths(res);
      Row out(n);
      for (unsigned i = 0; i < n; ++i)
        if (row[i]) out[i].emplace(row[i], lens[i]);
      r.rows.push_back(std::move(out));
    }
    mysql_free_result(res);
    DrainMore();
    return r;
  }

  Result ExecPrepared(const std::string& sql, const std::vector<const Arg*>& args) {
    MYSQL_STMT* st = mysql_stmt_init(m_);
    if (!st) Fail();
    if (mysql_stmt_prepare(st, sql.data(), static_cast<unsigned long>(sql.size())) != 0) FailStmt(st);
    unsigned long want = mysql_stmt_param_count(st);
    if (want != args.size()) {
      mysql_stmt_close(st);
      throw Error(0, "sql: expected " + std::to_string(want) + " arguments, got " + std::to_string(args.size()));
    }

    // Parameter storage must outlive mysql_stmt_execute.
    std::vector<MYSQL_BIND> binds(args.size());
    std::vector<std::int64_t> ints(args.size());
    std::vector<double> dbls(args.size());
    std::vector<MYSQL_TIME> times(args.size());
    std::vector<unsigned long> lens(args.size());
    std::vector<my_bool> nulls(args.size(), 0);
    for (std::size_t i = 0; i < args.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>) {
              b.buffer_type = MYSQL_TYPE_NULL;
            } else if constexpr (std::is_same_v<V, bool>) {
              ints[i] = v ? 1 : 0;
              b.buffer_type = MYSQL_TYPE_LONGLONG;
              b.buffer = &ints[i];
            } else if constexpr (std::is_same_v<V, std::int64_t>) {
              ints[i] = v;
              b.buffer_type = MYSQL_TYPE_LONGLONG;
              b.buffer = &ints[i];
            } else if constexpr (std::is_same_v<V, std::uint64_t>) {
              ints[i] = static_cast<std::int64_t>(v);
              b.buffer_type = MYSQL_TYPE_LONGLONG;
              b.is_unsigned = 1;
              b.buffer = &ints[i];
            } else if constexpr (std::is_same_v<V, double>) {
              dbls[i] = v;
              b.buffer_type = MYSQL_TYPE_DOUBLE;
              b.buffer = &dbls[i];
            } else if constexpr (std::is_same_v<V, std::string>) {
              b.buffer_type = MYSQL_TYPE_STRING;
              b.buffer = const_cast<char*>(v.data());
              b.buffer_length = static_cast<unsigned long>(v.size());
              lens[i] = static_cast<unsigned long>(v.size());
              b.length = &lens[i];
            } else if constexpr (std::is_same_v<V, DateTime>) {
              if (v.IsZero()) {
                b.buffer_type = MYSQL_TYPE_NULL;
                return;
              }
              // Wall-clock time in the connection's zone, read by the server as DATETIME.
              const Civil c = v.WallClock(opts_.zone);
              MYSQL_TIME& t = times[i];
              std::memset(&t, 0, sizeof t);
              t.year = static_cast<unsigned>(c.year);
              t.month = static_cast<unsigned>(c.month);
              t.day = static_cast<unsigned>(c.day);
              t.hour = static_cast<unsigned>(c.hour);
              t.minute = static_cast<unsigned>(c.minute);
              t.second = static_cast<unsigned>(c.second);
              t.second_part = static_cast<unsigned long>(c.micros);
              t.time_type = MYSQL_TIMESTAMP_DATETIME;
              b.buffer_type = MYSQL_TYPE_DATETIME;
              b.buffer = &t;
            } else {
              throw Error(0, "sql: nested list argument");
            }
          },
          args[i]->value());
    }
    if (!binds.empty() && mysql_stmt_bind_param(st, binds.data()) != 0) FailStmt(st);
    MarkSent();  // preparing runs nothing; executing may run it whatever the answer
    if (mysql_stmt_execute(st) != 0) FailStmt(st);

    Result r;
    MYSQL_RES* meta = mysql_stmt_result_metadata(st);
    if (!meta) {
      if (mysql_stmt_field_count(st) != 0) FailStmt(st);
      r.affectedRows = mysql_stmt_affected_rows(st);
      r.lastInsertId = mysql_stmt_insert_id(st);
      DrainStmt(st);
      mysql_stmt_close(st);
      return r;
    }
    r.hasResultSet = true;
    my_bool update = 1;
    mysql_stmt_attr_set(st, STMT_ATTR_UPDATE_MAX_LENGTH, &update);
    if (mysql_stmt_store_result(st) != 0) {
      mysql_free_result(meta);
      FailStmt(st);
    }
    unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    r.columns.reserve(n);
    std::vector<MYSQL_BIND> out(n);
    std::vector<std::string> bufs(n);
    std::vector<unsigned long> outLens(n);
    std::vector<my_bool> outNull(n), outErr(n);
    for (unsigned i = 0; i < n; ++i) {
      r.columns.push_back(ColumnOf(fields[i]));
      bufs[i].resize(std::max<unsigned long>(fields[i].max_length, 64) + 1);
      MYSQL_BIND& b = out[i];
      std::memset(&b, 0, sizeof b);
      b.buffer_type = MYSQL_TYPE_STRING;  // the driver turns every value into its text
      b.buffer = bufs[i].data();
      b.buffer_length = static_cast<unsigned long>(bufs[i].size());
      b.length = &outLens[i];
      b.is_null = &outNull[i];
      b.error = &outErr[i];
    }
    mysql_free_result(meta);
    if (n && mysql_stmt_bind_result(st, out.data()) != 0) FailStmt(st);
    r.rows.reserve(mysql_stmt_num_rows(st));
    for (;;) {
      int rc = mysql_stmt_fetch(st);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) FailStmt(st);
      Row row(n);
      for (unsigned i = 0; i < n; ++i) {
        if (outNull[i]) continue;
        if (outLens[i] > bufs[i].size()) {
          // Longer than the buffer (possible for texts of converted values): read it whole.
          std::string big(outLens[i], '\0');
          MYSQL_BIND b;
          std::memset(&b, 0, sizeof b);
          unsigned long len = 0;
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = big.data();
          b.buffer_length = static_cast<unsigned long>(big.size());
          b.length = &len;
          if (mysql_stmt_fetch_column(st, &b, i, 0) != 0) FailStmt(st);
          big.resize(std::min<unsigned long>(len, static_cast<unsigned long>(big.size())));
          row[i] = std::move(big);
        } else {
          row[i].emplace(bufs[i].data(), outLens[i]);
        }
      }
      r.rows.push_back(std::move(row));
    }
    DrainStmt(st);
    mysql_stmt_close(st);
    return r;
  }

  void DrainStmt(MYSQL_STMT* st) {
    while (mysql_stmt_more_results(st)) {
      int rc = mysql_stmt_next_result(st);
      if (rc > 0) FailStmt(st);
      if (rc != 0) break;
      mysql_stmt_free_result(st);
    }
  }

  void MarkSent() {
    sent_ = true;
    sentAt_ = Clock::now();
  }

  Options opts_;
  MYSQL* m_ = nullptr;
  bool sent_ = false;
  Clock::time_point sentAt_;
};

// ------------------------------------------------------------------------------------ lease/tx

Conn::Conn(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> c) : pool_(std::move(pool)), c_(std::move(c)) {}
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = std::move(o.pool_);
    c_ = std::move(o.c_);
  }
  return *this;
}
Conn::~Conn() { Release(); }

void Conn::Release() noexcept {
  if (!c_ || !pool_) return;
  // A lease may have changed session state (USE, SET, temporary tables): reset it before reuse.
  if (!c_->broken && !c_->Reset()) c_->broken = true;
  pool_->Put(std::move(c_));
}

Result Conn::Exec(std::string_view sql, std::span<const Arg> args) {
  if (!c_) throw Error(0, "sql: connection is already released");
  EnsureThreadInit();
  return c_->Exec(sql, args);
}
const Options& Conn::options() const { return pool_->options(); }
std::uint64_t Conn::ThreadId() const { return c_ ? c_->ThreadId() : 0; }

Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    Rollback();
    conn_ = std::move(o.conn_);
    done_ = o.done_;
    o.done_ = true;
  }
  return *this;
}
Tx::~Tx() { Rollback(); }

Result Tx::Exec(std::string_view sql, std::span<const Arg> args) {
  if (done_) throw Error(0, "sql: transaction has already been committed or rolled back");
  return conn_.Exec(sql, args);
}
const Options& Tx::options() const { return conn_.options(); }

void Tx::Commit() {
  if (done_) throw Error(0, "sql: transaction has already been committed or rolled back");
  done_ = true;
  conn_.Exec("COMMIT");
}

void Tx::Rollback() {
  if (done_ || !conn_.c_) return;
  done_ = true;
  try {
    conn_.Exec("ROLLBACK");
  } catch (const std::exception&) {
    conn_.c_->broken = true;  // state unknown: never hand it out again
  }
}

// ----------------------------------------------------------------------------------------- pool

struct Pool::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<Connection>> idle;
  int open = 0;
  bool closed = false;
  std::uint64_t reconnects = 0;
  // Limits may change while statements run, so they live under the lock.
  int maxIdle = 0;
  int maxOpen = 0;
  std::chrono::milliseconds maxLifetime{0};

  int Keep() const { return maxOpen > 0 ? std::min(maxIdle, maxOpen) : maxIdle; }
  bool Expired(const Connection& c) const {
    return maxLifetime.count() > 0 && Clock::now() - c.created_ >= maxLifetime;
  }
};

Pool::Pool(Options o) : opts_(std::move(o)), st_(std::make_unique<State>()) {
  st_->maxIdle = std::max(0, opts_.maxIdle);
  st_->maxOpen = std::max(0, opts_.maxOpen);
  st_->maxLifetime = opts_.maxLifetime;
}

// No lease can be alive (each holds the pool), so the idle connections just close with the state.
Pool::~Pool() = default;

std::shared_ptr<Pool> Pool::Create(Options options) {
  EnsureThreadInit();
  return std::shared_ptr<Pool>(new Pool(std::move(options)));
}

std::shared_ptr<Pool> Pool::Open(Options options) {
  auto pool = Create(std::move(options));
  pool->ServerVersion();
  return pool;
}

// A connection back in the pool for less than this is used without the poll() check: a server
// that closed it in that moment costs one retry, which only callers that retry ask for.
constexpr auto kTrustReturnedFor = std::chrono::seconds(1);

std::unique_ptr<Connection> Pool::Get(bool* reused, bool trustRecent) {
  EnsureThreadInit();
  auto deadline = Clock::now() + opts_.waitTimeout;
  std::unique_lock lk(st_->mu);
  for (;;) {
    if (st_->closed) throw Error(0, "sql: database is closed");
    while (!st_->idle.empty()) {
      auto c = std::move(st_->idle.back());
      st_->idle.pop_back();
      bool expired = st_->Expired(*c);
      bool recent = trustRecent && Clock::now() - c->returned_ < kTrustReturnedFor;
      lk.unlock();
      if (!expired && (recent || c->LooksAlive())) {
        *reused = true;
        return c;
      }
      c.reset();  // closed outside the lock
      lk.lock();
      --st_->open;
      st_->cv.notify_one();
      if (st_->closed) throw Error(0, "sql: database is closed");
    }
    if (st_->maxOpen <= 0 || st_->open < st_->maxOpen) {
      ++st_->open;
      lk.unlock();
      try {
        auto c = std::make_unique<Connection>(opts_);
        *reused = false;
        return c;
      } catch (...) {
        lk.lock();
        --st_->open;
        st_->cv.notify_one();
        throw;
      }
    }
    if (st_->cv.wait_until(lk, deadline) == std::cv_status::timeout && st_->idle.empty() &&
        st_->maxOpen > 0 && st_->open >= st_->maxOpen)
      throw Error(0, "sql: timed out waiting for a free connection (" + std::to_string(st_->maxOpen) +
                         " open at most)");
  }
}

void Pool::Put(std::unique_ptr<Connection> c) {
  if (!c) return;
  c->returned_ = Clock::now();
  std::unique_lock lk(st_->mu);
  if (st_->closed || c->broken || st_->Expired(*c) || static_cast<int>(st_->idle.size()) >= st_->Keep()) {
    --st_->open;
    st_->cv.notify_one();
    lk.unlock();
    c.reset();
    return;
  }
  st_->idle.push_back(std::move(c));
  st_->cv.notify_one();
}

void Pool::Discard(std::unique_ptr<Connection> c) {
  if (!c) return;
  c->broken = true;
  Put(std::move(c));
}

Result Pool::Exec(std::string_view sql, std::span<const Arg> args) {
  const bool read = IsReadOnlyStatement(sql);
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    auto c = Get(&reused, attempt == 0);  // the retry checks every idle connection it takes
    bool sent = false, waitedOut = false;
    try {
      // A write must not be sent to a connection that died while idle, since a failure after
      // sending cannot be retried: one round trip makes sure it is alive.
      if (reused && !read) c->Ping();
      Result r = c->Exec(sql, args);
      Put(std::move(c));
      return r;
    } catch (const Error& e) {
      bool lost = e.ConnectionLost() || c->broken;
      sent = c->Sent();
      waitedOut = c->WaitedOutReadTimeout();
      if (lost) Discard(std::move(c));
      else Put(std::move(c));
      // A pooled connection that died while idle (server restart, KILL): retry once on a fresh
      // one, when a second run cannot change data. A fresh connection that fails is a real failure.
      bool safe = !sent || (read && !waitedOut);
      if (lost && reused && attempt == 0 && safe) {
        std::lock_guard lk(st_->mu);
        ++st_->reconnects;
        continue;
      }
      throw;
    }
  }
}

void Pool::Ping() {
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    auto c = Get(&reused, attempt == 0);
    try {
      c->Ping();
      Put(std::move(c));
      return;
    } catch (const Error& e) {
      Discard(std::move(c));
      if (reused && attempt == 0) continue;
      throw;
    }
  }
}

std::string Pool::ServerVersion() {
  Result r = Exec("SELECT VERSION()");
  if (r.rows.empty() || r.rows[0].empty() || !r.rows[0][0]) return {};
  return *r.rows[0][0];
}

Conn Pool::Acquire() {
  bool reused = false;
  auto c = Get(&reused);
  return Conn(shared_from_this(), std::move(c));
}

Tx Pool::Begin() {
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    auto c = Get(&reused, attempt == 0);
    try {
      c->Exec("START TRANSACTION", {});
    } catch (const Error& e) {
      bool lost = e.ConnectionLost() || c->broken;
      if (lost) Discard(std::move(c));
      else Put(std::move(c));
      if (lost && reused && attempt == 0) continue;  // nothing ran yet: safe to retry
      throw;
    }
    return Tx(Conn(shared_from_this(), std::move(c)));
  }
}

void Pool::SetMaxIdle(int n) {
  std::deque<std::unique_ptr<Connection>> drop;
  {
    std::lock_guard lk(st_->mu);
    if (n >= 0) st_->maxIdle = n;
    while (static_cast<int>(st_->idle.size()) > st_->Keep()) {
      drop.push_back(std::move(st_->idle.front()));
      st_->idle.pop_front();
      --st_->open;
    }
    st_->cv.notify_all();
  }
}

void Pool::SetMaxOpen(int n) {
  {
    std::lock_guard lk(st_->mu);
    st_->maxOpen = std::max(0, n);
    st_->cv.notify_all();
  }
  SetMaxIdle(-1);  // trims idle connections beyond the new limit
}

void Pool::SetMaxLifetime(std::chrono::milliseconds d) {
  std::lock_guard lk(st_->mu);
  st_->maxLifetime = d;
}

PoolStats Pool::Stats() const {
  std::lock_guard lk(st_->mu);
  return {st_->open, static_cast<int>(st_->idle.size()), st_->reconnects};
}

void Pool::Close() {
  std::deque<std::unique_ptr<Connection>> drop;
  {
    std::lock_guard lk(st_->mu);
    st_->closed = true;
    st_->open -= static_cast<int>(st_->idle.size());
    drop.swap(st_->idle);
    st_->cv.notify_all();
  }
}

}  // namespace base::mysql
