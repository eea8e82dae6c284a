#pragma once
// Process-wide handles, set once during start-up and only read afterwards.
#include "base/logger/logger.hpp"

namespace base::global {

// The shared logger; the same object as base::logger::Log().
inline logger::Logger& Log() { return logger::Log(); }

}  // namespace base::global
