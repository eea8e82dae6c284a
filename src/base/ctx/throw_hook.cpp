// Interposes the C++ runtime's throw to record where non-business exceptions are raised. The
// executable's definition wins over libstdc++'s for every caller in the process, including
// shared libraries; RTLD_NEXT reaches the real one. This file must not include <cxxabi.h>: the
// compiler's own declaration of __cxa_throw (void* for the type) would conflict with it.
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "base/biz/biz_error.hpp"
#include "base/ctx/throw_record.hpp"

namespace base::ctx::throw_detail {

namespace {

thread_local ThrowRecord tRecord;

using CxaThrow = void (*)(void*, void*, void (*)(void*));

CxaThrow RealThrow() {
  static const CxaThrow real = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
  return real;
}

// True when a `catch (const BizError&)` would take an object of type t.
bool IsBizError(const std::type_info* t, void* obj) {
  if (t == nullptr) return false;
  if (*t == typeid(biz::BizError)) return true;
  void* p = obj;
  return typeid(biz::BizError).__do_catch(t, &p, 1);
}

// The unwinder loads and initialises lazily; do it at start-up, not on the first failure.
[[maybe_unused]] const int kWarm = [] {
  void* f[2];
  backtrace(f, 2);
  RealThrow();
  return 0;
}();

}  // namespace

ThrowRecord& CurrentRecord() { return tRecord; }

}  // namespace base::ctx::throw_detail

extern "C" [[noreturn]] void __cxa_throw(void* thrown, void* type, void (*dest)(void*)) {
  using namespace base::ctx::throw_detail;
  const auto* t = static_cast<const std::type_info*>(type);
  if (!IsBizError(t, thrown)) {
    ThrowRecord& r = tRecord;
    void* f[kMaxFrames + 2];
    int n = backtrace(f, kMaxFrames + 2);
    // The trace starts at the thrower: past this function's own frame and any frame of a
    // backtrace interposer (AddressSanitizer's adds one), found by our return address.
    void* caller = __builtin_extract_return_addr(__builtin_return_address(0));
    int skip = n > 0 ? 1 : 0;
    for (int i = 0; i < n && i < 4; ++i) {
      if (f[i] == caller) {
        skip = i;
        break;
      }
    }
    r.n = n - skip > kMaxFrames ? kMaxFrames : n - skip;
    if (r.n > 0) std::memcpy(r.frames, f + skip, sizeof(void*) * static_cast<std::size_t>(r.n));
    else r.n = 0;
    r.object = thrown;
    r.type = t;
  }
  CxaThrow real = RealThrow();
  if (!real) std::abort();
  real(thrown, type, dest);
  std::abort();  // not reached: the real one does not return
}
