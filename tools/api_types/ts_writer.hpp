#pragma once
// Writes TypeScript declarations of the JSON that base/model writes for described records
// (QUILLON_RECORD), so the console reads the answers in the very shape the server writes them:
//
//   C++ member                      JSON (base/model)                  TypeScript
//   bool                            true / false                       boolean
//   any integer (int8 .. uint64)    a number                           number
//   float, double                   a number                           number
//   std::string                     a string                           string
//   DateTime                        RFC 3339 text                      DateTime (= string)
//   std::optional<T>, shared_ptr    null when empty                    T | null
//   std::vector<T>                  an array, [] when empty            T[]
//   std::map<std::string, T>        an object                          Record<string, T>
//   boost::json::value / object     as it is                           unknown / Record<string, unknown>
//   PageResult<T>                   {"total", "list"}, list never null Page<T>
//   described record                object, fields in order,           interface, one key per
//                                   json "-" left out                  JSON name
//
// A record names the interface by its C++ name unless it was added under another name (before any
// record containing it); records met inside others are declared too. Two records may not share a
// TypeScript name.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

#include <boost/json.hpp>

#include "base/model/describe.hpp"
#include "base/model/model.hpp"

namespace tools::api_types {

template <class T> struct IsPage : std::false_type {};
template <class L> struct IsPage<base::model::PageResult<L>> : std::true_type { using type = L; };

class TsFile {
 public:
  // Declares record T as `export interface <name>` (its C++ name when `name` is empty), with a
  // comment line above it (say where the console meets it).
  template <base::model::Record T>
  void Record(std::string_view name = {}, std::string_view comment = {}) {
    const std::string& ts = Name<T>(name);
    if (!comment.empty()) comments_[ts] = std::string(comment);
  }

  // Declares `export type <name> = <TypeScript of T>` for an answer that is no record itself.
  template <class T>
  void Alias(std::string_view name, std::string_view comment = {}) {
    aliases_.push_back({std::string(name), std::string(comment), TypeOf<T>()});
  }

  // The whole file: a header, DateTime and Page, then the records in the order they were first
  // met, then the aliases.
  std::string Text() const;

  // TypeScript of a member type (the table at the top of this file).
  template <class T>
  std::string TypeOf() {
    namespace json = boost::json;
    namespace md = base::model::detail;
    if constexpr (std::is_same_v<T, bool>) {
      return "boolean";
    } else if constexpr (std::is_arithmetic_v<T>) {
      return "number";
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, json::string>) {
      return "string";
    } else if constexpr (std::is_same_v<T, base::model::DateTime>) {
      return "DateTime";
    } else if constexpr (std::is_same_v<T, json::value>) {
      return "unknown";
    } else if constexpr (std::is_same_v<T, json::object>) {
      return "Record<string, unknown>";
    } else if constexpr (std::is_same_v<T, json::array>) {
      return "unknown[]";
    } else if constexpr (IsPage<T>::value) {
      return "Page<" + TypeOf<typename IsPage<T>::type>() + ">";
    } else if constexpr (md::IsOptional<T>::value) {
      return TypeOf<typename md::IsOptional<T>::type>() + " | null";
    } else if constexpr (md::IsSmartPtr<T>::value) {
      return TypeOf<typename md::IsSmartPtr<T>::type>() + " | null";
    } else if constexpr (md::IsVector<T>::value) {
      std::string element = TypeOf<typename md::IsVector<T>::type>();
      if (element.find(" | ") != std::string::npos) element = "(" + element + ")";
      return element + "[]";
    } else if constexpr (md::IsStringMap<T>::value) {
      return "Record<string, " + TypeOf<typename md::IsStringMap<T>::type>() + ">";
    } else if constexpr (base::model::Record<T>) {
      return Name<T>({});
    } else {
      static_assert(sizeof(T) == 0, "no TypeScript form for this member type");
    }
  }

 private:
  struct Field {
    std::string json;
    std::string type;
  };
  struct Interface {
    std::string name;
    std::vector<Field> fields;
  };
  struct AliasDecl {
    std::string name;
    std::string comment;
    std::string type;
  };

  // The TypeScript name of T, declaring T the first time it is met. A record contains itself
  // (a tree's children): its name is known before its fields are walked.
  template <base::model::Record T>
  const std::string& Name(std::string_view wanted) {
    const std::type_index key(typeid(T));
    if (auto it = names_.find(key); it != names_.end()) {
      if (!wanted.empty() && it->second != wanted)
        throw std::runtime_error("record " + std::string(base::model::RecordName<T>()) + " met as " + it->second +
                                 " before it was added as " + std::string(wanted) +
                                 ": add it before the records that contain it");
      return it->second;
    }
    std::string name(wanted.empty() ? base::model::RecordName<T>() : wanted);
    if (!taken_.insert(name).second) throw std::runtime_error("two records are both called " + name);
    const std::string& stored = names_.emplace(key, std::move(name)).first->second;
    const std::size_t slot = interfaces_.size();
    interfaces_.push_back({stored, {}});
    std::vector<Field> fields = FieldsOf<T>();
    interfaces_[slot].fields = std::move(fields);
    return stored;
  }

  // The JSON keys of T in the order base/model writes them; a secret field is never written, so
  // no answer has it. Two fields with one key leave one member, at the first field's place and
  // with the later field's value (the JSON tree's rule).
  template <base::model::Record T>
  std::vector<Field> FieldsOf() {
    std::vector<Field> out;
    T sample{};
    base::model::ForEachField(sample, [&](const base::model::FieldInfo& fi, const auto& member) {
      if (fi.json.empty() || fi.secret) return;
      std::string type = TypeOf<std::remove_cvref_t<decltype(member)>>();
      for (Field& f : out)
        if (f.json == fi.json) {
          f.type = std::move(type);
          return;
        }
      out.push_back({fi.json, std::move(type)});
    });
    return out;
  }

  std::map<std::type_index, std::string> names_;
  std::set<std::string> taken_;
  std::vector<Interface> interfaces_;
  std::map<std::string, std::string> comments_;
  std::vector<AliasDecl> aliases_;
};

// Adds every record and answer the console reads (api_records.cpp, the one list of them).
void AddConsoleAnswers(TsFile& file);

}  // namespace tools::api_types
