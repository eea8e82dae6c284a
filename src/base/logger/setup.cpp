/*
 * Turns the log section of the configuration into a logger's output and level, stopping at the
 * first bad setting.
 */
#include "base/logger/setup.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "base/utils/assert/assert.hpp"

namespace base::logger {

void SetupLogger(Logger& logger, const config::Config& conf) {
  Level level = Level::Debug;
  if (conf.Log && !conf.Log->Level.empty()) {
    auto parsed = ParseLevel(conf.Log->Level);
    if (!parsed) throw utils::PlainTextError(fmt::format("日志级别不存在: {}", conf.Log->Level));
    level = *parsed;
  }
  if (conf.Log && conf.Log->File) {
    try {
      logger.SetOutputFile(conf.Log->File->GetFilename());
    } catch (const std::runtime_error& e) {
      throw utils::PlainTextError(fmt::format("创建日志文件失败: {}", e.what()));
    }
  }
  // Reached only once the name has parsed and any file has opened, so a failed setup leaves the
  // level unchanged.
  logger.SetLevel(level);
}

void InitLogger(const config::Config& conf) { SetupLogger(Log(), conf); }

}  // namespace base::logger
