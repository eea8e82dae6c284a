#pragma once
// The keys of a configuration section, visited in the order of the file. A section's Visit names
// each key once, with its one-line note; the YAML decoder reads through it and the sample printer
// writes through it, so every key the server reads is in the sample and nothing else is.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace base::config {

class KeyVisitor {
 public:
  virtual ~KeyVisitor() = default;

  virtual void Text(const char* key, std::string& v, const char* note) = 0;
  // `shownEmpty`: the value the sample writes as an empty (null) key, for a default that depends
  // on the machine (io-threads: the number of cores).
  virtual void Int(const char* key, int& v, const char* note, std::optional<int> shownEmpty = std::nullopt) = 0;
  virtual void UInt64(const char* key, std::uint64_t& v, const char* note) = 0;
  virtual void Bool(const char* key, bool& v, const char* note) = 0;
  // A list of texts; one text alone counts as a list of one.
  virtual void TextList(const char* key, std::vector<std::string>& v, const char* note) = 0;
  // A key still accepted from older files but read by nothing: a value outside `allowed` is
  // refused as before; the value itself is dropped.
  virtual void Ignored(const char* key, std::initializer_list<const char*> allowed, const char* note) = 0;

  // A nested section that may be absent (std::optional): filled in place when the file has it.
  template <class T>
  void Section(const char* key, std::optional<T>& v, const char* note) {
    Nested(
        key, note, v.has_value(),
        [&v](KeyVisitor& k) {
          if (!v) v.emplace();
          v->Visit(k);
        },
        [](KeyVisitor& k) {
          T shown{};
          shown.Visit(k);
        });
  }
  // A section that always exists (its defaults apply when the file has none).
  template <class T>
  void Section(const char* key, T& v, const char* note) {
    Nested(key, note, true, [&v](KeyVisitor& k) { v.Visit(k); }, {});
  }
  // A list of mappings; a list in the file replaces the default one whole.
  template <class T>
  void List(const char* key, std::vector<T>& v, const char* note) {
    Items(
        key, note, v.size(), [&v](std::size_t n) { v.assign(n, T{}); },
        [&v](KeyVisitor& k, std::size_t i) { v[i].Visit(k); });
  }

 protected:
  // `fill` visits the section (creating it when absent); `sample` visits defaults for showing an
  // absent one. A decoder calls `fill` when the file has the key; a printer calls one of the two.
  virtual void Nested(const char* key, const char* note, bool present, const std::function<void(KeyVisitor&)>& fill,
                      const std::function<void(KeyVisitor&)>& sample) = 0;
  virtual void Items(const char* key, const char* note, std::size_t count,
                     const std::function<void(std::size_t)>& resize,
                     const std::function<void(KeyVisitor&, std::size_t)>& item) = 0;
};

}  // namespace base::config
