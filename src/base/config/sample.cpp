// The annotated sample config (--print-config), written through the sections' Visit.
#include <fmt/format.h>

#include "base/config/config.hpp"

namespace base::config {

namespace {

// A YAML double-quoted scalar: always text, whatever it holds.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (ch < 0x20 || ch == 0x7f) {
          out += fmt::format("\\x{:02x}", ch);
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  return out + "\"";
}

// Writes one mapping. Notes go on the line above a key, so line-oriented tools (run.sh's awk)
// see "  key: value" alone. In a commented-out section every line starts with "#" and the note
// follows the value.
class YamlPrinter final : public KeyVisitor {
 public:
  // `commentedFrom`: the depth of the commented-out section header this mapping is under, or -1.
  YamlPrinter(std::string& out, int depth, int commentedFrom, bool notes)
      : out_(out), depth_(depth), commentedFrom_(commentedFrom), notes_(notes) {}

  // The first key of a list item is written after "- ".
  void StartItem() { itemStart_ = true; }

  void Text(const char* key, std::string& v, const char* note) override { Line(key, Quoted(v), note); }
  void Int(const char* key, int& v, const char* note, std::optional<int> shownEmpty) override {
    Line(key, shownEmpty && v == *shownEmpty ? std::string() : std::to_string(v), note);
  }
  void UInt64(const char* key, std::uint64_t& v, const char* note) override { Line(key, std::to_string(v), note); }
  void Bool(const char* key, bool& v, const char* note) override { Line(key, v ? "true" : "false", note); }
  void TextList(const char* key, std::vector<std::string>& v, const char* note) override {
    std::string flow = "[";
    for (std::size_t i = 0; i < v.size(); ++i) flow += (i ? ", " : "") + Quoted(v[i]);
    Line(key, flow + "]", note);
  }
  void Ignored(const char* key, std::initializer_list<const char*>, const char* note) override {
    // Never set: shown commented out, so the sample does not carry it.
    Note(note);
    out_ += Indent(depth_) + "# " + key + ":\n";
  }

 protected:
  void Nested(const char* key, const char* note, bool present, const std::function<void(KeyVisitor&)>& fill,
              const std::function<void(KeyVisitor&)>& sample) override {
    int commentedFrom = commentedFrom_;
    if (commentedFrom < 0 && !present) {
      Note(note);
      out_ += Indent(depth_) + "# " + key + ":\n";
      commentedFrom = depth_;
    } else {
      Line(key, "", note);
    }
    YamlPrinter inner(out_, depth_ + 1, commentedFrom, notes_);
    if (present) {
      fill(inner);
    } else if (sample) {
      sample(inner);
    }
  }

  void Items(const char* key, const char* note, std::size_t count, const std::function<void(std::size_t)>&,
             const std::function<void(KeyVisitor&, std::size_t)>& item) override {
    if (count == 0) {
      Line(key, "[]", note);
      return;
    }
    Line(key, "", note);
    for (std::size_t i = 0; i < count; ++i) {
      YamlPrinter inner(out_, depth_ + 1, commentedFrom_, /*notes=*/false);
      inner.StartItem();
      item(inner, i);
    }
  }

 private:
  static std::string Indent(int depth) { return std::string(static_cast<std::size_t>(depth) * 2, ' '); }

  void Note(const char* note) {
    if (notes_ && note && *note) out_ += Indent(depth_) + "# " + note + "\n";
  }

  void Line(const char* key, const std::string& value, const char* note) {
    const bool commented = commentedFrom_ >= 0;
    std::string lead = Indent(commented ? depth_ - commentedFrom_ : depth_);
    if (itemStart_) {
      // "- key" sits two columns left of the item's other keys.
      lead = lead.substr(0, lead.size() - 2) + "- ";
      itemStart_ = false;
    }
    if (commented) {
      lead = Indent(commentedFrom_) + "# " + lead;
      std::string line = lead + key + ":" + (value.empty() ? "" : " " + value);
      if (notes_ && note && *note) line += "  # " + std::string(note);
      out_ += line + "\n";
      return;
    }
    Note(note);
    out_ += lead + key + ":" + (value.empty() ? "" : " " + value) + "\n";
  }

  std::string& out_;
  int depth_;
  int commentedFrom_;
  bool notes_;
  bool itemStart_ = false;
};

// The top level: a blank line and the section's note before each section.
class DocumentPrinter final : public KeyVisitor {
 public:
  explicit DocumentPrinter(std::string& out) : out_(out) {}
  void Text(const char*, std::string&, const char*) override {}
  void Int(const char*, int&, const char*, std::optional<int>) override {}
  void UInt64(const char*, std::uint64_t&, const char*) override {}
  void Bool(const char*, bool&, const char*) override {}
  void TextList(const char*, std::vector<std::string>&, const char*) override {}
  void Ignored(const char*, std::initializer_list<const char*>, const char*) override {}

 protected:
  void Nested(const char* key, const char* note, bool present, const std::function<void(KeyVisitor&)>& fill,
              const std::function<void(KeyVisitor&)>& sample) override {
    out_ += fmt::format("\n# {}\n{}{}:\n", note, present ? "" : "# ", key);
    YamlPrinter inner(out_, 1, present ? -1 : 0, true);
    if (present) {
      fill(inner);
    } else {
      sample(inner);
    }
  }
  void Items(const char*, const char*, std::size_t, const std::function<void(std::size_t)>&,
             const std::function<void(KeyVisitor&, std::size_t)>&) override {}

 private:
  std::string& out_;
};

}  // namespace

Config SampleConfig() {
  Config c;
  c.Server.emplace();
  c.Jwt.emplace();
  c.Mysql.emplace();
  c.Log.emplace();
  return c;
}

std::string PrintConfig(const Config& c) {
  std::string out =
      "# Quillon's configuration: every setting the server reads, with its default (written by\n"
      "# quillon --print-config). A section or key left out takes the default shown; the secrets may\n"
      "# come from the environment instead (QUILLON_JWT_KEY, QUILLON_CRYPTO_KEY, QUILLON_MYSQL_PASSWORD,\n"
      "# QUILLON_METRICS_TOKEN). Check a file with: quillon -e FILE --check\n";
  Config copy = c;  // Visit takes the sections by reference; printing changes nothing
  DocumentPrinter printer(out);
  copy.Visit(printer);
  return out;
}

std::string PrintSample(const std::vector<std::string>& settings) {
  Config c = SampleConfig();
  ApplySettings(c, settings);
  return PrintConfig(c);
}

}  // namespace base::config
