#pragma once
// Moving values between records by field name at run time, over the field descriptions of
// base/model/describe.hpp (QUILLON_RECORD):
//
//   Copy(entity, form)        field by field, matching names; a sequence of records appends
//   Map2Struct(values, rec)   fills a record from loosely typed values (text from command output)
//
// "Pointers" here are std::optional, std::shared_ptr, std::unique_ptr (allocated on demand) and
// raw pointers (followed, never allocated). Both routines return an error value and never roll
// back: fields written before a failure keep their new values.
#include <boost/describe.hpp>
#include <boost/mp11.hpp>

#include <any>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/model/describe.hpp"
#include "base/model/error.hpp"
#include "base/utils/strings.hpp"

namespace base::utils {

// "user_name" -> "UserName", "USER_NAME" -> "USERNAME": "_" becomes a word break, the first
// letter of every word is upper-cased (others keep their case), then the breaks go.
std::string Case2Camel(std::string_view name);

// The first letter of every word upper-cased; word breaks are ASCII characters other than
// letters, digits and "_" (so "cpu_us" stays one word: "Cpu_us").
std::string TitleWords(std::string_view s);

namespace copy_detail {

using model::Err;

// ---- pointers -------------------------------------------------------------------------------

template <class T> struct Ptr : std::false_type {};
template <class U> struct Ptr<std::optional<U>> : std::true_type {
  using pointee = U;
  static constexpr bool kCanAlloc = std::is_default_constructible_v<U>;
  static bool IsNull(const std::optional<U>& p) { return !p.has_value(); }
  static void Reset(std::optional<U>& p) { p.reset(); }
  static void Alloc(std::optional<U>& p) { p.emplace(); }
  static U& Deref(std::optional<U>& p) { return *p; }
  static const U& Deref(const std::optional<U>& p) { return *p; }
};
template <class U> struct Ptr<std::shared_ptr<U>> : std::true_type {
  using pointee = U;
  static constexpr bool kCanAlloc = std::is_default_constructible_v<U> && !std::is_const_v<U>;
  static bool IsNull(const std::shared_ptr<U>& p) { return p == nullptr; }
  static void Reset(std::shared_ptr<U>& p) { p.reset(); }
  static void Alloc(std::shared_ptr<U>& p) {
    if constexpr (kCanAlloc) p = std::make_shared<U>();
  }
  static U& Deref(const std::shared_ptr<U>& p) { return *p; }
};
template <class U, class D> struct Ptr<std::unique_ptr<U, D>> : std::true_type {
  using pointee = U;
  static constexpr bool kCanAlloc =
      std::is_default_constructible_v<U> && !std::is_const_v<U> && std::is_same_v<D, std::default_delete<U>>;
  static bool IsNull(const std::unique_ptr<U, D>& p) { return p == nullptr; }
  static void Reset(std::unique_ptr<U, D>& p) { p.reset(); }
  static void Alloc(std::unique_ptr<U, D>& p) {
    if constexpr (kCanAlloc) p = std::make_unique<U>();
  }
  static U& Deref(const std::unique_ptr<U, D>& p) { return *p; }
};
template <class U> struct Ptr<U*> : std::true_type {
  using pointee = U;
  static constexpr bool kCanAlloc = false;  // who would own it?
  static bool IsNull(U* p) { return p == nullptr; }
  static void Reset(U*& p) { p = nullptr; }
  static void Alloc(U*&) {}
  static U& Deref(U* p) { return *p; }
};

template <class T>
inline constexpr bool kIsPtr = Ptr<std::remove_cv_t<T>>::value;

template <class T> struct Vec : std::false_type {};
template <class U, class A> struct Vec<std::vector<U, A>> : std::true_type { using elem = U; };
template <class T>
inline constexpr bool kIsVec = Vec<std::remove_cv_t<T>>::value;

template <class T> struct Arr : std::false_type {};
template <class U, std::size_t N> struct Arr<std::array<U, N>> : std::true_type {};
template <class T> struct MapT : std::false_type {};
template <class K, class V, class C, class A> struct MapT<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A> struct MapT<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
inline constexpr bool kIsRecord = model::Record<std::remove_cv_t<T>>;

// `IndirectType`: through pointer types and sequence element types.
template <class T, class = void> struct IndirectTypeOf { using type = std::remove_cv_t<T>; };
template <class T>
  requires kIsPtr<T>
struct IndirectTypeOf<T> {
  using type = typename IndirectTypeOf<typename Ptr<std::remove_cv_t<T>>::pointee>::type;
};
template <class T>
  requires(kIsVec<T> && !kIsPtr<T>)
struct IndirectTypeOf<T> {
  using type = typename IndirectTypeOf<typename Vec<std::remove_cv_t<T>>::elem>::type;
};
template <class T>
using IndirectType = typename IndirectTypeOf<T>::type;

// `Indirect`: follows pointers; calls onValue(value&) or, at a null pointer, onNull().
template <class T, class F, class N>
void WithIndirect(T& v, F&& onValue, N&& onNull) {
  if constexpr (kIsPtr<T>) {
    using P = Ptr<std::remove_cv_t<T>>;
    if (P::IsNull(v)) {
      onNull();
    } else {
      copy_detail::WithIndirect(P::Deref(v), onValue, onNull);
    }
  } else {
    onValue(v);
  }
}

// ---- numbers --------------------------------------------------------------------------------

template <class T>
inline constexpr bool kIsNumber =
    (std::is_arithmetic_v<std::remove_cv_t<T>> && !std::is_same_v<std::remove_cv_t<T>, bool>) ||
    std::is_enum_v<std::remove_cv_t<T>>;

template <class T> struct NumBase { using type = T; };
template <class T>
  requires std::is_enum_v<T>
struct NumBase<T> { using type = std::underlying_type_t<T>; };
template <class T>
using NumBaseT = typename NumBase<std::remove_cv_t<T>>::type;

// A floating value as an integer of type I: truncated toward zero; values an int64/uint64
// cannot hold give the int64 minimum pattern (as the hardware conversion does), never UB.
template <class I>
I FloatToInt(double d) {
  using B = NumBaseT<I>;
  constexpr double kTwo63 = 9223372036854775808.0;
  constexpr double kTwo64 = 18446744073709551616.0;
  std::uint64_t bits;
  if (d > -kTwo63 - 1025.0 && d < kTwo63) {
    bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
  } else if (std::is_unsigned_v<B> && d >= kTwo63 && d < kTwo64) {
    bits = static_cast<std::uint64_t>(d);
  } else {
    bits = std::uint64_t{1} << 63;
  }
  return static_cast<I>(static_cast<B>(bits));
}

// Casts between numeric kinds: integers wrap, floating values truncate toward zero.
template <class To, class From>
To NumberCast(From v) {
  using TB = NumBaseT<To>;
  using FB = NumBaseT<From>;
  const FB f = static_cast<FB>(v);
  if constexpr (std::is_floating_point_v<FB> && std::is_integral_v<TB>) {
    return copy_detail::FloatToInt<To>(static_cast<double>(f));
  } else {
    return static_cast<To>(static_cast<TB>(f));
  }
}

template <class T>
inline constexpr bool kIsByteSeq = std::is_same_v<std::remove_cv_t<T>, std::vector<std::uint8_t>> ||
                                   std::is_same_v<std::remove_cv_t<T>, std::vector<char>> ||
                                   std::is_same_v<std::remove_cv_t<T>, std::vector<std::int8_t>>;

// ---- `set` ----------------------------------------------------------------------------------

template <class D, class S>
inline constexpr bool kConvertible =
    (std::is_same_v<std::remove_cv_t<D>, std::remove_cv_t<S>> && std::is_copy_assignable_v<D>) ||
    (kIsNumber<D> && kIsNumber<S>) ||
    (std::is_same_v<std::remove_cv_t<D>, std::string> && kIsByteSeq<S>) ||
    (kIsByteSeq<D> && std::is_same_v<std::remove_cv_t<S>, std::string>);

template <class D, class S>
void Convert(D& dst, const S& src) {
  if constexpr (std::is_same_v<std::remove_cv_t<D>, std::remove_cv_t<S>>) {
    dst = src;
  } else if constexpr (kIsNumber<D> && kIsNumber<S>) {
    dst = copy_detail::NumberCast<D>(src);
  } else {
    dst = D(src.begin(), src.end());
  }
}

// The value-scanning operation of the SQL layer: Err Scan(const std::any&).
template <class D>
concept Scanner = requires(D& d, const std::any& v) {
  { d.Scan(v) } -> std::convertible_to<Err>;
};

// Stores `src` into `dst` when a rule takes it; false when none does.
template <class D, class S>
bool Set(D& dst, const S& src) {
  if constexpr (kIsPtr<D>) {
    using P = Ptr<std::remove_cv_t<D>>;
    if constexpr (kIsPtr<S>) {
      if (Ptr<std::remove_cv_t<S>>::IsNull(src)) {
        P::Reset(dst);
        return true;
      }
    }
    if (P::IsNull(dst)) {
      if constexpr (!P::kCanAlloc) {
        return false;
      } else {
        P::Alloc(dst);  // stays even when nothing below takes the value
      }
    }
    if constexpr (std::is_const_v<typename P::pointee>) {
      return false;
    } else {
      return copy_detail::Set(P::Deref(dst), src);
    }
  } else if constexpr (kConvertible<D, S>) {
    copy_detail::Convert(dst, src);
    return true;
  } else if constexpr (Scanner<D> && std::is_copy_constructible_v<S>) {
    return !static_cast<bool>(Err(dst.Scan(std::any(src))));
  } else if constexpr (kIsPtr<S>) {
    using P = Ptr<std::remove_cv_t<S>>;
    if (P::IsNull(src)) return true;
    return copy_detail::Set(dst, std::as_const(P::Deref(src)));
  } else {
    return false;
  }
}

// ---- fields and methods by name ---------------------------------------------------------------

// Calls f(member&) for the field named `name` (the shallowest one); false when there is none.
template <class T, class F>
bool VisitField(T& obj, std::string_view name, F&& f) {
  using R = std::remove_const_t<T>;
  const model::FieldInfo* want = model::FindField<R>(name);
  if (want == nullptr) return false;
  model::ForEachField(obj, [&](const model::FieldInfo& fi, auto& m) {
    if (&fi == want) f(m);
  });
  return true;
}

template <class P> struct MemFn : std::false_type {};
template <class R, class C, class... A> struct MemFn<R (C::*)(A...)> : std::true_type {
  using result = R;
  static constexpr std::size_t arity = sizeof...(A);
  static constexpr bool isConst = false;
};
template <class R, class C, class... A> struct MemFn<R (C::*)(A...) const> : MemFn<R (C::*)(A...)> {
  static constexpr bool isConst = true;
};
template <class R, class C, class... A> struct MemFn<R (C::*)(A...) noexcept> : MemFn<R (C::*)(A...)> {};
template <class R, class C, class... A> struct MemFn<R (C::*)(A...) const noexcept> : MemFn<R (C::*)(A...) const> {};

// Calls f(descriptor) for every described public member function of T and of its described
// bases (bases first).
template <class T, class F>
void ForEachMethod(F&& f) {
  using namespace boost::describe;
  if constexpr (has_describe_bases<T>::value) {
    boost::mp11::mp_for_each<describe_bases<T, mod_public>>([&](auto B) {
      using Base = typename decltype(B)::type;
      copy_detail::ForEachMethod<Base>(f);
    });
  }
  if constexpr (has_describe_members<T>::value) {
    boost::mp11::mp_for_each<describe_members<T, mod_public | mod_function>>([&](auto D) { f(D); });
  }
}

// Calls the described one-argument method `name` of obj with `arg` when `arg` fits it.
template <class T, class A>
bool CallSetterMethod(T& obj, std::string_view name, const A& arg) {
  bool called = false;
  if constexpr (!std::is_const_v<T>) {
    copy_detail::ForEachMethod<T>([&](auto D) {
      using P = std::remove_cv_t<decltype(D.pointer)>;
      if constexpr (MemFn<P>::value) {
        if constexpr (MemFn<P>::arity == 1 && std::is_invocable_v<P, T&, const A&>) {
          if (!called && name == D.name) {
            (obj.*D.pointer)(arg);
            called = true;
          }
        }
      }
    });
  }
  return called;
}

// Calls f(result) of the described const method `name` of obj that takes no argument and
// returns a value.
template <class T, class F>
void CallGetterMethod(const T& obj, std::string_view name, F&& f) {
  {
    bool called = false;
    copy_detail::ForEachMethod<T>([&](auto D) {
      using P = std::remove_cv_t<decltype(D.pointer)>;
      if constexpr (MemFn<P>::value) {
        if constexpr (MemFn<P>::arity == 0 && MemFn<P>::isConst && !std::is_void_v<typename MemFn<P>::result>) {
          if (!called && name == D.name) {
            called = true;
            f((obj.*D.pointer)());
          }
        }
      }
    });
  }
}

// ---- Copy -----------------------------------------------------------------------------------

template <class D, class S>
Err CopyInto(D& dst, const S& from);

template <class DR, class SR>
Err CopyFields(DR& dst, const SR& src) {
  Err err;
  model::ForEachField(src, [&](const model::FieldInfo& fi, const auto&) {
    if (err) return;
    copy_detail::VisitField(src, fi.name, [&](const auto& sval) {
      const bool found = copy_detail::VisitField(dst, fi.name, [&](auto& dval) {
        if constexpr (!std::is_const_v<std::remove_reference_t<decltype(dval)>>) {
          if (!copy_detail::Set(dval, sval)) err = copy_detail::CopyInto(dval, sval);
        }
      });
      if (!found) copy_detail::CallSetterMethod(dst, fi.name, sval);
    });
  });
  if (err) return err;
  model::ForEachField(dst, [&](const model::FieldInfo& fi, auto&) {
    copy_detail::CallGetterMethod(src, fi.name, [&](const auto& result) {
      copy_detail::VisitField(dst, fi.name, [&](auto& dval) {
        if constexpr (!std::is_const_v<std::remove_reference_t<decltype(dval)>>) copy_detail::Set(dval, result);
      });
    });
  });
  return {};
}

template <class E, class R>
void AppendRecord(std::vector<E>& seq, R&& rec) {
  using Plain = std::remove_cvref_t<R>;
  if constexpr (std::is_same_v<E, Plain>) {
    seq.push_back(std::move(rec));
  } else if constexpr (std::is_same_v<E, std::shared_ptr<Plain>>) {
    seq.push_back(std::make_shared<Plain>(std::move(rec)));
  } else if constexpr (std::is_same_v<E, std::unique_ptr<Plain>>) {
    seq.push_back(std::make_unique<Plain>(std::move(rec)));
  } else if constexpr (std::is_same_v<E, std::optional<Plain>>) {
    seq.push_back(std::optional<Plain>(std::move(rec)));
  }
  // anything else (raw pointers, nested sequences) cannot take it: nothing is appended
}

// dst and src are past their pointers.
template <class DV, class SV>
Err CopyResolved(DV& dst, const SV& src) {
  using ST = IndirectType<SV>;
  using DT = IndirectType<DV>;
  if constexpr (!kIsRecord<ST> && std::is_same_v<std::remove_cv_t<SV>, std::remove_cv_t<DV>> &&
                std::is_copy_assignable_v<DV>) {
    dst = src;
    return {};
  } else if constexpr (!kIsRecord<ST> || !kIsRecord<DT>) {
    return {};
  } else if constexpr (kIsVec<DV>) {
    auto one = [&](const auto& elem) -> Err {
      DT fresh{};
      Err e;
      copy_detail::WithIndirect(
          elem,
          [&](const auto& s) {
            if constexpr (kIsRecord<std::remove_cvref_t<decltype(s)>>) e = copy_detail::CopyFields(fresh, s);
          },
          [] {});
      if (e) return e;
      copy_detail::AppendRecord(dst, std::move(fresh));
      return {};
    };
    if constexpr (kIsVec<SV>) {
      for (const auto& elem : src)
        if (Err e = one(elem)) return e;
      return {};
    } else {
      return one(src);
    }
  } else if constexpr (kIsVec<SV>) {
    return Err::New("copy from a sequence into a single record is not supported");
  } else {
    return copy_detail::CopyFields(dst, src);
  }
}

template <class D, class S>
Err CopyInto(D& dst, const S& from) {
  bool addressable = true;
  Err err;
  copy_detail::WithIndirect(
      dst,
      [&](auto& d) {
        if constexpr (std::is_const_v<std::remove_reference_t<decltype(d)>>) {
          addressable = false;
        } else {
          copy_detail::WithIndirect(from, [&](const auto& s) { err = copy_detail::CopyResolved(d, s); }, [] {});
        }
      },
      [&] { addressable = false; });
  if (!addressable) return Err::New("copy to value is unaddressable");
  return err;
}

// ---- Map2Struct -----------------------------------------------------------------------------

// One input value of Map2Struct past one pointer level, by kind family.
struct Input {
  enum class Kind { Null, Bool, Int, Uint, Float, Text, Bytes, Other };
  Kind kind = Kind::Null;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  std::string s;     // Text and Bytes
  std::string type;  // the input's type name, for messages
};
Input Classify(const std::any& v);

bool ParseInt(std::string_view s, int bits, std::int64_t& out, std::string& err);
bool ParseUint(std::string_view s, int bits, std::uint64_t& out, std::string& err);
bool ParseFloat(std::string_view s, int bits, double& out, std::string& err);
std::string FormatFloatFixed(double d);
Err Unsupported(std::string_view name, std::string_view kind);
Err Unconvertible(std::string_view name, std::string_view fieldType, const Input& in);
Err ParseFailed(std::string_view name, std::string_view as, const std::string& text, const std::string& why);
Err IntOverflowsUint(std::string_view name, std::int64_t v);
Err FloatOverflowsUint(std::string_view name, double v);
bool IsNullValue(const std::any& v);  // empty, nullptr or a JSON null (not a null pointer)

// The name of a type in messages ("int32", "float64", "*string", "[]uint8", ...).
template <class T>
std::string TypeName() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_enum_v<U>) return TypeName<std::underlying_type_t<U>>();
  else if constexpr (std::is_same_v<U, bool>) return "bool";
  else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) return "int" + std::to_string(8 * sizeof(U));
  else if constexpr (std::is_integral_v<U>) return "uint" + std::to_string(8 * sizeof(U));
  else if constexpr (std::is_same_v<U, float>) return "float32";
  else if constexpr (std::is_floating_point_v<U>) return "float64";
  else if constexpr (std::is_same_v<U, std::string>) return "string";
  else if constexpr (kIsPtr<U>) return "*" + TypeName<typename Ptr<U>::pointee>();
  else if constexpr (kIsVec<U>) return "[]" + TypeName<typename Vec<U>::elem>();
  else if constexpr (std::is_same_v<U, std::any> || std::is_same_v<U, boost::json::value>) return "interface {}";
  else if constexpr (model::Record<U>) return std::string(model::RecordName<U>());
  else if constexpr (std::is_same_v<U, model::DateTime>) return "time.Time";
  else return "struct";
}

// The lower-case name of the field's kind in "unsupported type" messages.
template <class T>
std::string_view KindName() {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, bool>) return "bool";
  else if constexpr (kIsVec<U>) return "slice";
  else if constexpr (Arr<U>::value || std::is_array_v<U>) return "array";
  else if constexpr (MapT<U>::value || std::is_same_v<U, boost::json::object>) return "map";
  else if constexpr (std::is_same_v<U, std::any> || std::is_same_v<U, boost::json::value>) return "interface";
  else if constexpr (std::is_same_v<U, std::uintptr_t> && !std::is_same_v<std::uintptr_t, std::uint64_t>) return "uintptr";
  else return "struct";
}

template <class F>
Err Decode(std::string_view name, const Input& in, F& field);

template <class F>
Err DecodeInt(std::string_view name, const Input& in, F& field) {
  using B = NumBaseT<F>;
  switch (in.kind) {
    case Input::Kind::Bool: field = static_cast<F>(static_cast<B>(in.b ? 1 : 0)); return {};
    case Input::Kind::Int: field = copy_detail::NumberCast<F>(in.i); return {};
    case Input::Kind::Uint: field = copy_detail::NumberCast<F>(in.u); return {};
    case Input::Kind::Float: field = copy_detail::FloatToInt<F>(in.f); return {};
    case Input::Kind::Text: {
      std::int64_t v = 0;
      std::string why;
      if (!copy_detail::ParseInt(in.s, static_cast<int>(8 * sizeof(B)), v, why))
        return copy_detail::ParseFailed(name, "int", in.s, why);
      field = static_cast<F>(static_cast<B>(v));
      return {};
    }
    default: return copy_detail::Unconvertible(name, TypeName<F>(), in);
  }
}

template <class F>
Err DecodeUint(std::string_view name, const Input& in, F& field) {
  using B = NumBaseT<F>;
  switch (in.kind) {
    case Input::Kind::Bool: field = static_cast<F>(static_cast<B>(in.b ? 1 : 0)); return {};
    case Input::Kind::Int:
      if (in.i < 0) return copy_detail::IntOverflowsUint(name, in.i);
      field = copy_detail::NumberCast<F>(in.i);
      return {};
    case Input::Kind::Uint: field = copy_detail::NumberCast<F>(in.u); return {};
    case Input::Kind::Float:
      if (in.f < 0) return copy_detail::FloatOverflowsUint(name, in.f);
      field = copy_detail::FloatToInt<F>(in.f);
      return {};
    case Input::Kind::Text: {
      std::uint64_t v = 0;
      std::string why;
      if (!copy_detail::ParseUint(in.s, static_cast<int>(8 * sizeof(B)), v, why))
        return copy_detail::ParseFailed(name, "uint", in.s, why);
      field = static_cast<F>(static_cast<B>(v));
      return {};
    }
    default: return copy_detail::Unconvertible(name, TypeName<F>(), in);
  }
}

template <class F>
Err DecodeFloat(std::string_view name, const Input& in, F& field) {
  switch (in.kind) {
    case Input::Kind::Bool: field = in.b ? 1 : 0; return {};
    case Input::Kind::Int: field = static_cast<F>(in.i); return {};
    case Input::Kind::Uint: field = static_cast<F>(in.u); return {};
    case Input::Kind::Float: field = static_cast<F>(in.f); return {};
    case Input::Kind::Text: {
      double v = 0;
      std::string why;
      if (!copy_detail::ParseFloat(in.s, static_cast<int>(8 * sizeof(F)), v, why))
        return copy_detail::ParseFailed(name, "float", in.s, why);
      field = static_cast<F>(v);
      return {};
    }
    default: return copy_detail::Unconvertible(name, TypeName<F>(), in);
  }
}

inline Err DecodeString(std::string_view name, const Input& in, std::string& field) {
  switch (in.kind) {
    case Input::Kind::Bool: field = in.b ? "1" : "0"; return {};
    case Input::Kind::Int: field = std::to_string(in.i); return {};
    case Input::Kind::Uint: field = std::to_string(in.u); return {};
    case Input::Kind::Float: field = copy_detail::FormatFloatFixed(in.f); return {};
    case Input::Kind::Text:
    case Input::Kind::Bytes: field = in.s; return {};
    default: return copy_detail::Unconvertible(name, "string", in);
  }
}

template <class F>
Err DecodePtr(std::string_view name, const Input& in, F& field) {
  using P = Ptr<F>;
  if (in.kind == Input::Kind::Null) {
    if (!P::IsNull(field)) P::Reset(field);
    return {};
  }
  using E = typename P::pointee;
  if constexpr (std::is_const_v<E>) {
    return copy_detail::Unsupported(name, "ptr");
  } else if (!P::IsNull(field)) {
    return copy_detail::Decode(name, in, P::Deref(field));
  } else if constexpr (!P::kCanAlloc) {
    return copy_detail::Unsupported(name, "ptr");
  } else {
    E fresh{};
    if (Err e = copy_detail::Decode(name, in, fresh)) return e;
    P::Alloc(field);
    P::Deref(field) = std::move(fresh);
    return {};
  }
}

template <class F>
Err Decode(std::string_view name, const Input& in, F& field) {
  if (in.kind == Input::Kind::Null) {
    if constexpr (std::is_default_constructible_v<F> && std::is_move_assignable_v<F>) field = F{};
    return {};
  }
  using B = NumBaseT<F>;
  if constexpr (std::is_same_v<F, bool>) {
    return copy_detail::Unsupported(name, "bool");
  } else if constexpr (std::is_integral_v<B> && std::is_signed_v<B>) {
    return copy_detail::DecodeInt(name, in, field);
  } else if constexpr (std::is_integral_v<B>) {
    return copy_detail::DecodeUint(name, in, field);
  } else if constexpr (std::is_floating_point_v<B>) {
    return copy_detail::DecodeFloat(name, in, field);
  } else if constexpr (kIsPtr<F>) {
    return copy_detail::DecodePtr(name, in, field);
  } else if constexpr (std::is_same_v<F, std::string>) {
    return copy_detail::DecodeString(name, in, field);
  } else {
    return copy_detail::Unsupported(name, KindName<F>());
  }
}

template <class T>
Err Map2StructInto(AnyMap& m, T& to);

// Walks a dotted path from `rec`; at its end the field must point to a record, which gets
// `inner`. A path naming no writable field is skipped.
template <class T>
Err ApplyPath(T& rec, const std::vector<std::string>& segs, std::size_t i, const std::string& path,
              AnyMap& inner) {
  Err err;
  copy_detail::VisitField(rec, segs[i], [&](auto& field) {
    using F = std::remove_reference_t<decltype(field)>;
    if constexpr (std::is_const_v<F>) {
      return;  // not writable: skipped
    } else if (i + 1 == segs.size()) {
      if constexpr (kIsPtr<F>) {
        using P = Ptr<F>;
        using E = typename P::pointee;
        if constexpr (kIsRecord<E> && !std::is_const_v<E>) {
          if (P::IsNull(field)) {
            if constexpr (P::kCanAlloc) {
              P::Alloc(field);
            } else {
              err = Err::New(path + "不是结构体");
              return;
            }
          }
          err = copy_detail::Map2StructInto(inner, P::Deref(field));
          return;
        }
      }
      err = Err::New(path + "不是结构体");
    } else {
      auto follow = [&](auto& self, auto& v) -> void {
        using V = std::remove_reference_t<decltype(v)>;
        if constexpr (kIsPtr<V>) {
          using P = Ptr<V>;
          if (P::IsNull(v)) {
            if constexpr (P::kCanAlloc) {
              P::Alloc(v);
            } else {
              return;
            }
          }
          if constexpr (!std::is_const_v<typename P::pointee>) self(self, P::Deref(v));
        } else if constexpr (kIsRecord<V>) {
          err = copy_detail::ApplyPath(v, segs, i + 1, path, inner);
        }
      };
      follow(follow, field);
    }
  });
  return err;
}

template <class T>
Err Map2StructInto(AnyMap& m, T& to) {
  static_assert(kIsRecord<T>, "Map2Struct fills a described record (QUILLON_RECORD)");
  // Dotted keys go to the record their path names.
  std::map<std::string, AnyMap> nested;
  for (auto it = m.begin(); it != m.end();) {
    const auto dot = it->first.rfind('.');
    if (dot == std::string::npos) {
      ++it;
      continue;
    }
    nested[it->first.substr(0, dot)][it->first.substr(dot + 1)] = std::move(it->second);
    it = m.erase(it);
  }
  for (auto& [path, inner] : nested) {
    std::vector<std::string> segs;
    for (std::size_t start = 0;;) {
      const auto dot = path.find('.', start);
      segs.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (Err e = copy_detail::ApplyPath(to, segs, 0, path, inner)) return e;
  }
  for (const auto& entry : m) {
    // Not a structured binding: clang 14 (the fuzz build) cannot capture one in the lambda.
    const auto& key = entry.first;
    const auto& value = entry.second;
    if (copy_detail::IsNullValue(value)) continue;
    std::string name = TitleWords(key);
    if (name.find('_') != std::string::npos) name = Case2Camel(name);
    Err err;
    copy_detail::VisitField(to, name, [&](auto& field) {
      if constexpr (!std::is_const_v<std::remove_reference_t<decltype(field)>>)
        err = copy_detail::Decode(name, copy_detail::Classify(value), field);
    });
    if (err) return err;
  }
  return {};
}

// Whether an argument can be written through: a pointer (checked for null when followed) or a
// non-const lvalue.
template <class D>
inline constexpr bool kWritableArg =
    !std::is_const_v<std::remove_reference_t<D>> &&
    (std::is_lvalue_reference_v<D> || kIsPtr<std::remove_cvref_t<D>>);

}  // namespace copy_detail

// Copies `from` (a record, a sequence of records, or a pointer to one) into `to` (a non-const
// reference or a pointer to a record or sequence), matching fields by name:
//  - a field is taken when its type converts (same type, numbers of any kind as a cast, text and
//    bytes), through optional/pointer members on either side (a null source pointer leaves the
//    destination unchanged unless it is a pointer too, which then becomes null);
//  - otherwise records and sequences of records inside are copied the same way, recursively;
//  - a sequence destination gets one new record per source element appended (a null element
//    gives a zero record), as records or as pointers to new records.
// Fails with "copy to value is unaddressable" for a const or temporary destination or a null
// pointer; a null source copies nothing.
template <class D, class S>
model::Err Copy(D&& to, const S& from) {
  if constexpr (!copy_detail::kWritableArg<D&&>) {
    return model::Err::New("copy to value is unaddressable");
  } else {
    auto& dst = to;
    return copy_detail::CopyInto(dst, from);
  }
}

// Fills the record `to` (a non-const reference or a pointer) from `values`: each key names the
// field with its first letter upper-cased (cpuUs -> CpuUs, user_name -> UserName); the value is
// converted to the field's type (integers, unsigned integers, floating, text, and pointers to
// those). A key "Field.key" fills the record that the pointer field Field points to (allocated
// when null); such keys are taken out of `values`. Unknown keys and null values are skipped.
// Failures: "to value is unaddressable", "<path>不是结构体", "<Name>: unsupported type: <kind>",
// "cannot parse '<Name>' as int|uint|float: <why>", "cannot parse '<Name>', <v> overflows uint",
// "'<Name>' expected type '<type>', got unconvertible type '<type>'".
template <class T>
model::Err Map2Struct(AnyMap& values, T&& to) {
  if constexpr (!copy_detail::kWritableArg<T&&>) {
    return model::Err::New("to value is unaddressable");
  } else {
    model::Err err;
    bool addressable = true;
    auto& dst = to;
    copy_detail::WithIndirect(
        dst,
        [&](auto& rec) {
          if constexpr (std::is_const_v<std::remove_reference_t<decltype(rec)>>) {
            addressable = false;
          } else {
            err = copy_detail::Map2StructInto(values, rec);
          }
        },
        [&] { addressable = false; });
    if (!addressable) return model::Err::New("to value is unaddressable");
    return err;
  }
}

}  // namespace base::utils
