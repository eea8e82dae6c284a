#pragma once
// Business-rule assertions: each raises a BizError (code 400) with a user-facing message.
//
// "An error" here is any error value the lower layers return. ErrIsNil and ErrIsNilAppendErr
// accept all of these (nothing present = no error):
//   std::exception_ptr, std::error_code, std::optional<std::string>, std::optional<E> of any of
//   these, a plain std::string (non-empty = error), a (smart) pointer to std::exception,
//   a std::exception itself, and any type with an explicit bool plus Error()/Text()/message()/what().
// Customise further by specialising base::biz::ErrorTraits<E> { static bool Present(const E&);
// static std::string Text(const E&); }.
#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "base/biz/biz_error.hpp"
#include "base/logger/logger.hpp"
#include "base/utils/sprintf.hpp"

namespace base::biz {

// The text of a raised value: what() of std::exception, the text of a thrown string, else a
// description of the value's type.
std::string ExceptionText(const std::exception_ptr& e);

template <class E, class = void>
struct ErrorTraits;

namespace detail {
template <class E>
concept HasError = requires(const E& e) { { e.Error() } -> std::convertible_to<std::string_view>; };
template <class E>
concept HasText = requires(const E& e) { { e.Text() } -> std::convertible_to<std::string_view>; };
template <class E>
concept HasMessage = requires(const E& e) { { e.message() } -> std::convertible_to<std::string>; };
template <class E>
concept HasWhat = requires(const E& e) { { e.what() } -> std::convertible_to<const char*>; };
template <class E>
concept Testable = requires(const E& e) { static_cast<bool>(e); };
template <class E>
concept PointerLike = requires(const E& e) {
  { *e };
  static_cast<bool>(e);
} && !std::is_same_v<E, std::exception_ptr>;
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <>
struct ErrorTraits<std::exception_ptr> {
  static bool Present(const std::exception_ptr& e) { return static_cast<bool>(e); }
  static std::string Text(const std::exception_ptr& e) { return ExceptionText(e); }
};

template <>
struct ErrorTraits<std::error_code> {
  static bool Present(const std::error_code& e) { return static_cast<bool>(e); }
  static std::string Text(const std::error_code& e) { return e.message(); }
};

template <>
struct ErrorTraits<std::string> {
  static bool Present(const std::string& e) { return !e.empty(); }
  static std::string Text(const std::string& e) { return e; }
};

template <class T>
struct ErrorTraits<std::optional<T>> {
  static bool Present(const std::optional<T>& e) {
    if (!e) return false;
    if constexpr (std::is_same_v<T, std::string>) return true;  // a present text is an error even if empty
    else return ErrorTraits<T>::Present(*e);
  }
  static std::string Text(const std::optional<T>& e) {
    if (!e) return {};
    if constexpr (std::is_same_v<T, std::string>) return *e;
    else return ErrorTraits<T>::Text(*e);
  }
};

// A caught exception object passed as the error itself.
template <class E>
struct ErrorTraits<E, std::enable_if_t<std::is_base_of_v<std::exception, E>>> {
  static bool Present(const E&) { return true; }
  static std::string Text(const E& e) { return e.what(); }
};

// Pointers and smart pointers to an error value.
template <class P>
struct ErrorTraits<P, std::enable_if_t<detail::PointerLike<P> && !std::is_base_of_v<std::exception, P> &&
                                       !detail::IsOptional<P>::value>> {
  using Pointee = std::remove_cvref_t<decltype(*std::declval<const P&>())>;
  static bool Present(const P& p) {
    if (!p) return false;
    if constexpr (std::is_base_of_v<std::exception, Pointee>) return true;
    else return ErrorTraits<Pointee>::Present(*p);
  }
  static std::string Text(const P& p) {
    if (!p) return {};
    if constexpr (std::is_base_of_v<std::exception, Pointee>) return p->what();
    else return ErrorTraits<Pointee>::Text(*p);
  }
};

// Error-value classes of our own layers: explicit bool plus a text accessor.
template <class E>
struct ErrorTraits<E, std::enable_if_t<!std::is_base_of_v<std::exception, E> && !detail::PointerLike<E> &&
                                       !detail::IsOptional<E>::value && detail::Testable<E> &&
                                       (detail::HasError<E> || detail::HasText<E> || detail::HasMessage<E> ||
                                        detail::HasWhat<E>)>> {
  static bool Present(const E& e) { return static_cast<bool>(e); }
  static std::string Text(const E& e) {
    if constexpr (detail::HasError<E>) return std::string(std::string_view(e.Error()));
    else if constexpr (detail::HasText<E>) return std::string(std::string_view(e.Text()));
    else if constexpr (detail::HasMessage<E>) return std::string(e.message());
    else return std::string(e.what());
  }
};

template <class E>
bool ErrPresent(const E& e) {
  return ErrorTraits<std::remove_cvref_t<E>>::Present(e);
}
template <class E>
std::string ErrText(const E& e) {
  return ErrorTraits<std::remove_cvref_t<E>>::Text(e);
}

namespace detail {
template <class... A>
std::string Message(std::string_view msg, const A&... args) {
  if constexpr (sizeof...(A) == 0) return std::string(msg);
  else return utils::Sprintf(msg, args...);
}
void LogCause(const logger::Where& msg, const std::string& cause);
}  // namespace detail

// Raises BizError(msg formatted with args) when err is present; logs "msg: <error text>" (msg
// unformatted) at error level first, with the caller's position.
template <class E, class... A>
void ErrIsNil(const E& err, logger::Where msg, const A&... args) {
  if (!ErrPresent(err)) return;
  detail::LogCause(msg, ErrText(err));
  throw NewBizErr(detail::Message(msg.text, args...));
}

// Raises BizError(msg with the error's text as its one %s argument) when err is present.
template <class E>
void ErrIsNilAppendErr(const E& err, std::string_view msg) {
  if (!ErrPresent(err)) return;
  throw NewBizErr(utils::Sprintf(msg, ErrText(err)));
}

template <class... A>
void IsTrue(bool condition, std::string_view msg, const A&... args) {
  if (!condition) throw NewBizErr(detail::Message(msg, args...));
}

template <class... A>
void NotEmpty(std::string_view text, std::string_view msg, const A&... args) {
  if (text.empty()) throw NewBizErr(detail::Message(msg, args...));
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
  if (nil) throw NewBizErr(std::string(msg));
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
  if (!detail::SameValue(a, b)) throw NewBizErr(std::string(msg));
}

}  // namespace base::biz
