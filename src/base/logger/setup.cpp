/*
 * Applies the configured level and output file to a logger, turning an unknown level or a failed
 * open into a start-up error.
 */
#include "base/logger/setup.hpp"

#include <stdexcept>

#include "base/utils/assert/assert.hpp"

namespace base::logger {

void SetupLogger(Logger& logger, const config::Config& conf) {
  Level level = Level::Debug;
  if (conf.Log && !conf.Log->Level.empty()) {
    auto parsed = ParseLevel(conf.Log->Level);
    utils::asserts::IsTrue(parsed.has_value(), "日志级别不存在: %s", conf.Log->Level);
    level = *parsed;
  }
  if (conf.Log && conf.Log->File) {
    try {
      logger.SetOutputFile(conf.Log->File->GetFilename());
    } catch (const std::runtime_error& e) {
      throw utils::PlainTextError(utils::Sprintf("创建日志文件失败: %s", e.what()));
    }
  }
  // Set last, so a failure above leaves the logger's level as it was.
  logger.SetLevel(level);
}

void InitLogger(const config::Config& conf) { SetupLogger(Log(), conf); }

}  // namespace base::logger
