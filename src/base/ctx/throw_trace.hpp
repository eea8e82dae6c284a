#pragma once
// Where a failure was raised. Every throw of a non-business exception records the raw return
// addresses of the throwing thread (a few microseconds, no symbol lookup); the request context
// takes the record when it catches that same exception, and the operation log symbolises it.
// Business errors (BizError) are expected outcomes and record nothing.
#include <memory>
#include <string>
#include <vector>

namespace base::ctx {

struct StackTrace {
  std::vector<void*> frames;  // innermost first, the throw machinery already dropped
  // One line per frame: "  at <function>+0x<offset> (<module>)", or the module and offset when
  // no symbol is known (resolve those with addr2line -e <module>).
  std::string ToString() const;
};

// Call inside a catch block: the stack recorded when the exception being handled was thrown on
// this thread, or null (a business error, thrown elsewhere, or overwritten by a later throw).
std::shared_ptr<const StackTrace> CurrentExceptionTrace();

}  // namespace base::ctx
