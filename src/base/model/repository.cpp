/*
 * Turns column and order lists into checked SQL text, runs statements, and converts what the
 * driver raises into Err values. The templates in the header join the rendered pieces into a
 * statement, pass it to Run, then map the rows or read a count from them. The renderers can leave
 * partial text in their output after a failure, so the returned Err must be checked first. RunTx
 * drives steps on one transaction and turns a reader's StoreError back into an Err.
 */
#include "base/model/repository.hpp"

#include <cxxabi.h>

#include <cctype>
#include <exception>

#include "base/biz/biz_error.hpp"
#include "base/utils/demangle.hpp"

namespace base::model::detail {
namespace {

// The text of the value being handled (call inside a handler): what() of an exception, a thrown
// text, else the value's type.
std::string RaisedText() {
  // Rethrowing lets typed handlers sort out what RunTx caught with catch (...). With no exception
  // in flight this would call std::terminate.
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (...) {
    auto* t = abi::__cxa_current_exception_type();
    return t ? "raised value of type " + utils::Demangle(t->name()) : "raised value of unknown type";
  }
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool IsIdent(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s.front()))) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

// "name" or "table.name", rendered with backticks; false for anything else.
bool QualifiedName(std::string_view s, std::string& out) {
  // Only the first dot splits: "a.b.c" leaves "b.c" as the column, which IsIdent refuses because
  // of its dot.
  auto dot = s.find('.');
  if (dot == std::string_view::npos) {
    if (!IsIdent(s)) return false;
    out += mysql::QuoteIdent(s);
    return true;
  }
  std::string_view table = s.substr(0, dot), col = s.substr(dot + 1);
  if (!IsIdent(table) || !(IsIdent(col) || col == "*")) return false;
  out += mysql::QuoteIdent(table);
  out += '.';
  out += col == "*" ? std::string("*") : mysql::QuoteIdent(col);
  return true;
}

template <class F>
void SplitTerms(const std::vector<std::string>& items, F&& f) {
  // One item may hold several terms: "id, name" yields "id" and "name". Empty pieces are passed on
  // too, so each callback decides what they mean.
  for (const std::string& item : items) {
    std::string_view rest = item;
    while (true) {
      auto comma = rest.find(',');
      f(Trim(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
}

}  // namespace

Err ConvertError(std::string_view column, std::string_view text, std::string_view type) {
  return Err::New("sql: converting column \"" + std::string(column) + "\" value \"" + std::string(text) + "\" to " +
                  std::string(type));
}

Err RenderColumns(const std::vector<std::string>& cols, std::string& out) {
  out.clear();
  Err err;
  SplitTerms(cols, [&](std::string_view term) {
    // SplitTerms cannot stop early, so later terms are skipped here to keep the first error.
    if (err) return;
    if (!out.empty()) out += ",";
    if (term == "*") {
      out += "*";
    } else if (!QualifiedName(term, out)) {
      err = Err::New("sql: not a column name: \"" + std::string(term) + "\"");
    }
  });
  // Reached with empty text only for an empty list, since a blank term is an error here, unlike in
  // RenderOrder.
  if (!err && out.empty()) out = "*";
  return err;
}

Err RenderOrder(const std::vector<std::string>& order, std::string& out) {
  out.clear();
  Err err;
  SplitTerms(order, [&](std::string_view term) {
    if (err || term.empty()) return;
    auto space = term.find_first_of(" \t");
    std::string_view name = term.substr(0, space);
    std::string_view dir = space == std::string_view::npos ? std::string_view() : Trim(term.substr(space));
    if (!out.empty()) out += ",";
    // QualifiedName accepts "t.*", which cannot be sorted by, hence the extra test for a star.
    bool ok = QualifiedName(name, out) && name.find('*') == std::string_view::npos;
    if (ok && !dir.empty()) {
      if (EqualsIgnoreCase(dir, "asc")) out += " ASC";
      else if (EqualsIgnoreCase(dir, "desc")) out += " DESC";
      else ok = false;
    }
    if (!ok) err = Err::New("sql: not an order term: \"" + std::string(term) + "\"");
  });
  if (!err && out.empty()) out = "`id` DESC";
  return err;
}

Err Run(Executor& db, const std::string& sql, const std::vector<mysql::Arg>& args, mysql::Result* out) {
  try {
    mysql::Result r = db.Exec(sql, args, mysql::Mode::Cached);
    // Assigned only after Exec succeeds, so a failed statement leaves the caller's result
    // untouched.
    if (out) *out = std::move(r);
    return {};
  } catch (const mysql::Error& e) {
    // Keeps the driver's number, which IsDuplicateKey depends on; the general handler below yields
    // code 0.
    return Err::New(e.what(), e.Code());
  } catch (const std::exception& e) {
    return Err::New(e.what());
  }
}

void Raise(const Err& err) { throw StoreError(err); }

std::int64_t CountOf(const mysql::Result& r) {
  if (r.rows.empty() || r.rows[0].empty() || !r.rows[0][0]) return 0;
  const std::string& s = *r.rows[0][0];
  std::int64_t n = 0;
  // Text such as "12x" sets n to 12 before ParseWhole fails, so n alone cannot be trusted.
  return ParseWhole(s, n) ? n : 0;
}

std::optional<std::string> PageCountSql(std::string_view sql) {
  auto select = sql.find("SELECT ");
  auto from = sql.find(" FROM");
  if (select == std::string_view::npos || from == std::string_view::npos || from < select + 7) return std::nullopt;
  // For "SELECT a, b FROM t", select is 0 and from is 11, so the four characters "a, b" are cut
  // out.
  std::string_view columns = sql.substr(select + 7, from - (select + 7));
  std::string out(sql);
  auto at = out.find(columns);
  out.replace(at, columns.size(), "COUNT(*) AS total ");
  return out;
}

std::string PageLimitSql(std::string_view sql, const PageParam& page) {
  // Widened before multiplying so that two large ints do not overflow; page 3 of size 10 gives
  // offset 20.
  std::int64_t offset = static_cast<std::int64_t>(page.PageSize) * (static_cast<std::int64_t>(page.PageNum) - 1);
  return std::string(sql) + " LIMIT " + std::to_string(offset) + ", " + std::to_string(page.PageSize);
}

Err RunTx(mysql::Pool& db, const std::vector<TxStep>& steps) {
  std::optional<mysql::Tx> tx;
  try {
    tx.emplace(db.Begin());
  } catch (const std::exception& e) {
    return Err::New(e.what());
  }
  for (const TxStep& step : steps) {
    Err err;
    try {
      err = step(*tx);
    } catch (const StoreError& e) {
      tx->Rollback();
      // Returns the original Err, so its error number and identity survive the trip through the
      // exception.
      return e.Failure();
    } catch (const biz::BizError& e) {
      tx->Rollback();
      return Err::New(e.Error());
    } catch (...) {
      tx->Rollback();
      // Must stay inside this handler, because RaisedText rethrows the exception being handled.
      return Err::New(RaisedText());
    }
    if (err) {
      tx->Rollback();
      return err;
    }
  }
  try {
    tx->Commit();
  } catch (const std::exception& e) {
    return Err::New(e.what());
  }
  return {};
}

}  // namespace base::model::detail
