#include "base/starter/connect_mysql.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/global/global.hpp"

namespace base::starter {

std::shared_ptr<mysql::Pool> ConnectMysql(const std::optional<config::Mysql>& m) {
  if (!m || m->DbName.empty()) global::Log().Panic("未找到数据库配置信息");

  // Only the address: user name and password stay out of the log.
  global::Log().Info(fmt::format("连接mysql [{}]", m->Host));
  std::shared_ptr<mysql::Pool> pool;
  try {
    auto opts = mysql::Options::FromConfig(m->Host, m->Username, m->Password, m->DbName, m->Config, m->Session);
    opts.maxIdle = std::max(0, m->MaxIdleConns);
    opts.maxOpen = std::max(0, m->MaxOpenConns);
    pool = mysql::Pool::Open(std::move(opts));
  } catch (const std::exception& e) {
    global::Log().Panic(fmt::format("连接mysql失败! [{}]", e.what()));
  }
  return pool;
}

}  // namespace base::starter
