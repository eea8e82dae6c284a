#pragma once
// Field descriptions of records: one description per record drives column names, JSON, request
// binding and struct copying.
//
//   struct Account : Model {
//     std::string Username;
//     std::string Password;
//     std::int8_t Status = 0;
//     std::optional<DateTime> LastLoginTime;
//     static constexpr base::model::RecordTraits QuillonTraits() {  // optional overrides
//       return {.table = "t_sys_account", .fields = {{.field = "Password", .secret = true}}};
//     }
//   };
//   QUILLON_RECORD(Account, (Model), (Username, Password, Status, LastLoginTime))
//
// QUILLON_RECORD goes at namespace scope of the record, after it. Bases (embedded records such as
// Model) contribute their fields first, in their order, then the record's own members in the order
// listed. Defaults, each replaceable per field in the traits table:
//   table   "t_" + SnakeCase(type name)                        ProjectEnv -> t_project_env
//   column  SnakeCase(field name); "-" = not a column          CreatorId -> creator_id, MachineID -> machine_id
//           (fields of other types than scalars, DateTime and optionals of them are no columns)
//   json    LowerCamelCase(field name); "-" = never written to nor read from JSON
//   validate rules for request forms ("required", "min=4,max=16", "oneof=1 2"); empty = none
//   secret  true for a password or key: bound from requests (FromJson, BindQuery) like any field,
//           never written to JSON (answers, and so the operation log's parameters)
// FieldInfo::jsonExplicit tells whether the key came from the table (request binding matches
// other keys without regard to case).
#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/model/error.hpp"
#include "base/mysql/datetime.hpp"

// The traits table names fields by their C++ names; a misspelt one would silently lose its
// override (a "password" back in JSON answers), so each name is checked at compile time.
#define QUILLON_RECORD(T, Bases, Members)                                                   \
  BOOST_DESCRIBE_STRUCT(T, Bases, Members)                                                  \
  [[maybe_unused]] inline constexpr std::string_view quillon_record_name(T const*) noexcept { \
    return #T;                                                                              \
  }                                                                                         \
  static_assert(::base::model::detail::TraitsNameOnlyFields<T>(),                          \
                "a QuillonTraits entry of " #T " names a field it does not have");

namespace base::model {

using DateTime = base::mysql::DateTime;

struct FieldTraits {
  std::string_view field;          // C++ member name the override is for
  std::string_view column = {};    // "" default; "-" not a column
  std::string_view json = {};      // "" default; "-" never in JSON
  std::string_view validate = {};  // request-form rules
  bool secret = false;             // read from requests, never written to JSON
};

struct RecordTraits {
  std::string_view table = {};  // "" default "t_" + snake case of the type name
  std::vector<FieldTraits> fields = {};
};

struct FieldInfo {
  std::string_view name;  // C++ member name
  std::string column;     // empty: not a column
  std::string json;       // empty: never in JSON
  bool jsonExplicit = false;
  std::string validate;
  bool secret = false;         // read from JSON, never written to it
  int depth = 0;               // 0: the record's own member; 1: from a direct base; ...
  std::string_view ownerName;  // the record type that declares the member
};

// "CreatorId" -> "creator_id", "MachineID" -> "machine_id", "IP" -> "ip", "HTTPServer" ->
// "http_server", "UserIDs" -> "user_ids", "Md5Sum" -> "md5_sum".
std::string SnakeCase(std::string_view name);
// "CreateTime" -> "createTime", "ID" -> "id", "IPAddr" -> "ipAddr", "URL" -> "url".
std::string LowerCamelCase(std::string_view name);

// ---------------------------------------------------------------------------------------------
namespace detail {

template <class T>
concept HasRecordName = requires(const T* p) {
  { quillon_record_name(p) } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasTraits = requires {
  { T::QuillonTraits() } -> std::convertible_to<RecordTraits>;
};

// Whether T or one of its described bases has a public member named `name`.
template <class T>
constexpr bool HasMember(std::string_view name) {
  using namespace boost::describe;
  bool found = false;
  boost::mp11::mp_for_each<describe_bases<T, mod_public>>([&](auto B) {
    using Base = typename decltype(B)::type;
    if constexpr (has_describe_members<Base>::value) found = found || HasMember<Base>(name);
  });
  boost::mp11::mp_for_each<describe_members<T, mod_public>>(
      [&](auto D) { found = found || std::string_view(D.name) == name; });
  return found;
}

template <class T>
constexpr bool TraitsNameOnlyFields() {
  if constexpr (HasTraits<T>) {
    for (const auto& f : T::QuillonTraits().fields)
      if (!HasMember<T>(f.field)) return false;
  }
  return true;
}

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type { using type = T; };
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type { using type = T; };
template <class T> struct IsStringMap : std::false_type {};
template <class T, class C, class A> struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {
  using type = T;
};
template <class T> struct IsSmartPtr : std::false_type {};
template <class T> struct IsSmartPtr<std::shared_ptr<T>> : std::true_type { using type = T; };
template <class T, class D> struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type { using type = T; };

}  // namespace detail

// A described record (QUILLON_RECORD).
template <class T>
concept Record = boost::describe::has_describe_members<T>::value && detail::HasRecordName<T>;

// Kinds a column can hold: integers, bool, floating, text, DateTime, and optionals of those.
template <class T>
concept ScalarColumn = std::is_arithmetic_v<T> || std::is_same_v<T, std::string> || std::is_same_v<T, DateTime>;
template <class T>
concept ColumnType = ScalarColumn<T> || (detail::IsOptional<T>::value && ScalarColumn<typename detail::IsOptional<T>::type>);

template <Record T>
constexpr std::string_view RecordName() {
  return quillon_record_name(static_cast<const T*>(nullptr));
}

namespace detail {

inline const FieldTraits* FindTraits(const std::vector<const RecordTraits*>& chain, std::string_view field) {
  for (const RecordTraits* t : chain)
    for (const FieldTraits& f : t->fields)
      if (f.field == field) return &f;
  return nullptr;
}

template <Record T>
const RecordTraits& TraitsOf() {
  static const RecordTraits traits = [] {
    if constexpr (HasTraits<T>) {
      return RecordTraits(T::QuillonTraits());
    } else {
      return RecordTraits{};
    }
  }();
  return traits;
}

// Walks bases (depth-first, in order) then own public members, calling
// f(std::type_identity<Owner>, depth, descriptor).
template <Record T, class F>
void WalkTypes(F& f, int depth) {
  using namespace boost::describe;
  boost::mp11::mp_for_each<describe_bases<T, mod_public>>([&](auto B) {
    using Base = typename decltype(B)::type;
    if constexpr (Record<Base>) WalkTypes<Base>(f, depth + 1);
  });
  boost::mp11::mp_for_each<describe_members<T, mod_public>>([&](auto D) { f(std::type_identity<T>{}, depth, D); });
}

template <class T, class F>
void WalkValues(T& obj, F& f, int depth, std::size_t& index) {
  using namespace boost::describe;
  using Plain = std::remove_const_t<T>;
  boost::mp11::mp_for_each<describe_bases<Plain, mod_public>>([&](auto B) {
    using Base = typename decltype(B)::type;
    if constexpr (Record<Base>) {
      using Ref = std::conditional_t<std::is_const_v<T>, const Base&, Base&>;
      WalkValues(static_cast<Ref>(obj), f, depth + 1, index);
    }
  });
  boost::mp11::mp_for_each<describe_members<Plain, mod_public>>(
      [&](auto D) { f(index++, obj.*decltype(D)::pointer); });
}

template <Record T>
std::vector<FieldInfo> BuildFields() {
  std::vector<FieldInfo> out;
  // The outer record's overrides win over those of its bases.
  auto f = [&](auto owner, int depth, auto D) {
    using Owner = typename decltype(owner)::type;
    using Desc = decltype(D);
    using M = std::remove_cvref_t<decltype(std::declval<Owner&>().*Desc::pointer)>;
    std::vector<const RecordTraits*> chain{&TraitsOf<T>()};
    if constexpr (!std::is_same_v<Owner, T>) chain.push_back(&TraitsOf<Owner>());
    FieldInfo fi;
    fi.name = D.name;
    fi.depth = depth;
    fi.ownerName = RecordName<Owner>();
    const FieldTraits* ft = FindTraits(chain, fi.name);
    if (ft && !ft->column.empty()) {
      fi.column = ft->column == "-" ? std::string() : std::string(ft->column);
    } else if constexpr (ColumnType<M>) {
      fi.column = SnakeCase(fi.name);
    }
    if (ft && !ft->json.empty()) {
      fi.json = ft->json == "-" ? std::string() : std::string(ft->json);
      fi.jsonExplicit = true;
    } else {
      fi.json = LowerCamelCase(fi.name);
    }
    if (ft) {
      fi.validate = std::string(ft->validate);
      fi.secret = ft->secret;
    }
    out.push_back(std::move(fi));
  };
  WalkTypes<T>(f, 0);
  return out;
}

}  // namespace detail

// The record's fields, bases first. Built once per type.
template <Record T>
const std::vector<FieldInfo>& Fields() {
  static const std::vector<FieldInfo> fields = detail::BuildFields<T>();
  return fields;
}

template <Record T>
const std::string& TableName() {
  static const std::string name = [] {
    const RecordTraits& t = detail::TraitsOf<T>();
    if (!t.table.empty()) return std::string(t.table);
    return "t_" + SnakeCase(RecordName<T>());
  }();
  return name;
}

// Calls f(const FieldInfo&, Member&) for every field of obj (const members for a const obj), in
// the order of Fields<T>().
template <class T, class F>
  requires Record<std::remove_const_t<T>>
void ForEachField(T& obj, F&& f) {
  const auto& fields = Fields<std::remove_const_t<T>>();
  std::size_t index = 0;
  auto g = [&](std::size_t i, auto& member) { f(fields[i], member); };
  detail::WalkValues(obj, g, 0, index);
}

// The field whose C++ name is `name`, the shallowest one when a base declares the same name.
template <Record T>
const FieldInfo* FindField(std::string_view name) {
  const FieldInfo* best = nullptr;
  for (const auto& fi : Fields<T>())
    if (fi.name == name && (!best || fi.depth < best->depth)) best = &fi;
  return best;
}

// Calls f(const FieldInfo&, Member&) for the field named `name` (the shallowest one when a base
// declares the same name); false when the record has no such field.
template <class T, class F>
  requires Record<std::remove_const_t<T>>
bool VisitField(T& obj, std::string_view name, F&& f) {
  const auto& fields = Fields<std::remove_const_t<T>>();
  const FieldInfo* want = FindField<std::remove_const_t<T>>(name);
  if (!want) return false;
  std::size_t index = 0;
  const std::size_t target = static_cast<std::size_t>(want - fields.data());
  auto g = [&](std::size_t i, auto& member) {
    if (i == target) f(fields[i], member);
  };
  detail::WalkValues(obj, g, 0, index);
  return true;
}

// ---------------------------------------------------------------------------------------------
// JSON. Supported: bool, integers of every width (int8 as a number), floating, std::string,
// DateTime (RFC 3339, see datetime.hpp), std::optional (null when absent), std::vector ([]),
// std::map<std::string, T>, shared_ptr/unique_ptr (null when empty), boost::json values,
// described records (objects in field order; omitted and secret fields left out) and, for
// ToJson, any type with a `boost::json::value ToJson() const` member.

template <class T>
boost::json::value ToJson(const T& v);

namespace detail {

template <class T>
void ToJsonInto(boost::json::value& out, const T& v) {
  namespace json = boost::json;
  if constexpr (std::is_same_v<T, bool>) {
    out = v;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    out = static_cast<std::int64_t>(v);
  } else if constexpr (std::is_integral_v<T>) {
    out = static_cast<std::uint64_t>(v);
  } else if constexpr (std::is_same_v<T, float>) {
    // The double nearest to the float's shortest decimal form, so 0.01f is written 0.01 and not
    // 0.009999999776482582.
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    double d = static_cast<double>(v);
    std::from_chars(buf, r.ptr, d);
    out = d;
  } else if constexpr (std::is_floating_point_v<T>) {
    out = static_cast<double>(v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    out = json::string(v);
  } else if constexpr (std::is_same_v<T, const char*>) {
    out = json::string(v ? v : "");
  } else if constexpr (std::is_same_v<T, DateTime>) {
    char buf[DateTime::kRfc3339Max];
    out = json::string(json::string_view(buf, static_cast<std::size_t>(v.WriteRfc3339(buf) - buf)));
  } else if constexpr (std::is_same_v<T, json::value>) {
    out = v;
  } else if constexpr (std::is_same_v<T, json::object> || std::is_same_v<T, json::array> ||
                       std::is_same_v<T, json::string>) {
    out = v;
  } else if constexpr (requires { { v.ToJson() } -> std::convertible_to<json::value>; }) {
    out = v.ToJson();  // types with a JSON form of their own (PageResult)
  } else if constexpr (IsOptional<T>::value) {
    if (v) ToJsonInto(out, *v); else out = nullptr;
  } else if constexpr (IsSmartPtr<T>::value) {
    if (v) ToJsonInto(out, *v); else out = nullptr;
  } else if constexpr (IsVector<T>::value) {
    json::array a;
    a.reserve(v.size());
    for (const auto& e : v) {
      json::value ev;
      ToJsonInto(ev, e);
      a.push_back(std::move(ev));
    }
    out = std::move(a);
  } else if constexpr (IsStringMap<T>::value) {
    json::object o;
    o.reserve(v.size());
    for (const auto& [k, e] : v) ToJsonInto(o[k], e);
    out = std::move(o);
  } else if constexpr (Record<T>) {
    json::object o;
    o.reserve(Fields<T>().size());  // no rehashing while members are added
    ForEachField(v, [&](const FieldInfo& fi, const auto& m) {
      if (fi.json.empty() || fi.secret) return;
      ToJsonInto(o[fi.json], m);  // built in place: every branch assigns the whole value
    });
    out = std::move(o);
  } else {
    static_assert(sizeof(T) == 0, "ToJson: unsupported type");
  }
}

std::string_view JsonKindName(const boost::json::value& v);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

template <class T>
std::string_view TypeName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "int8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "int16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
  else if constexpr (std::is_same_v<T, std::uint8_t>) return "uint8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "uint16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "uint32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "uint64";
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return "int";
  else if constexpr (std::is_integral_v<T>) return "uint";
  else if constexpr (std::is_same_v<T, float>) return "float32";
  else if constexpr (std::is_floating_point_v<T>) return "float64";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, DateTime>) return "time";
  else if constexpr (IsVector<T>::value) return "array";
  else if constexpr (Record<T>) return RecordName<T>();
  else return "value";
}

inline Err TypeError(const boost::json::value& v, std::string_view path, std::string_view type) {
  std::string msg = "json: cannot unmarshal ";
  msg += JsonKindName(v);
  msg += " into ";
  msg += path.empty() ? std::string("value") : "field " + std::string(path);
  msg += " of type ";
  msg += type;
  return Err::New(std::move(msg));
}

template <class T>
Err FromJsonInto(const boost::json::value& v, T& out, const std::string& path) {
  namespace json = boost::json;
  if constexpr (IsOptional<T>::value) {
    if (v.is_null()) { out.reset(); return {}; }
    typename IsOptional<T>::type inner{};
    if (out) inner = *out;
    if (Err e = FromJsonInto(v, inner, path)) return e;
    out = std::move(inner);
    return {};
  } else if constexpr (IsSmartPtr<T>::value) {
    using E = typename IsSmartPtr<T>::type;
    if (v.is_null()) { out.reset(); return {}; }
    if (!out) out.reset(new E{});
    return FromJsonInto(v, *out, path);
  } else if constexpr (std::is_same_v<T, json::value>) {
    out = v;
    return {};
  } else {
    if (v.is_null()) return {};  // null leaves the value unchanged
    if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_bool()) return TypeError(v, path, "bool");
      out = v.get_bool();
    } else if constexpr (std::is_integral_v<T>) {
      using L = std::numeric_limits<T>;
      bool ok = false;
      if (v.is_int64()) {
        std::int64_t i = v.get_int64();
        if constexpr (std::is_signed_v<T>) ok = i >= L::min() && i <= L::max();
        else ok = i >= 0 && static_cast<std::uint64_t>(i) <= L::max();
        if (ok) out = static_cast<T>(i);
      } else if (v.is_uint64()) {
        std::uint64_t u = v.get_uint64();
        ok = u <= static_cast<std::uint64_t>(L::max());
        if (ok) out = static_cast<T>(u);
      } else if (v.is_double()) {
        double d = v.get_double();
        // The range is checked before any conversion: converting a double the type cannot hold
        // (1e400 reads as infinity) is undefined. 2^digits is exact, L::max() rounds up to it.
        ok = std::isfinite(d) && std::trunc(d) == d && d >= static_cast<double>(L::min()) &&
             d < std::ldexp(1.0, L::digits);
        if (ok) out = static_cast<T>(d);
      }
      if (!ok) return TypeError(v, path, TypeName<T>());
    } else if constexpr (std::is_floating_point_v<T>) {
      if (v.is_double()) {
        double d = v.get_double();
        // A float cannot hold every double: one past its range is refused, not made infinite.
        if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<T>::max()))
          return TypeError(v, path, TypeName<T>());
        out = static_cast<T>(d);
      } else if (v.is_int64()) out = static_cast<T>(v.get_int64());
      else if (v.is_uint64()) out = static_cast<T>(v.get_uint64());
      else return TypeError(v, path, TypeName<T>());
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return TypeError(v, path, "string");
      out.assign(v.get_string().data(), v.get_string().size());
    } else if constexpr (std::is_same_v<T, DateTime>) {
      if (!v.is_string()) return TypeError(v, path, "time");
      auto t = DateTime::ParseRfc3339(std::string_view(v.get_string().data(), v.get_string().size()));
      if (!t) return Err::New("json: cannot parse " + json::serialize(v) + " as RFC 3339 time" +
                              (path.empty() ? std::string() : " in field " + path));
      out = *t;
    } else if constexpr (std::is_same_v<T, json::object>) {
      if (!v.is_object()) return TypeError(v, path, "object");
      out = v.get_object();
    } else if constexpr (std::is_same_v<T, json::array>) {
      if (!v.is_array()) return TypeError(v, path, "array");
      out = v.get_array();
    } else if constexpr (IsVector<T>::value) {
      if (!v.is_array()) return TypeError(v, path, "array");
      T result;
      result.reserve(v.get_array().size());
      std::size_t i = 0;
      for (const json::value& e : v.get_array()) {
        typename IsVector<T>::type item{};
        if (Err err = FromJsonInto(e, item, path + "[" + std::to_string(i++) + "]")) return err;
        result.push_back(std::move(item));
      }
      out = std::move(result);
    } else if constexpr (IsStringMap<T>::value) {
      if (!v.is_object()) return TypeError(v, path, "object");
      T result;
      for (const auto& kv : v.get_object()) {
        typename IsStringMap<T>::type item{};
        std::string key(kv.key());
        if (Err err = FromJsonInto(kv.value(), item, path.empty() ? key : path + "." + key)) return err;
        result.emplace(std::move(key), std::move(item));
      }
      out = std::move(result);
    } else if constexpr (Record<T>) {
      if (!v.is_object()) return TypeError(v, path, RecordName<T>());
      const json::object& o = v.get_object();
      Err err;
      ForEachField(out, [&](const FieldInfo& fi, auto& m) {
        if (err || fi.json.empty()) return;
        const json::value* found = o.if_contains(fi.json);
        if (!found) {
          for (const auto& kv : o)
            if (EqualsIgnoreCase(kv.key(), fi.json)) { found = &kv.value(); break; }
        }
        if (found) err = FromJsonInto(*found, m, path.empty() ? fi.json : path + "." + fi.json);
      });
      return err;
    } else {
      static_assert(sizeof(T) == 0, "FromJson: unsupported type");
    }
    return {};
  }
}

}  // namespace detail

template <class T>
boost::json::value ToJson(const T& v) {
  boost::json::value out;
  detail::ToJsonInto(out, v);
  return out;
}

// The console's JSON text of a value and of a string (result.cpp).
void AppendJsonText(std::string& out, const boost::json::value& v);
void AppendJsonString(std::string& out, std::string_view s);

namespace detail {

// Whether two JSON-visible fields of T share a key: the tree keeps one member for them, so such a
// record is written through its tree.
template <Record T>
bool SharesJsonKeys() {
  static const bool shares = [] {
    const auto& fields = Fields<T>();
    for (std::size_t i = 0; i < fields.size(); ++i)
      for (std::size_t j = i + 1; j < fields.size(); ++j)
        if (!fields[i].json.empty() && !fields[i].secret && !fields[j].secret && fields[i].json == fields[j].json)
          return true;
    return false;
  }();
  return shares;
}

}  // namespace detail

// Appends the JSON text of v, the very text AppendJsonText(out, ToJson(v)) gives, without building
// the tree for records, lists, optionals, texts, integers, bools and times (others go through
// their JSON value). A type with a `void AppendJson(std::string&) const` member writes itself.
template <class T>
void AppendJson(std::string& out, const T& v) {
  using namespace detail;
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    char buf[24];
    auto r = std::is_signed_v<T> ? std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(v))
                                 : std::to_chars(buf, buf + sizeof buf, static_cast<std::uint64_t>(v));
    out.append(buf, r.ptr);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    AppendJsonString(out, v);
  } else if constexpr (std::is_same_v<T, DateTime>) {
    char buf[DateTime::kRfc3339Max];
    AppendJsonString(out, std::string_view(buf, static_cast<std::size_t>(v.WriteRfc3339(buf) - buf)));
  } else if constexpr (requires(std::string& s) { v.AppendJson(s); }) {
    v.AppendJson(out);
  } else if constexpr (requires { v.ToJson(); }) {
    AppendJsonText(out, ToJson(v));
  } else if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value) {
    if (v) AppendJson(out, *v);
    else out += "null";
  } else if constexpr (IsVector<T>::value && !std::is_same_v<T, std::vector<bool>>) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      AppendJson(out, e);
    }
    out += ']';
  } else if constexpr (Record<T>) {
    if (SharesJsonKeys<T>()) {
      AppendJsonText(out, ToJson(v));
      return;
    }
    out += '{';
    bool first = true;
    ForEachField(v, [&](const FieldInfo& fi, const auto& m) {
      if (fi.json.empty() || fi.secret) return;
      if (!first) out += ',';
      first = false;
      AppendJsonString(out, fi.json);
      out += ':';
      AppendJson(out, m);
    });
    out += '}';
  } else {
    AppendJsonText(out, ToJson(v));
  }
}

// Fills `out` from JSON: keys match exactly, else without regard to case; absent keys and null
// leave a field unchanged (null empties optionals and pointers). Fails on a value of the wrong
// kind or out of the field's range, naming the field; fields filled before stay filled.
template <class T>
Err FromJson(const boost::json::value& v, T& out) {
  return detail::FromJsonInto(v, out, std::string());
}

}  // namespace base::model
