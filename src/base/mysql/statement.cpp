// Statements on one connection: list expansion, binding Args, and reading results (both
// protocols) into raw text values with their column descriptions.
#include <mysqld_error.h>
#include <errmsg.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include "base/mysql/connection.hpp"
#include "base/mysql/sql_text.hpp"

namespace base::mysql {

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

namespace {

Error ArgCountError(std::size_t want, std::size_t got) {
  return Error(0, "sql: expected " + std::to_string(want) + " arguments, got " + std::to_string(got));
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
  auto marks = detail::Placeholders(sql);
  if (marks.size() != args.size()) throw ArgCountError(marks.size(), args.size());
  outSql.clear();
  std::size_t from = 0;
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

MYSQL_BIND EmptyBind() {
  MYSQL_BIND b;
  std::memset(&b, 0, sizeof b);
  return b;
}

// Parameter binds and the storage they point into, which must outlive mysql_stmt_execute.
class ParamBinds {
 public:
  ParamBinds(const std::vector<const Arg*>& args, const Zone& zone)
      : binds_(args.size(), EmptyBind()), ints_(args.size()), dbls_(args.size()), times_(args.size()),
        lens_(args.size()) {
    for (std::size_t i = 0; i < args.size(); ++i)
      std::visit([&](const auto& v) { Bind(i, v, zone); }, args[i]->value());
  }
  bool Empty() const { return binds_.empty(); }
  MYSQL_BIND* Data() { return binds_.data(); }

 private:
  void Bind(std::size_t i, std::monostate, const Zone&) { binds_[i].buffer_type = MYSQL_TYPE_NULL; }
  void Bind(std::size_t i, bool v, const Zone&) { BindInt(i, v ? 1 : 0, false); }
  void Bind(std::size_t i, std::int64_t v, const Zone&) { BindInt(i, v, false); }
  void Bind(std::size_t i, std::uint64_t v, const Zone&) { BindInt(i, static_cast<std::int64_t>(v), true); }
  void Bind(std::size_t i, double v, const Zone&) {
    dbls_[i] = v;
    binds_[i].buffer_type = MYSQL_TYPE_DOUBLE;
    binds_[i].buffer = &dbls_[i];
  }
  void Bind(std::size_t i, const std::string& v, const Zone&) {
    MYSQL_BIND& b = binds_[i];
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = const_cast<char*>(v.data());
    b.buffer_length = static_cast<unsigned long>(v.size());
    lens_[i] = static_cast<unsigned long>(v.size());
    b.length = &lens_[i];
  }
  void Bind(std::size_t i, const DateTime& v, const Zone& zone) {
    if (v.IsZero()) {
      binds_[i].buffer_type = MYSQL_TYPE_NULL;
      return;
    }
    // Wall-clock time in the connection's zone, read by the server as DATETIME.
    const Civil c = v.WallClock(zone);
    MYSQL_TIME& t = times_[i];
    std::memset(&t, 0, sizeof t);
    t.year = static_cast<unsigned>(c.year);
    t.month = static_cast<unsigned>(c.month);
    t.day = static_cast<unsigned>(c.day);
    t.hour = static_cast<unsigned>(c.hour);
    t.minute = static_cast<unsigned>(c.minute);
    t.second = static_cast<unsigned>(c.second);
    t.second_part = static_cast<unsigned long>(c.micros);
    t.time_type = MYSQL_TIMESTAMP_DATETIME;
    binds_[i].buffer_type = MYSQL_TYPE_DATETIME;
    binds_[i].buffer = &t;
  }
  void Bind(std::size_t, const Arg::List&, const Zone&) { throw Error(0, "sql: nested list argument"); }
  void BindInt(std::size_t i, std::int64_t v, bool isUnsigned) {
    ints_[i] = v;
    binds_[i].buffer_type = MYSQL_TYPE_LONGLONG;
    binds_[i].is_unsigned = isUnsigned;
    binds_[i].buffer = &ints_[i];
  }

  std::vector<MYSQL_BIND> binds_;
  std::vector<std::int64_t> ints_;
  std::vector<double> dbls_;
  std::vector<MYSQL_TIME> times_;
  std::vector<unsigned long> lens_;
};

// Writes the value as the server's text protocol does: "2024-01-02", "2024-01-02 03:04:05" and
// as many fraction digits as the column declares.
std::size_t TimeText(const MYSQL_TIME& t, bool withTime, unsigned decimals, char* out) {
  auto put = [&out](unsigned v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) out[i] = static_cast<char>('0' + v % 10);
    out += width;
  };
  char* start = out;
  put(t.year, 4);
  *out++ = '-';
  put(t.month, 2);
  *out++ = '-';
  put(t.day, 2);
  if (withTime) {
    *out++ = ' ';
    put(t.hour, 2);
    *out++ = ':';
    put(t.minute, 2);
    *out++ = ':';
    put(t.second, 2);
    if (decimals > 0 && decimals <= 6) {
      *out++ = '.';
      unsigned frac = static_cast<unsigned>(t.second_part % 1000000);
      for (unsigned d = decimals; d < 6; ++d) frac /= 10;
      put(frac, static_cast<int>(decimals));
    }
  }
  return static_cast<std::size_t>(out - start);
}

// Result binds and their buffers. Sized by each column's longest stored value (max_length) for
// one run, or by its declared length up to a bound for a kept statement, whose buffers grow to
// the longest value seen. Every value comes out as its text; a kept statement reads integers and
// times in their binary form and writes that text itself, which costs far less than the
// driver's conversion.
class ResultBinds {
 public:
  static constexpr unsigned long kKeptBuffer = 256;

  ResultBinds(MYSQL_RES* meta, bool byMaxLength) {
    const unsigned n = mysql_num_fields(meta);
    const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    columns.reserve(n);
    binds_.assign(n, EmptyBind());
    bufs_.resize(n);
    lens_.resize(n);
    nulls_.resize(n);
    errs_.resize(n);
    seen_.assign(n, 0);
    kinds_.assign(n, Kind::Text);
    ints_.resize(n);
    times_.resize(n);
    decimals_.resize(n);
    for (unsigned i = 0; i < n; ++i) {
      columns.push_back(ColumnOf(fields[i]));
      decimals_[i] = fields[i].decimals;
      if (!byMaxLength) kinds_[i] = KindOf(fields[i]);
      if (kinds_[i] != Kind::Text) continue;
      const unsigned long want = byMaxLength ? fields[i].max_length : std::min(fields[i].length, kKeptBuffer);
      bufs_[i].resize(std::max<unsigned long>(want, 64) + 1);
    }
    Rebind();
  }
  std::size_t Size() const { return binds_.size(); }
  MYSQL_BIND* Data() { return binds_.data(); }

  // The fetched row; a value longer than its buffer (possible for texts of converted values) is
  // read again whole.
  Row Take(Connection& c, MYSQL_STMT* st) {
    Row row(binds_.size());
    for (unsigned i = 0; i < binds_.size(); ++i) {
      if (nulls_[i]) continue;
      switch (kinds_[i]) {
        case Kind::Int:
        case Kind::Uint: {
          char buf[24];
          auto r = kinds_[i] == Kind::Int ? std::to_chars(buf, buf + sizeof buf, ints_[i])
                                          : std::to_chars(buf, buf + sizeof buf, static_cast<std::uint64_t>(ints_[i]));
          row[i].emplace(buf, r.ptr);
          continue;
        }
        case Kind::Date:
        case Kind::DateTime: {
          char buf[32];
          row[i].emplace(buf, TimeText(times_[i], kinds_[i] == Kind::DateTime, decimals_[i], buf));
          continue;
        }
        case Kind::Text:
          break;
      }
      if (lens_[i] <= bufs_[i].size()) {
        row[i].emplace(bufs_[i].data(), lens_[i]);
        continue;
      }
      seen_[i] = std::max(seen_[i], lens_[i]);
      grow_ = true;
      std::string big(lens_[i], '\0');
      MYSQL_BIND b = EmptyBind();
      unsigned long len = 0;
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = big.data();
      b.buffer_length = static_cast<unsigned long>(big.size());
      b.length = &len;
      if (mysql_stmt_fetch_column(st, &b, i, 0) != 0) c.Fail(st);
      big.resize(std::min<unsigned long>(len, static_cast<unsigned long>(big.size())));
      row[i] = std::move(big);
    }
    return row;
  }

  // After a run of a kept statement: buffers that were too short take the longest value (up to
  // a bound) next time. True when the binds changed and must be bound again.
  bool GrowForNextRun() {
    if (!grow_) return false;
    bool changed = false;
    for (std::size_t i = 0; i < bufs_.size(); ++i) {
      const unsigned long want = std::min<unsigned long>(seen_[i], 64 * 1024) + 1;
      if (kinds_[i] == Kind::Text && bufs_[i].size() < want) {
        bufs_[i].resize(want);
        changed = true;
      }
      seen_[i] = 0;
    }
    grow_ = false;
    if (changed) Rebind();
    return changed;
  }

  std::vector<Column> columns;

 private:
  enum class Kind : unsigned char { Text, Int, Uint, Date, DateTime };

  static Kind KindOf(const MYSQL_FIELD& f) {
    switch (f.type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_LONGLONG:
        return (f.flags & UNSIGNED_FLAG) ? Kind::Uint : Kind::Int;
      case MYSQL_TYPE_DATE:
        return Kind::Date;
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_TIMESTAMP:
        return f.decimals <= 6 ? Kind::DateTime : Kind::Text;
      default:
        return Kind::Text;
    }
  }

  void Rebind() {
    for (std::size_t i = 0; i < binds_.size(); ++i) {
      MYSQL_BIND& b = binds_[i];
      b = EmptyBind();
      b.length = &lens_[i];
      b.is_null = &nulls_[i];
      b.error = &errs_[i];
      switch (kinds_[i]) {
        case Kind::Int:
        case Kind::Uint:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.is_unsigned = kinds_[i] == Kind::Uint;
          b.buffer = &ints_[i];
          break;
        case Kind::Date:
        case Kind::DateTime:
          b.buffer_type = kinds_[i] == Kind::Date ? MYSQL_TYPE_DATE : MYSQL_TYPE_DATETIME;
          b.buffer = &times_[i];
          break;
        case Kind::Text:
          b.buffer_type = MYSQL_TYPE_STRING;  // the driver turns the value into its text
          b.buffer = bufs_[i].data();
          b.buffer_length = static_cast<unsigned long>(bufs_[i].size());
          break;
      }
    }
  }

  std::vector<Kind> kinds_;
  std::vector<std::int64_t> ints_;
  std::vector<MYSQL_TIME> times_;
  std::vector<unsigned> decimals_;

  bool grow_ = false;               // a value was longer than its buffer
  std::vector<unsigned long> seen_;  // the longest such value per column
  std::vector<MYSQL_BIND> binds_;
  std::vector<std::string> bufs_;
  std::vector<unsigned long> lens_;
  std::vector<my_bool> nulls_, errs_;
};

// Reads and drops the further results of a CALL.
void DrainMore(Connection& c) {
  while (mysql_more_results(c.Handle())) {
    if (mysql_next_result(c.Handle()) > 0) c.Fail();
    detail::ResultHandle extra(mysql_store_result(c.Handle()));
  }
}

void DrainMore(Connection& c, MYSQL_STMT* st) {
  while (mysql_stmt_more_results(st)) {
    int rc = mysql_stmt_next_result(st);
    if (rc > 0) c.Fail(st);
    if (rc != 0) break;
    mysql_stmt_free_result(st);
  }
}

// Sending and reading apart: a statement whose send failed never reached the server whole.
bool SendText(Connection& c, std::string_view sql) {
  if (mysql_send_query(c.Handle(), sql.data(), static_cast<unsigned long>(sql.size())) != 0) return false;
  c.MarkSent();
  return true;
}

}  // namespace

Connection::Stored StoreText(Connection& c, std::string_view sql, bool sentAhead) {
  MYSQL* m = c.Handle();
  Connection::Stored s;
  if (!sentAhead && !SendText(c, sql)) c.Fail();
  if (mysql_read_query_result(m) != 0) c.Fail();
  s.res_.reset(mysql_store_result(m));
  if (!s.res_) {
    if (mysql_field_count(m) != 0) c.Fail();
    s.r_.affectedRows = mysql_affected_rows(m);
    s.r_.lastInsertId = mysql_insert_id(m);
  }
  DrainMore(c);
  return s;
}

// A stored result no longer refers to its connection (mysql_store_result leaves its handle null),
// so its rows may be read while the connection runs another statement.
Result Connection::Stored::Take() {
  Result r = std::move(r_);
  if (!res_) return r;
  r.hasResultSet = true;
  const unsigned n = mysql_num_fields(res_.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(res_.get());
  r.columns.reserve(n);
  for (unsigned i = 0; i < n; ++i) r.columns.push_back(ColumnOf(fields[i]));
  r.rows.reserve(mysql_num_rows(res_.get()));
  while (MYSQL_ROW row = mysql_fetch_row(res_.get())) {
    const unsigned long* lens = mysql_fetch_lengths(res_.get());
    Row out(n);
    for (unsigned i = 0; i < n; ++i)
      if (row[i]) out[i].emplace(row[i], lens[i]);
    r.rows.push_back(std::move(out));
  }
  res_.reset();
  return r;
}

namespace {

Result ExecText(Connection& c, std::string_view sql) { return StoreText(c, sql, false).Take(); }

Result ExecPrepared(Connection& c, const std::string& sql, const std::vector<const Arg*>& args) {
  detail::StmtHandle owner(mysql_stmt_init(c.Handle()));
  if (!owner) c.Fail();
  MYSQL_STMT* st = owner.get();
  if (mysql_stmt_prepare(st, sql.data(), static_cast<unsigned long>(sql.size())) != 0) c.Fail(st);
  if (unsigned long want = mysql_stmt_param_count(st); want != args.size()) throw ArgCountError(want, args.size());

  ParamBinds params(args, c.options().zone);
  if (!params.Empty() && mysql_stmt_bind_param(st, params.Data()) != 0) c.Fail(st);
  c.MarkSent();  // preparing runs nothing; executing may run it whatever the answer
  if (mysql_stmt_execute(st) != 0) c.Fail(st);

  Result r;
  detail::ResultHandle meta(mysql_stmt_result_metadata(st));
  if (!meta) {
    if (mysql_stmt_field_count(st) != 0) c.Fail(st);
    r.affectedRows = mysql_stmt_affected_rows(st);
    r.lastInsertId = mysql_stmt_insert_id(st);
    DrainMore(c, st);
    return r;
  }
  r.hasResultSet = true;
  my_bool update = 1;
  mysql_stmt_attr_set(st, STMT_ATTR_UPDATE_MAX_LENGTH, &update);
  if (mysql_stmt_store_result(st) != 0) c.Fail(st);
  ResultBinds out(meta.get(), true);  // sized by max_length, known once the rows are stored
  meta.reset();
  if (out.Size() && mysql_stmt_bind_result(st, out.Data()) != 0) c.Fail(st);
  r.columns = std::move(out.columns);
  r.rows.reserve(mysql_stmt_num_rows(st));
  for (;;) {
    int rc = mysql_stmt_fetch(st);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) c.Fail(st);
    r.rows.push_back(out.Take(c, st));
  }
  DrainMore(c, st);
  return r;
}

// A prepared statement kept on its connection with its result binds.
struct KeptStatement {
  detail::StmtHandle st;
  unsigned long params = 0;
  std::optional<ResultBinds> out;  // for a statement with a result set
};

}  // namespace

// Bounded: texts with list arguments differ by their number of elements, and the server limits
// prepared statements (max_prepared_stmt_count) for all connections together.
struct Connection::StatementCache {
  static constexpr std::size_t kMax = 64;
  std::unordered_map<std::string, std::unique_ptr<KeptStatement>> kept;
};

Connection::~Connection() = default;

void Connection::DropCache::operator()(StatementCache* c) const { delete c; }

Connection::StatementCache& Connection::Statements() {
  if (!stmts_) stmts_.reset(new StatementCache());
  return *stmts_;
}

void Connection::DropStatements() { stmts_.reset(); }

namespace {

KeptStatement& Prepare(Connection& c, const std::string& sql) {
  auto& kept = c.Statements().kept;
  if (auto it = kept.find(sql); it != kept.end()) return *it->second;
  auto k = std::make_unique<KeptStatement>();
  k->st.reset(mysql_stmt_init(c.Handle()));
  if (!k->st) c.Fail();
  MYSQL_STMT* st = k->st.get();
  if (mysql_stmt_prepare(st, sql.data(), static_cast<unsigned long>(sql.size())) != 0) c.Fail(st);
  k->params = mysql_stmt_param_count(st);
  if (mysql_stmt_field_count(st) != 0) {
    detail::ResultHandle meta(mysql_stmt_result_metadata(st));
    if (!meta) c.Fail(st);
    k->out.emplace(meta.get(), false);
    if (k->out->Size() && mysql_stmt_bind_result(st, k->out->Data()) != 0) c.Fail(st);
  }
  if (kept.size() >= Connection::StatementCache::kMax) kept.clear();
  return *kept.emplace(sql, std::move(k)).first->second;
}

struct Reshaped {};  // a kept statement's result has columns other than when it was prepared

Result RunKept(Connection& c, KeptStatement& k, const std::vector<const Arg*>& args) {
  MYSQL_STMT* st = k.st.get();
  if (k.params != args.size()) throw ArgCountError(k.params, args.size());
  ParamBinds params(args, c.options().zone);
  if (!params.Empty() && mysql_stmt_bind_param(st, params.Data()) != 0) c.Fail(st);
  c.MarkSent();
  if (mysql_stmt_execute(st) != 0) {
    if (mysql_stmt_errno(st) == CR_NEW_STMT_METADATA) throw Reshaped{};
    c.Fail(st);
  }
  Result r;
  const unsigned fields = mysql_stmt_field_count(st);
  if (fields == 0) {
    r.affectedRows = mysql_stmt_affected_rows(st);
    r.lastInsertId = mysql_stmt_insert_id(st);
    DrainMore(c, st);
    return r;
  }
  // The server re-prepares a statement whose tables changed; the driver refuses a result of
  // another shape (above) or we see it here: the caller prepares it anew and runs it again
  // (only reads return rows, so running one twice changes nothing).
  if (!k.out || k.out->Size() != fields) throw Reshaped{};
  r.hasResultSet = true;
  if (mysql_stmt_store_result(st) != 0) c.Fail(st);
  r.columns = k.out->columns;
  r.rows.reserve(mysql_stmt_num_rows(st));
  for (;;) {
    int rc = mysql_stmt_fetch(st);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) c.Fail(st);
    r.rows.push_back(k.out->Take(c, st));
  }
  mysql_stmt_free_result(st);
  if (k.out->GrowForNextRun() && mysql_stmt_bind_result(st, k.out->Data()) != 0) c.Fail(st);
  DrainMore(c, st);
  return r;
}

Result ExecCached(Connection& c, std::string_view sql, std::span<const Arg> args) {
  std::string expanded;
  std::vector<const Arg*> flat;
  ExpandLists(sql, args, expanded, flat);
  KeptStatement* k = nullptr;
  try {
    k = &Prepare(c, expanded);
  } catch (const Error& e) {
    // Statements the server cannot prepare run as they would without the cache.
    if (e.Code() != ER_UNSUPPORTED_PS) throw;
    if (args.empty()) return ExecText(c, sql);
    return ExecPrepared(c, expanded, flat);
  }
  try {
    return RunKept(c, *k, flat);
  } catch (const Reshaped&) {
    c.Statements().kept.erase(expanded);  // closing it discards the result of the old shape
  } catch (...) {
    c.Statements().kept.erase(expanded);  // its state after a failure is not worth trusting
    throw;
  }
  try {
    return RunKept(c, Prepare(c, expanded), flat);
  } catch (...) {
    c.Statements().kept.erase(expanded);
    throw;
  }
}

// Runs a statement's calls; a failure that leaves the session out of step marks it broken.
template <class F>
auto MarkingBroken(Connection& c, F&& run) -> decltype(run()) {
  try {
    return run();
  } catch (const Error& e) {
    if (!KeepsSession(e)) c.MarkBroken();
    throw;
  } catch (...) {
    c.MarkBroken();  // out of memory half-way through a result: the session is out of step
    throw;
  }
}

}  // namespace

Result Connection::Exec(std::string_view sql, std::span<const Arg> args, Mode mode) {
  sent_ = false;
  return MarkingBroken(*this, [&] {
    if (mode == Mode::Cached) return ExecCached(*this, sql, args);
    if (args.empty()) return ExecText(*this, sql);
    std::string expanded;
    std::vector<const Arg*> flat;
    ExpandLists(sql, args, expanded, flat);
    return ExecPrepared(*this, expanded, flat);
  });
}

Connection::Stored Connection::ExecStored(std::string_view sql, bool sentAhead) {
  if (!sentAhead) sent_ = false;
  return MarkingBroken(*this, [&] { return StoreText(*this, sql, sentAhead); });
}

bool Connection::SendAhead(std::string_view sql) {
  sent_ = false;
  if (SendText(*this, sql)) return true;
  broken_ = true;
  return false;
}

}  // namespace base::mysql
