#pragma once
// What a statement takes and gives back: bound values (Arg) and results (Result), plus the few
// facts about SQL text that callers need.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/mysql/datetime.hpp"

namespace base::mysql {

// One bound value. Lists exist for "id in (?)": a list argument expands its placeholder to one
// placeholder per element (an empty list to NULL, which matches nothing).
class Arg {
 public:
  using List = std::vector<Arg>;
  using Value = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, DateTime, List>;

  Arg() = default;  // NULL
  Arg(std::nullptr_t) {}
  Arg(std::nullopt_t) {}
  Arg(bool b) : v_(b) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>)
  Arg(I i) : v_(static_cast<std::int64_t>(i)) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>)
  Arg(I i) : v_(static_cast<std::uint64_t>(i)) {}
  Arg(double d) : v_(d) {}
  Arg(float d) : v_(static_cast<double>(d)) {}
  Arg(std::string s) : v_(std::move(s)) {}
  Arg(std::string_view s) : v_(std::string(s)) {}
  Arg(const char* s) : v_(std::string(s)) {}
  Arg(DateTime t) : v_(t) {}
  Arg(List l) : v_(std::move(l)) {}
  template <class T>
  Arg(const std::optional<T>& o) {
    if (o) *this = Arg(*o);
  }
  template <class T>
    requires(!std::is_same_v<T, Arg>)
  static Arg ListOf(const std::vector<T>& items) {
    List l;
    l.reserve(items.size());
    for (const auto& i : items) l.emplace_back(i);
    return Arg(std::move(l));
  }

  [[nodiscard]] const Value& value() const { return v_; }
  [[nodiscard]] bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }

 private:
  Value v_;
};

// How a statement travels. Auto: a prepared statement with arguments, the text protocol without.
// Cached: always a prepared statement, kept on the connection (with its result binds and column
// descriptions) for the next run of the same text, so a repeat costs one round trip and no
// metadata; for the console's own statements, which repeat, never for user SQL (its values would
// come back as the driver's text of binary values, not the server's own text).
enum class Mode { Auto, Cached };

struct Column {
  std::string name;   // label as the statement names it (the alias when there is one)
  std::string table;  // table alias, may be empty
  int type = 0;       // enum_field_types of Connector/C
  unsigned flags = 0;
};

// Rows of raw text values; std::nullopt is SQL NULL.
using Value = std::optional<std::string>;
using Row = std::vector<Value>;

struct Result {
  std::vector<Column> columns;
  std::vector<Row> rows;
  std::uint64_t affectedRows = 0;  // for statements without a result set
  std::uint64_t lastInsertId = 0;
  bool hasResultSet = false;

  [[nodiscard]] std::vector<std::string> ColumnNames() const;
  // Index of the column with exactly this label, or -1.
  [[nodiscard]] int ColumnIndex(std::string_view name) const;
};

// True only for statements that read: SELECT (without INTO, sequence or lock functions), SHOW,
// DESCRIBE/DESC and EXPLAIN (without ANALYZE), after leading white space, comments and '('. Anything
// else, or text it cannot tell, counts as a write; an executable comment ("/*!...*/") anywhere
// makes it a write too. A SELECT calling a stored function that writes still reads as a read: run
// such statements in a Tx or on a Conn, which never retry.
[[nodiscard]] bool IsReadOnlyStatement(std::string_view sql);

// Backtick-quotes an identifier (doubling backticks inside): `a``b`.
[[nodiscard]] std::string QuoteIdent(std::string_view name);

}  // namespace base::mysql
