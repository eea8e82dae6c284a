#pragma once
// Configures the shared logger from the `log` section of the configuration.
#include "base/config/config.hpp"
#include "base/logger/logger.hpp"

namespace base::logger {

// Level (debug when empty or without a log section) and output (standard error, or the file of
// log.file opened for appending). Raises base::utils::PlainTextError with the start-up message for
// an unknown level name or a file that cannot be opened.
void SetupLogger(Logger& logger, const config::Config& conf);

// SetupLogger on the shared logger, which base::global::Log() then names.
void InitLogger(const config::Config& conf);

}  // namespace base::logger
