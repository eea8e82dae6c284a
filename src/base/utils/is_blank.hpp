#pragma once
// IsBlank: is a value "nothing worth showing"? Absent, false, zero, empty text, a null reference
// or the zero value of its type (a record whose members are all zero). An empty but present list
// or map is NOT blank: an absent list is spelled std::optional<std::vector<...>> (or a null
// pointer), and that one is blank.
//
// JSON values follow the same rule: null, false, 0 and "" are blank; arrays and objects never are
// (they are present lists and maps). Records are judged on the record itself, before conversion.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>

namespace base::utils {

bool IsBlank(const boost::json::value& v);

namespace blank_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsTimePoint : std::false_type {};
template <class C, class D>
struct IsTimePoint<std::chrono::time_point<C, D>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
concept Container = requires(const T& t) {
  t.begin();
  t.end();
  { t.empty() } -> std::convertible_to<bool>;
};
template <class T>
concept Described = boost::describe::has_describe_members<T>::value;

// The zero value test for a member of a record: here an empty container counts as zero, since
// a default-constructed record holds empty containers.
template <class T>
bool IsZero(const T& v);

template <class T>
bool AllMembersZero(const T& v) {
  bool all = true;
  using Members = boost::describe::describe_members<T, boost::describe::mod_any_access | boost::describe::mod_inherited>;
  boost::mp11::mp_for_each<Members>([&](auto d) {
    if (all && !IsZero(v.*d.pointer)) all = false;
  });
  return all;
}

template <class T>
bool BlankValue(const T& v, bool asMember) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (std::is_pointer_v<T>) {
    if constexpr (std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>) return v == nullptr || *v == '\0';
    else return v == nullptr;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string_view(v).empty();
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return IsBlank(v);
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (requires { { v.IsZero() } -> std::convertible_to<bool>; }) {
    return v.IsZero();  // date-times and other values that know their zero
  } else if constexpr (IsTimePoint<T>::value) {
    return v.time_since_epoch().count() == 0;
  } else if constexpr (IsDuration<T>::value) {
    return v.count() == 0;
  } else if constexpr (requires { v.get(); static_cast<bool>(v); }) {
    return !static_cast<bool>(v);  // smart pointers
  } else if constexpr (requires { v.target_type(); }) {
    return !static_cast<bool>(v);  // std::function
  } else if constexpr (Described<T>) {
    return AllMembersZero(v);
  } else if constexpr (Container<T>) {
    return asMember && v.empty();
  } else if constexpr (requires { v == T{}; }) {
    return static_cast<bool>(v == T{});
  } else {
    return false;
  }
}

template <class T>
bool IsZero(const T& v) {
  return BlankValue(v, true);
}

}  // namespace blank_detail

template <class T>
bool IsBlank(const T& v) {
  return blank_detail::BlankValue(v, false);
}

}  // namespace base::utils
