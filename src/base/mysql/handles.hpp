#pragma once
// Internal to base/mysql: owners of Connector/C handles, so every path out of a call frees them.
#include <mysql.h>

#include <memory>

namespace base::mysql::detail {

struct CloseMysql {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct CloseStmt {
  void operator()(MYSQL_STMT* st) const { mysql_stmt_close(st); }
};
struct FreeResult {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};

using MysqlHandle = std::unique_ptr<MYSQL, CloseMysql>;
using StmtHandle = std::unique_ptr<MYSQL_STMT, CloseStmt>;
using ResultHandle = std::unique_ptr<MYSQL_RES, FreeResult>;

}  // namespace base::mysql::detail
