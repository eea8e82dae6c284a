#pragma once
// Business-rule assertions: each raises biz::ClientError (code 400) with a user-facing message.
// They stay for the callers that still use them; new code writes the test itself:
//   if (!found) throw biz::NotFound("机器不存在");
//
// "An error" for ErrIsNil and ErrIsNilAppendErr is an error value of the lower layers (nothing
// present = no error): model::Err or any value with an explicit bool and Error(), a
// std::exception_ptr, a std::error_code, a text (non-empty = error), a std::exception, or an
// optional of any of these.
//
// Messages with arguments are fmt format strings ("{}不存在").
#include <concepts>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/biz/errors.hpp"
#include "base/logger/logger.hpp"

namespace base::biz {

// The text of a raised value: what() of std::exception, the text of a thrown string, else a
// description of the value's type.
std::string ExceptionText(const std::exception_ptr& e);

namespace detail {
template <class E>
concept ErrorValue = requires(const E& e) {
  static_cast<bool>(e);
  { e.Error() } -> std::convertible_to<std::string_view>;
};

// The text of an error value, or nothing when it holds no error.
inline std::optional<std::string> Cause(const std::exception_ptr& e) {
  return e ? std::optional<std::string>(ExceptionText(e)) : std::nullopt;
}
inline std::optional<std::string> Cause(const std::error_code& e) {
  return e ? std::optional<std::string>(e.message()) : std::nullopt;
}
inline std::optional<std::string> Cause(const std::string& e) {
  return e.empty() ? std::nullopt : std::optional<std::string>(e);
}
inline std::optional<std::string> Cause(const std::exception& e) { return std::string(e.what()); }
template <ErrorValue E>
std::optional<std::string> Cause(const E& e) {
  return e ? std::optional<std::string>(std::string(std::string_view(e.Error()))) : std::nullopt;
}
template <class T>
std::optional<std::string> Cause(const std::optional<T>& e) {
  if (!e) return std::nullopt;
  if constexpr (std::is_same_v<T, std::string>) return *e;  // a present text is an error even if empty
  else return Cause(*e);
}
}  // namespace detail

namespace detail {
void LogCause(const logger::Where& msg, const std::string& cause);
}  // namespace detail

// Raises BizError(msg formatted with args) when err is present; logs "msg: <error text>" (msg
// unformatted) at error level first, with the caller's position. The message carries that
// position, so it is checked when formatted rather than when compiled.
template <class E, class... A>
void ErrIsNil(const E& err, logger::Where msg, const A&... args) {
  auto cause = detail::Cause(err);
  if (!cause) return;
  detail::LogCause(msg, *cause);
  if constexpr (sizeof...(A) == 0) throw ClientError(std::string(msg.text));
  else throw ClientError(fmt::format(fmt::runtime(msg.text), args...));
}

// Raises BizError(msg with the error's text as its one {} argument) when err is present.
template <class E>
void ErrIsNilAppendErr(const E& err, fmt::format_string<const std::string&> msg) {
  auto cause = detail::Cause(err);
  if (!cause) return;
  const std::string& text = *cause;
  throw ClientError(fmt::format(msg, text));
}

template <class... A>
void IsTrue(bool condition, fmt::format_string<A...> msg, A&&... args) {
  if (!condition) throw ClientError(fmt::format(msg, std::forward<A>(args)...));
}

template <class... A>
void NotEmpty(std::string_view text, fmt::format_string<A...> msg, A&&... args) {
  if (text.empty()) throw ClientError(fmt::format(msg, std::forward<A>(args)...));
}

// Raises when the value is a null reference: a null (smart) pointer, an empty optional or an
// empty function.
template <class T>
void NotNil(const T& value, std::string_view msg) {
  bool nil;
  if constexpr (std::is_same_v<T, std::nullptr_t>) nil = true;
  else if constexpr (std::is_pointer_v<T>) nil = value == nullptr;
  else if constexpr (requires { value.has_value(); }) nil = !value.has_value();
  else if constexpr (requires { static_cast<bool>(value); }) nil = !static_cast<bool>(value);
  else nil = false;  // a plain value is never null
  if (nil) throw ClientError(std::string(msg));
}

namespace detail {
template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view>;
template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

// Equal in kind and value. Integers of different widths compare by value, texts of different
// representations as text; values of unrelated kinds (a number and a text) are never equal.
template <class A, class B>
bool SameValue(const A& a, const B& b) {
  if constexpr (TextLike<A> && TextLike<B>) return std::string_view(a) == std::string_view(b);
  else if constexpr (Integer<A> && Integer<B>) return std::cmp_equal(a, b);
  else if constexpr (std::is_same_v<A, B>) {
    if constexpr (requires { a == b; }) return static_cast<bool>(a == b);
    else return false;
  } else return false;
}
}  // namespace detail

template <class A, class B>
void IsEquals(const A& a, const B& b, std::string_view msg) {
  if (!detail::SameValue(a, b)) throw ClientError(std::string(msg));
}

}  // namespace base::biz
