// Decoding a YAML document into the tree through the sections' Visit, and the --set settings.
#include <charconv>
#include <climits>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "base/config/config.hpp"
#include "base/utils/strings.hpp"
#include "base/utils/yml.hpp"

namespace base::config {

namespace {

using utils::YmlDecodeError;

std::string Where(const YAML::Node& n, const std::string& path) {
  const std::string what = path.empty() ? "the document" : path;
  const YAML::Mark m = n.Mark();
  if (m.is_null()) return what;
  return fmt::format("line {}, column {}: {}", m.line + 1, m.column + 1, what);
}

const char* KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Sequence: return "a sequence";
    case YAML::NodeType::Scalar: return "a scalar";
    default: return "nothing";
  }
}

[[noreturn]] void Mismatch(const YAML::Node& n, const std::string& path, std::string_view want) {
  if (n.IsScalar())
    throw YmlDecodeError(fmt::format("{}: cannot decode \"{}\" as {}", Where(n, path), n.Scalar(), want));
  throw YmlDecodeError(fmt::format("{}: expected {}, found {}", Where(n, path), want, KindName(n)));
}

// A quoted scalar (or one tagged !!str) is text, never a number or a boolean.
bool IsTextTagged(const YAML::Node& n) { return n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str"; }

bool ParseInteger(std::string s, bool allowNegative, unsigned long long& magnitude, bool& negative) {
  negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.erase(0, 1);
  }
  if (negative && !allowNegative) return false;
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.erase(0, 2);
  } else if (s.size() > 2 && s[0] == '0' && s[1] == 'o') {
    base = 8;
    s.erase(0, 2);
  }
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Every key a reader is asked for, by full path: what the decoder reads is the list of known keys.
// The parts of a path are joined with NUL here, as a key may hold dots ("server.port" at the top
// is not server's port).
using KnownKeys = std::set<std::string>;

// Reads one mapping of the document; null and absent keys leave the value in place.
class YamlReader final : public KeyVisitor {
 public:
  YamlReader(const YAML::Node& n, std::string path, std::string id, KnownKeys& known)
      : node_(n), path_(std::move(path)), id_(std::move(id)), known_(known) {
    if (!node_.IsMap()) Mismatch(node_, path_, "a mapping");
  }

  void Text(const char* key, std::string& out, const char*) override {
    if (auto* n = Get(key)) {
      if (!n->IsScalar()) Mismatch(*n, Child(key), "text");
      out = n->Scalar();
    }
  }

  void Int(const char* key, int& out, const char*, std::optional<int>) override {
    if (auto* n = Get(key)) {
      unsigned long long mag = 0;
      bool neg = false;
      if (!n->IsScalar() || IsTextTagged(*n) || !ParseInteger(n->Scalar(), true, mag, neg))
        Mismatch(*n, Child(key), "an integer");
      if (mag > (neg ? static_cast<unsigned long long>(INT_MAX) + 1 : static_cast<unsigned long long>(INT_MAX)))
        Mismatch(*n, Child(key), "an integer in range");
      out = neg ? static_cast<int>(-static_cast<long long>(mag)) : static_cast<int>(mag);
    }
  }

  void UInt64(const char* key, std::uint64_t& out, const char*) override {
    if (auto* n = Get(key)) {
      unsigned long long mag = 0;
      bool neg = false;
      if (!n->IsScalar() || IsTextTagged(*n) || !ParseInteger(n->Scalar(), false, mag, neg))
        Mismatch(*n, Child(key), "an unsigned integer");
      out = mag;
    }
  }

  void Bool(const char* key, bool& out, const char*) override {
    if (auto* n = Get(key)) {
      if (!n->IsScalar() || IsTextTagged(*n)) Mismatch(*n, Child(key), "a boolean");
      static const char* const kTrue[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
      static const char* const kFalse[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
      const std::string& s = n->Scalar();
      for (auto* t : kTrue)
        if (s == t) return void(out = true);
      for (auto* f : kFalse)
        if (s == f) return void(out = false);
      Mismatch(*n, Child(key), "a boolean");
    }
  }

  void TextList(const char* key, std::vector<std::string>& out, const char*) override {
    if (auto* n = Get(key)) {
      if (n->IsScalar()) return void(out = {n->Scalar()});
      const YAML::Node seq = *n;
      if (!seq.IsSequence()) Mismatch(seq, Child(key), "a list of texts");
      std::vector<std::string> items;
      for (std::size_t i = 0; i < seq.size(); ++i) {
        const YAML::Node e = seq[i];
        if (!e.IsScalar()) Mismatch(e, fmt::format("{}[{}]", Child(key), i), "text");
        items.push_back(e.Scalar());
      }
      out = std::move(items);
    }
  }

  void Ignored(const char* key, std::initializer_list<const char*> allowed, const char*) override {
    if (auto* n = Get(key)) {
      if (!n->IsScalar()) Mismatch(*n, Child(key), "text");
      for (const char* a : allowed)
        if (n->Scalar() == a) return;
      std::string names;
      for (const char* a : allowed)
        if (*a != '\0') names += names.empty() ? a : std::string(", ") + a;
      Mismatch(*n, Child(key), "one of " + names);
    }
  }

 protected:
  void Nested(const char* key, const char*, bool, const std::function<void(KeyVisitor&)>& fill,
              const std::function<void(KeyVisitor&)>&) override {
    if (auto* n = Get(key)) {
      YamlReader r(*n, Child(key), ChildId(key), known_);
      fill(r);
    }
  }

  void Items(const char* key, const char*, std::size_t, const std::function<void(std::size_t)>& resize,
             const std::function<void(KeyVisitor&, std::size_t)>& item) override {
    if (auto* n = Get(key)) {
      const YAML::Node seq = *n;
      if (!seq.IsSequence()) Mismatch(seq, Child(key), "a sequence");
      resize(seq.size());
      for (std::size_t i = 0; i < seq.size(); ++i) {
        const YAML::Node e = seq[i];
        if (!e.IsDefined() || e.IsNull()) continue;  // an empty item keeps its defaults
        YamlReader r(e, fmt::format("{}[{}]", Child(key), i), ChildId(key) + '\0' + std::to_string(i), known_);
        item(r, i);
      }
    }
  }

 private:
  const YAML::Node* Get(const char* key) {
    known_.insert(ChildId(key));
    const YAML::Node& map = node_;  // const lookup: never inserts the key
    // Re-created, not assigned: Node's operator= would write into the node held before.
    held_.emplace(map[key]);
    if (!held_->IsDefined() || held_->IsNull()) return nullptr;
    return &*held_;
  }

  std::string Child(const char* key) const { return path_.empty() ? key : path_ + "." + key; }
  std::string ChildId(const char* key) const { return id_ + '\0' + key; }

  YAML::Node node_;
  std::string path_;
  std::string id_;
  KnownKeys& known_;
  std::optional<YAML::Node> held_;
};

// The keys of `n` (at `path`, recorded as `id`) and below that no reader asked for, in document
// order. Below an unknown key nothing more is named: the whole subtree is unknown.
void CollectUnknown(const YAML::Node& n, const std::string& path, const std::string& id, const KnownKeys& known,
                    std::vector<std::string>& out) {
  if (n.IsMap()) {
    for (const auto& kv : n) {
      const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : fmt::format("({})", KindName(kv.first));
      const std::string child = path.empty() ? key : path + "." + key;
      const std::string childId = id + '\0' + key;
      if (known.count(childId)) {
        CollectUnknown(kv.second, child, childId, known, out);
      } else {
        out.push_back(utils::EscapeNonAscii(child));
      }
    }
  } else if (n.IsSequence()) {
    for (std::size_t i = 0; i < n.size(); ++i)
      CollectUnknown(n[i], fmt::format("{}[{}]", path, i), id + '\0' + std::to_string(i), known, out);
  }
}

// Decodes `doc` onto `c` in place (sections the document lacks keep what `c` holds) and names
// the keys nothing read.
void DecodeOnto(const YAML::Node& doc, Config& c, std::vector<std::string>& unknown) {
  KnownKeys known;
  YamlReader root(doc, "", "", known);
  c.Visit(root);
  unknown.clear();
  CollectUnknown(doc, "", "", known, unknown);
}

// One step of a setting's path: a key, and for a list item its index.
struct PathStep {
  std::string key;
  std::optional<std::size_t> index;
};

std::vector<PathStep> SplitPath(const std::string& setting, const std::string& path) {
  auto bad = [&] { return std::invalid_argument("malformed setting (want section.key=value): " + setting); };
  std::vector<PathStep> steps;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('.', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    PathStep step;
    if (auto open = part.find('['); open != std::string::npos) {
      if (part.back() != ']' || open == 0) throw bad();
      const std::string digits = part.substr(open + 1, part.size() - open - 2);
      std::size_t n = 0;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size()) throw bad();
      step.index = n;
      part.resize(open);
    }
    if (part.empty()) throw bad();
    step.key = std::move(part);
    steps.push_back(std::move(step));
    i = j + 1;
  }
  if (steps.size() < 2 || steps.back().index) throw bad();
  return steps;
}

}  // namespace

void YmlDecode(const YAML::Node& doc, Config& c) {
  if (!doc.IsDefined() || doc.IsNull()) return;  // an empty file is an empty tree
  DecodeOnto(doc, c, c.UnknownKeys);
}

void ApplySettings(Config& c, const std::vector<std::string>& settings) {
  if (settings.empty()) return;
  // All settings become one document, so the items of a list are gathered before it is decoded
  // (a list in a document replaces the list whole).
  YAML::Node doc(YAML::NodeType::Map);
  for (const std::string& s : settings) {
    const auto eq = s.find('=');
    if (eq == std::string::npos) throw std::invalid_argument("malformed setting (want section.key=value): " + s);
    const std::vector<PathStep> steps = SplitPath(s, s.substr(0, eq));
    YAML::Node at = doc;
    for (std::size_t k = 0; k + 1 < steps.size(); ++k) {
      YAML::Node next = at[steps[k].key];
      if (steps[k].index) {
        if (!next.IsDefined() || next.IsNull()) next = YAML::Node(YAML::NodeType::Sequence);
        if (!next.IsSequence()) throw std::invalid_argument("setting conflicts with an earlier one: " + s);
        const std::size_t idx = *steps[k].index;
        if (idx > next.size())
          throw std::invalid_argument(fmt::format("list items are set in order from [0]: {}", s));
        if (idx == next.size()) next.push_back(YAML::Node(YAML::NodeType::Map));
        at[steps[k].key] = next;
        YAML::Node item = next[idx];
        at.reset(item);
      } else {
        if (next.IsDefined() && !next.IsNull() && !next.IsMap())
          throw std::invalid_argument("setting conflicts with an earlier one: " + s);
        at.reset(next);
      }
    }
    // A scalar built here is never read as null or as tagged text: the value is taken as written.
    at[steps.back().key] = s.substr(eq + 1);
  }
  std::vector<std::string> unknown;
  try {
    DecodeOnto(doc, c, unknown);
  } catch (const utils::YmlDecodeError& e) {
    throw std::invalid_argument(std::string("bad setting: ") + e.what());
  }
  if (!unknown.empty()) throw std::invalid_argument("unknown setting: " + unknown.front());
}

}  // namespace base::config
