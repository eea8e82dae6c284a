// Source locations with chosen file names, as the compiler would record them for sources in and
// outside the module tree.
#include <source_location>

namespace logger_test {

#line 23 "/home/u/src/quillon/base/starter/web_server.cpp"
std::source_location InModuleTree() { return std::source_location::current(); }
#line 46 "/build/quillon/base/ctx/quillon/log_handler.cpp"
std::source_location TwoMarks() { return std::source_location::current(); }
#line 7 "/usr/include/fmt/core.h"
std::source_location InLibrary() { return std::source_location::current(); }

}  // namespace logger_test
