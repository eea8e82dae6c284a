/*
 * Turns a raised value into text and writes a cause, behind the caller's message, to the error
 * log.
 */
#include "base/biz/assert.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "base/global/global.hpp"
#include "base/utils/demangle.hpp"

namespace base::biz {

using utils::Demangle;

std::string ExceptionText(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    // Rethrowing lets the handlers below sort the value by type.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    // A thrown null pointer gives an empty text, since a std::string cannot be built from null.
    return s ? s : "";
  } catch (...) {
    auto* t = abi::__cxa_current_exception_type();
    return t ? "raised value of type " + Demangle(t->name()) : "raised value of unknown type";
  }
}

namespace detail {
void LogCause(const logger::Where& msg, const std::string& cause) {
  std::string line(msg.text);
  line += ": ";
  line += cause;
  global::Log().Write(logger::Level::Error, msg.loc, {}, line);
}
}  // namespace detail

}  // namespace base::biz
