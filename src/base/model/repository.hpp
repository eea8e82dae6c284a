#pragma once
// Generic repository operations over the executor given as the first argument: a pool (the
// console database a repository was built with, a managed database) or a transaction inside Tx.
//
// A condition entity stands for the equality tests of its non-zero columns (0, "", false and an
// absent optional are left out). Column lists name columns ({} = all); order terms are joined
// with "," ({} = "id desc" where an order applies). Both are code, never request input, and are
// checked to be plain names ("name", "t.name", "name desc"); anything else fails the operation.
// Every value travels as a bound parameter. Rows are mapped into records by column label: a label
// fills the field whose column name equals it, else the field of that C++ name (an alias such as
// "CreateTime"), else either compared without regard to case; labels without a field are ignored.
//
// Operations that return Err report database failures there; GetById/GetBy return
// ErrRecordNotFound, the same value for every entity. The readers without an error to return
// (GetByIdIn, CountBy, ListBy, ListByOrder, GetPage, GetPageBySql) raise StoreError with the
// driver's text instead, so a database that is down never reads as "no rows"; their list is left
// empty first. Nothing here carries user text: the request layer words a StoreError for the user.
#include <charconv>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/model/describe.hpp"
#include "base/model/error.hpp"
#include "base/model/model.hpp"
#include "base/mysql/pool.hpp"

namespace base::model {

using Executor = mysql::Executor;
using TxHandle = mysql::Tx;

// A clause ANDed to what a condition entity says, for what equality on its fields cannot say
// ("`project_id` IN (SELECT ...)"); its arguments are bound after the condition's.
struct Clause {
  std::string sql;  // empty: none
  std::vector<mysql::Arg> args;
};

// ------------------------------------------------------------------------------ value mapping
namespace detail {

template <class T>
bool IsZeroValue(const T& v) {
  if constexpr (IsOptional<T>::value) return !v.has_value();
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == T{};
  else if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, DateTime>) return v.IsZero();
  else return false;
}

template <class T>
mysql::Arg ToArg(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return v ? ToArg(*v) : mysql::Arg();
  } else if constexpr (IsVector<T>::value && !std::is_same_v<T, mysql::Arg::List>) {
    mysql::Arg::List l;
    l.reserve(v.size());
    for (const auto& e : v) l.push_back(ToArg(e));
    return mysql::Arg(std::move(l));
  } else if constexpr (std::is_same_v<T, DateTime>) {
    return v.IsZero() ? mysql::Arg() : mysql::Arg(v);
  } else {
    return mysql::Arg(v);
  }
}

Err ConvertError(std::string_view column, std::string_view text, std::string_view type);

// The whole text as a number: false when text is left over or the value does not fit.
template <class N>
bool ParseWhole(std::string_view s, N& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

// Sets `out` from a column's raw text (std::nullopt = NULL, which gives the zero value).
template <class T>
Err FromSqlText(const mysql::Value& text, T& out, const mysql::Zone& zone, std::string_view column) {
  if constexpr (IsOptional<T>::value) {
    if (!text) {
      out.reset();
      return {};
    }
    typename IsOptional<T>::type inner{};
    if (Err e = FromSqlText(text, inner, zone, column)) return e;
    out = std::move(inner);
    return {};
  } else {
    if (!text) {
      out = T{};
      return {};
    }
    const std::string& s = *text;
    if constexpr (std::is_same_v<T, std::string>) {
      out = s;
    } else if constexpr (std::is_same_v<T, bool>) {
      if (s == "1" || s == "true" || s == "TRUE") out = true;
      else if (s == "0" || s == "false" || s == "FALSE") out = false;
      else {
        long long v = 0;
        if (!ParseWhole(s, v)) return ConvertError(column, s, "bool");
        out = v != 0;
      }
    } else if constexpr (std::is_arithmetic_v<T>) {
      T v{};
      if (!ParseWhole(s, v)) return ConvertError(column, s, TypeName<T>());
      out = v;
    } else if constexpr (std::is_same_v<T, DateTime>) {
      auto t = DateTime::ParseSql(s, zone);
      if (!t) return ConvertError(column, s, "time");
      out = *t;
    } else {
      static_assert(sizeof(T) == 0, "not a column type");
    }
    return {};
  }
}

// Checks a column list / order terms and renders them; an Err for anything but plain names.
Err RenderColumns(const std::vector<std::string>& cols, std::string& out);
Err RenderOrder(const std::vector<std::string>& order, std::string& out);

// Result column index for each field of L (-1: no such column).
template <Record L>
std::vector<int> MatchColumns(const mysql::Result& r) {
  const auto& fields = Fields<L>();
  std::vector<int> idx(fields.size(), -1);
  for (std::size_t f = 0; f < fields.size(); ++f) {
    const FieldInfo& fi = fields[f];
    if (fi.column.empty()) continue;
    int found = r.ColumnIndex(fi.column);
    if (found < 0) found = r.ColumnIndex(fi.name);
    if (found < 0) {
      for (std::size_t c = 0; c < r.columns.size(); ++c)
        if (EqualsIgnoreCase(r.columns[c].name, fi.column) || EqualsIgnoreCase(r.columns[c].name, fi.name)) {
          found = static_cast<int>(c);
          break;
        }
    }
    idx[f] = found;
  }
  return idx;
}

// Fills the matched fields of `obj` from one row; other fields keep their values.
template <Record L>
Err MapRow(const mysql::Result& r, std::size_t row, const std::vector<int>& idx, L& obj, const mysql::Zone& zone) {
  Err err;
  std::size_t f = 0;
  ForEachField(obj, [&](const FieldInfo& fi, auto& member) {
    std::size_t i = f++;
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (ColumnType<M>) {
      if (err || idx[i] < 0) return;
      err = FromSqlText(r.rows[row][static_cast<std::size_t>(idx[i])], member, zone, fi.column);
    }
  });
  return err;
}

template <Record L>
Err MapRows(const mysql::Result& r, std::vector<L>& list, const mysql::Zone& zone) {
  auto idx = MatchColumns<L>(r);
  std::vector<L> out;
  out.reserve(r.rows.size());
  for (std::size_t row = 0; row < r.rows.size(); ++row) {
    L obj{};
    if (Err e = MapRow(r, row, idx, obj, zone)) return e;
    out.push_back(std::move(obj));
  }
  list = std::move(out);
  return {};
}

// "`col` = ? AND ..." of the non-zero columns.
template <Record T>
std::string Condition(const T& cond, std::vector<mysql::Arg>& args) {
  std::string where;
  ForEachField(cond, [&](const FieldInfo& fi, const auto& member) {
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (ColumnType<M>) {
      if (fi.column.empty() || IsZeroValue(member)) return;
      if (!where.empty()) where += " AND ";
      where += mysql::QuoteIdent(fi.column);
      where += " = ?";
      args.push_back(ToArg(member));
    }
  });
  return where;
}

// The select list: explicit columns, else all columns of the entity itself, else (a view record
// of another type) exactly the view's columns qualified by the entity's table.
template <Record T, Record L>
Err SelectList(const std::vector<std::string>& cols, std::string& out) {
  if (!cols.empty()) return RenderColumns(cols, out);
  if constexpr (std::is_same_v<T, L>) {
    out = "*";
  } else {
    out.clear();
    const std::string table = mysql::QuoteIdent(TableName<T>());
    for (const FieldInfo& fi : Fields<L>()) {
      if (fi.column.empty()) continue;
      if (!out.empty()) out += ",";
      out += table + "." + mysql::QuoteIdent(fi.column);
    }
    if (out.empty()) out = "*";
  }
  return {};
}

// "SELECT <select> FROM `table`", then " WHERE " and the condition (and the clause) when they
// test anything.
template <Record T>
std::string SelectWhere(const std::string& select, const T& cond, std::vector<mysql::Arg>& args,
                        const Clause& also = {}) {
  std::string sql = "SELECT " + select + " FROM " + mysql::QuoteIdent(TableName<T>());
  std::string where = Condition(cond, args);
  if (!also.sql.empty()) {
    if (!where.empty()) where += " AND ";
    where += "(" + also.sql + ")";
    args.insert(args.end(), also.args.begin(), also.args.end());
  }
  if (!where.empty()) sql += " WHERE " + where;
  return sql;
}

template <class... A>
std::vector<mysql::Arg> Args(const A&... a) {
  std::vector<mysql::Arg> v;
  v.reserve(sizeof...(A));
  (v.push_back(ToArg(a)), ...);
  return v;
}

// Runs a statement, turning a raised driver failure into an Err.
Err Run(Executor& db, const std::string& sql, const std::vector<mysql::Arg>& args, mysql::Result* out);
// Raises StoreError(err): the readers' one way to fail.
[[noreturn]] void Raise(const Err& err);
// Reads the first column of the first row as a count; 0 when absent or not a number.
std::int64_t CountOf(const mysql::Result& r);

template <Record T>
Err SelectInto(Executor& db, const std::string& sql, const std::vector<mysql::Arg>& args, T& obj) {
  mysql::Result r;
  if (Err e = Run(db, sql, args, &r)) return e;
  if (r.rows.empty()) return ErrRecordNotFound;
  return MapRow(r, 0, MatchColumns<T>(r), obj, db.options().zone);
}

template <Record L>
Err SelectList(Executor& db, const std::string& sql, const std::vector<mysql::Arg>& args, std::vector<L>& list) {
  mysql::Result r;
  if (Err e = Run(db, sql, args, &r)) return e;
  return MapRows(r, list, db.options().zone);
}

template <Record T>
bool HasIdColumn() {
  for (const FieldInfo& fi : Fields<T>())
    if (fi.column == "id") return true;
  return false;
}

// " ORDER BY `id` LIMIT 1" when the table has an id, else " LIMIT 1".
template <Record T>
std::string FirstByKey() {
  return HasIdColumn<T>() ? " ORDER BY `id` LIMIT 1" : " LIMIT 1";
}

}  // namespace detail

// ------------------------------------------------------------------------------- operations

// SELECT the columns WHERE id = ? (first row by primary key) into e.
template <Record T>
Err GetById(Executor& db, T& e, std::uint64_t id, const std::vector<std::string>& cols = {}) {
  std::string select;
  if (Err err = detail::SelectList<T, T>(cols, select)) return err;
  std::string sql = "SELECT " + select + " FROM " + mysql::QuoteIdent(TableName<T>()) + " WHERE `id` = ?" +
                    detail::FirstByKey<T>();
  return detail::SelectInto(db, sql, detail::Args(id), e);
}

// SELECT all columns (of L) WHERE id in (ids), ordered; raises StoreError on failure.
template <Record M, Record L>
void GetByIdIn(Executor& db, const M& model, std::vector<L>& list, const std::vector<std::uint64_t>& ids,
               const std::vector<std::string>& order = {}) {
  list.clear();
  std::string select, orderBy;
  Err err = detail::SelectList<M, L>({}, select);
  if (!err) err = detail::RenderOrder(order, orderBy);
  if (!err) {
    std::string sql = "SELECT " + select + " FROM " + mysql::QuoteIdent(TableName<M>()) + " WHERE `id` IN (?)" +
                      " ORDER BY " + orderBy;
    err = detail::SelectList(db, sql, detail::Args(ids), list);
  }
  if (err) {
    list.clear();
    detail::Raise(err);
  }
}

// SELECT count(*) WHERE the condition; raises StoreError on failure (a failed count is no 0).
template <Record T>
std::int64_t CountBy(Executor& db, const T& cond) {
  std::vector<mysql::Arg> args;
  std::string sql = detail::SelectWhere("count(*)", cond, args);
  mysql::Result r;
  if (Err err = detail::Run(db, sql, args, &r)) detail::Raise(err);
  return detail::CountOf(r);
}

// UPDATE SET every non-zero column but id WHERE id = e.Id. It cannot write 0, "" or NULL.
// Nothing to write is success; an Id of 0 is ErrMissingWhereClause.
template <Record T>
Err UpdateById(Executor& db, const T& e) {
  std::vector<mysql::Arg> args;
  std::string set;
  std::optional<mysql::Arg> id;
  ForEachField(e, [&](const FieldInfo& fi, const auto& member) {
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (ColumnType<M>) {
      if (fi.column.empty()) return;
      if (fi.column == "id") {
        if (!detail::IsZeroValue(member)) id = detail::ToArg(member);
        return;
      }
      if (detail::IsZeroValue(member)) return;
      if (!set.empty()) set += ",";
      set += mysql::QuoteIdent(fi.column) + " = ?";
      args.push_back(detail::ToArg(member));
    }
  });
  if (!id) return ErrMissingWhereClause;
  if (set.empty()) return {};
  args.push_back(*id);
  std::string sql = "UPDATE " + mysql::QuoteIdent(TableName<T>()) + " SET " + set + " WHERE `id` = ?";
  return detail::Run(db, sql, args, nullptr);
}

// DELETE WHERE id = ? from the table of the model entity.
template <Record T>
Err DeleteById(Executor& db, const T& model, std::uint64_t id) {
  std::string sql = "DELETE FROM " + mysql::QuoteIdent(TableName<T>()) + " WHERE `id` = ?";
  return detail::Run(db, sql, detail::Args(id), nullptr);
}

// DELETE WHERE the condition; a condition without any non-zero column deletes nothing and
// returns ErrMissingWhereClause.
template <Record T>
Err DeleteByCondition(Executor& db, const T& cond) {
  std::vector<mysql::Arg> args;
  std::string where = detail::Condition(cond, args);
  if (where.empty()) return ErrMissingWhereClause;
  std::string sql = "DELETE FROM " + mysql::QuoteIdent(TableName<T>()) + " WHERE " + where;
  return detail::Run(db, sql, args, nullptr);
}

// INSERT of every column (absent optionals as NULL) but a zero id; the new id is written back.
template <Record T>
Err Insert(Executor& db, T& e) {
  std::vector<mysql::Arg> args;
  std::string cols, marks;
  ForEachField(std::as_const(e), [&](const FieldInfo& fi, const auto& member) {
    using M = std::remove_cvref_t<decltype(member)>;
    if constexpr (ColumnType<M>) {
      if (fi.column.empty()) return;
      if (fi.column == "id" && detail::IsZeroValue(member)) return;
      if (!cols.empty()) {
        cols += ",";
        marks += ",";
      }
      cols += mysql::QuoteIdent(fi.column);
      marks += "?";
      args.push_back(detail::ToArg(member));
    }
  });
  std::string sql = "INSERT INTO " + mysql::QuoteIdent(TableName<T>()) + " (" + cols + ") VALUES (" + marks + ")";
  mysql::Result r;
  if (Err err = detail::Run(db, sql, args, &r)) return err;
  if (r.lastInsertId != 0) {
    ForEachField(e, [&](const FieldInfo& fi, auto& member) {
      using M = std::remove_cvref_t<decltype(member)>;
      if constexpr (std::is_integral_v<M> && !std::is_same_v<M, bool>) {
        if (fi.column == "id" && member == 0) member = static_cast<M>(r.lastInsertId);
      }
    });
  }
  return {};
}

// SELECT the columns WHERE the condition, no order; raises StoreError on failure.
template <Record T, Record L>
void ListBy(Executor& db, const T& cond, std::vector<L>& list, const std::vector<std::string>& cols = {}) {
  list.clear();
  std::vector<mysql::Arg> args;
  std::string select;
  Err err = detail::SelectList<T, L>(cols, select);
  if (!err) {
    std::string sql = detail::SelectWhere(select, cond, args);
    err = detail::SelectList(db, sql, args, list);
  }
  if (err) {
    list.clear();
    detail::Raise(err);
  }
}

// SELECT all columns (of L) WHERE the condition, ordered; raises StoreError on failure.
template <Record T, Record L>
void ListByOrder(Executor& db, const T& cond, std::vector<L>& list, const std::vector<std::string>& order = {}) {
  list.clear();
  std::vector<mysql::Arg> args;
  std::string select, orderBy;
  Err err = detail::SelectList<T, L>({}, select);
  if (!err) err = detail::RenderOrder(order, orderBy);
  if (!err) {
    std::string sql = detail::SelectWhere(select, cond, args);
    sql += " ORDER BY " + orderBy;
    err = detail::SelectList(db, sql, args, list);
  }
  if (err) {
    list.clear();
    detail::Raise(err);
  }
}

// SELECT the columns WHERE the condition, first row by primary key, into the condition itself.
template <Record T>
Err GetBy(Executor& db, T& cond, const std::vector<std::string>& cols = {}) {
  std::vector<mysql::Arg> args;
  std::string select;
  if (Err err = detail::SelectList<T, T>(cols, select)) return err;
  std::string sql = detail::SelectWhere(select, cond, args);
  sql += detail::FirstByKey<T>();
  return detail::SelectInto(db, sql, args, cond);
}

// Counts the matches, then reads the page ordered by the order terms (or "id desc"). The list is
// also returned in the result. `also` narrows both. A failure of either statement raises
// StoreError: a database that is down must not read as an empty page.
template <Record T, Record L>
PageResult<L> GetPage(Executor& db, const PageParam& page, const T& cond, std::vector<L>& list,
                      const std::vector<std::string>& order = {}, const Clause& also = {}) {
  list.clear();
  std::int64_t total = 0;
  {
    std::vector<mysql::Arg> countArgs;
    mysql::Result r;
    if (Err err = detail::Run(db, detail::SelectWhere("count(*)", cond, countArgs, also), countArgs, &r))
      detail::Raise(err);
    total = detail::CountOf(r);
  }
  if (total == 0) return {0, {}};
  std::vector<mysql::Arg> args;
  std::string select, orderBy;
  Err err = detail::SelectList<T, L>({}, select);
  if (!err) err = detail::RenderOrder(order, orderBy);
  if (!err) {
    std::string sql = detail::SelectWhere(select, cond, args, also);
    sql += " ORDER BY " + orderBy;
    // A page number below 1 reads from the start; a negative size reads every row.
    if (page.PageSize >= 0) {
      std::int64_t offset = static_cast<std::int64_t>(page.PageSize) * (static_cast<std::int64_t>(page.PageNum) - 1);
      sql += " LIMIT ? OFFSET ?";
      args.emplace_back(static_cast<std::int64_t>(page.PageSize));
      args.emplace_back(offset < 0 ? std::int64_t{0} : offset);
    }
    err = detail::SelectList(db, sql, args, list);
  }
  if (err) {
    list.clear();
    detail::Raise(err);
  }
  return {total, list};
}

namespace detail {
// The count statement of a hand-written SELECT: the text between the first "SELECT " and the
// first " FROM" replaced (first occurrence) by "COUNT(*) AS total ". nullopt without both.
std::optional<std::string> PageCountSql(std::string_view sql);
// sql + " LIMIT <offset>, <size>".
std::string PageLimitSql(std::string_view sql, const PageParam& page);
}  // namespace detail

// A hand-written SELECT (upper-case "SELECT " and " FROM", no LIMIT of its own) paged: its count
// statement first, then the text + " LIMIT offset, size"; both with the arguments bound to its
// placeholders. Either failing raises StoreError, as does a text without "SELECT " and " FROM".
template <Record L, class... A>
PageResult<L> GetPageBySql(Executor& db, std::string_view sql, const PageParam& page, std::vector<L>& list,
                           const A&... args) {
  list.clear();
  std::vector<mysql::Arg> bound = detail::Args(args...);
  std::int64_t total = 0;
  auto countSql = detail::PageCountSql(sql);
  if (!countSql) detail::Raise(Err::New("sql: statement lacks \"SELECT \" or \" FROM\""));
  {
    mysql::Result r;
    if (Err err = detail::Run(db, *countSql, bound, &r)) detail::Raise(err);
    total = detail::CountOf(r);
  }
  if (total == 0) return {0, {}};
  if (Err err = detail::SelectList(db, detail::PageLimitSql(sql, page), bound, list)) {
    list.clear();
    detail::Raise(err);
  }
  return {total, list};
}

// The SQL as given, placeholders bound to the arguments in order, rows mapped by column label.
template <Record L, class... A>
Err GetListBySql2Model(Executor& db, std::string_view sql, std::vector<L>& list, const A&... args) {
  list.clear();
  Err err = detail::SelectList(db, std::string(sql), detail::Args(args...), list);
  if (err) list.clear();
  return err;
}

// Any other statement with bound arguments (a delete whose condition must keep zero values, ...).
// `affected`, when given, receives the number of rows changed.
template <class... A>
Err ExecSql(Executor& db, std::string_view sql, std::uint64_t* affected, const A&... args) {
  mysql::Result r;
  Err err = detail::Run(db, std::string(sql), detail::Args(args...), &r);
  if (!err && affected) *affected = r.affectedRows;
  return err;
}

// ---------------------------------------------------------------------------------------- Tx

using TxStep = std::function<Err(TxHandle&)>;

namespace detail {
Err RunTx(mysql::Pool& db, const std::vector<TxStep>& steps);

template <class F>
TxStep MakeStep(F&& f) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&, TxHandle&>>) {
    return [g = std::forward<F>(f)](TxHandle& tx) mutable -> Err {
      g(tx);
      return {};
    };
  } else {
    return TxStep(std::forward<F>(f));
  }
}
}  // namespace detail

// Runs the steps in order in one transaction on `db` (a pool). A step that returns an error rolls
// back and returns it (later steps are not called); a step that raises (a BizError or anything
// else) rolls back and returns an error with the raised value's text; otherwise commits and
// returns the commit's error. Steps take the transaction and return Err (or nothing).
template <class... F>
  requires(sizeof...(F) > 0 && (std::is_invocable_v<F&, TxHandle&> && ...))
Err Tx(mysql::Pool& db, F&&... steps) {
  return detail::RunTx(db, std::vector<TxStep>{detail::MakeStep(std::forward<F>(steps))...});
}

}  // namespace base::model
