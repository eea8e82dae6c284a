#include "base/ctx/throw_trace.hpp"
#include "base/ctx/throw_record.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

#include "base/biz/biz_error.hpp"

namespace base::ctx {

namespace {

std::string Demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = (status == 0 && d) ? d : name;
  std::free(d);
  return out;
}

}  // namespace

std::string StackTrace::ToString() const {
  std::string out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // A return address points after the call; look up the call instruction itself.
    auto* pc = static_cast<char*>(frames[i]) - 1;
    Dl_info info{};
    char buf[64];
    if (i) out += '\n';
    out += "  at ";
    if (dladdr(pc, &info) && info.dli_sname) {
      out += Demangle(info.dli_sname);
      std::snprintf(buf, sizeof buf, "+0x%zx", static_cast<std::size_t>(pc - static_cast<char*>(info.dli_saddr)));
      out += buf;
    } else {
      out += "??";
    }
    if (info.dli_fname) {
      const char* slash = std::strrchr(info.dli_fname, '/');
      out += " (";
      out += slash ? slash + 1 : info.dli_fname;
      std::snprintf(buf, sizeof buf, "+0x%zx", static_cast<std::size_t>(pc - static_cast<char*>(info.dli_fbase)));
      out += buf;
      out += ')';
    }
  }
  return out;
}

std::shared_ptr<const StackTrace> CurrentExceptionTrace() {
  const throw_detail::ThrowRecord& r = throw_detail::CurrentRecord();
  if (r.n == 0) return nullptr;
  bool same = false;
  try {
    throw;  // rethrow does not go through __cxa_throw, so the record stays
  } catch (const biz::BizError&) {
    return nullptr;
  } catch (const std::exception& e) {
    same = dynamic_cast<const void*>(&e) == r.object;
  } catch (...) {
    // Non-class values (a thrown text, a number): the type is the best match available.
    const std::type_info* t = abi::__cxa_current_exception_type();
    same = t && r.type && *t == *r.type;
  }
  if (!same) return nullptr;
  auto st = std::make_shared<StackTrace>();
  st->frames.assign(r.frames, r.frames + r.n);
  return st;
}

}  // namespace base::ctx

