#include "base/utils/template.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>
#include <vector>

#include "base/utils/strings.hpp"

namespace base::utils {

namespace {

constexpr std::string_view kName = "tmpl";
constexpr std::string_view kOpen = "{{";
constexpr std::string_view kClose = "}}";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Letters, digits, '_' and any non-ASCII byte (names may be written in any script).
bool IsIdentChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// {{.a.b}} is kept as the chain a, b, from the outermost name to the innermost.
struct FieldNode {
  std::vector<std::string> chain;  // empty: the data itself
  std::string source;              // as written, for messages
  int line = 1;
};
using Node = std::variant<std::string, FieldNode>;

// Callers rely on this not returning: ParseAction reads body[0] right after its test for an empty
// body.
[[noreturn]] void ParseFail(int line, std::string_view what) {
  throw TemplateError(fmt::format("template: {}:{}: {}", kName, line, what));
}

int LineAt(std::string_view text, std::size_t pos) {
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
}

// Expects the text between the delimiters with trim marks and outer white space already removed.
FieldNode ParseAction(std::string_view body, int line) {
  FieldNode f;
  f.line = line;
  f.source = std::string(body);
  if (body.empty()) ParseFail(line, "missing value for command");
  if (body[0] != '.') ParseFail(line, fmt::format("unsupported action \"{}\"", body));
  // Has to leave before the loop, which rejects a dot with no name after it.
  if (body == ".") return f;
  std::size_t i = 0;
  // Each turn takes one dot and one name: for ".a.b", i goes from 0 to 2 to 4. A space or a pipe
  // after a name fails the dot test, so such actions are refused.
  while (i < body.size()) {
    if (body[i] != '.') ParseFail(line, fmt::format("unsupported action \"{}\"", body));
    std::size_t j = i + 1;
    while (j < body.size() && IsIdentChar(body[j])) ++j;
    // Catches two dots in a row and a dot at the end, as in ".a.".
    if (j == i + 1) ParseFail(line, fmt::format("bad field in \"{}\"", body));
    f.chain.emplace_back(body.substr(i + 1, j - i - 1));
    i = j;
  }
  return f;
}

// Literal text is held back until the next delimiter is read, because a trim mark there removes
// white space already collected. A mark at the end of an action works the other way, through
// trimNextLeading on the next chunk. "a {{- .x -}} b" thus becomes "a", the field x and "b".
std::vector<Node> Parse(std::string_view text) {
  std::vector<Node> nodes;
  std::string literal;
  bool trimNextLeading = false;
  std::size_t pos = 0;
  auto flushLiteral = [&](bool trimTrailing) {
    if (trimTrailing)
      while (!literal.empty() && IsSpace(literal.back())) literal.pop_back();
    if (!literal.empty()) nodes.emplace_back(std::move(literal));
    // A moved-from string has an unspecified value, so it is cleared before it collects text
    // again.
    literal.clear();
  };
  while (true) {
    const auto open = text.find(kOpen, pos);
    std::string_view chunk = text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
    if (trimNextLeading) {
      while (!chunk.empty() && IsSpace(chunk.front())) chunk.remove_prefix(1);
      trimNextLeading = false;
    }
    literal.append(chunk);
    if (open == std::string_view::npos) break;
    const int line = LineAt(text, open);
    std::size_t i = open + kOpen.size();
    bool trimBefore = false;
    // The dash is a trim mark only with white space after it; {{-1}} is therefore read as an
    // action and refused.
    if (i + 1 < text.size() && text[i] == '-' && IsSpace(text[i + 1])) {
      trimBefore = true;
      i += 2;
    }
    flushLiteral(trimBefore);
    std::string_view body;
    std::size_t after;
    std::size_t bodyStart = i;
    while (bodyStart < text.size() && IsSpace(text[bodyStart])) ++bodyStart;
    // Comments are handled before the search for the closing delimiter because they may contain
    // "}}" or line breaks. They leave no node behind.
    if (text.substr(bodyStart, 2) == "/*") {
      const auto endComment = text.find("*/", bodyStart + 2);
      if (endComment == std::string_view::npos) ParseFail(line, "unclosed comment");
      std::size_t k = endComment + 2;
      while (k < text.size() && IsSpace(text[k])) ++k;
      if (text.substr(k, 1) == "-") {
        trimNextLeading = true;
        ++k;
      }
      if (text.substr(k, kClose.size()) != kClose) ParseFail(line, "comment ends before closing delimiter");
      pos = k + kClose.size();
      continue;
    }
    const auto close = text.find(kClose, i);
    if (close == std::string_view::npos) ParseFail(line, "unclosed action");
    body = text.substr(i, close - i);
    after = close + kClose.size();
    if (body.size() >= 2 && body.back() == '-' && IsSpace(body[body.size() - 2])) {
      trimNextLeading = true;
      body.remove_suffix(1);
    }
    while (!body.empty() && IsSpace(body.front())) body.remove_prefix(1);
    while (!body.empty() && IsSpace(body.back())) body.remove_suffix(1);
    // Line breaks at either end were trimmed above, so this refuses only one within the action.
    if (body.find('\n') != std::string_view::npos) ParseFail(line, "unclosed action");
    nodes.emplace_back(ParseAction(body, line));
    pos = after;
  }
  // The text after the last action has no delimiter to trim it, so its trailing white space stays.
  flushLiteral(false);
  return nodes;
}

// Used for the error text in Execute; the names are spelled as Go types.
std::string TypeName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64: return "int64";
    case boost::json::kind::uint64: return "uint64";
    case boost::json::kind::double_: return "float64";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "[]interface {}";
    case boost::json::kind::object: return "map[string]interface {}";
    case boost::json::kind::null: return "<nil>";
  }
  return "?";
}

// nested separates a null inside a container from one that is the whole value.
// {"b":[1,null],"a":true} prints as map[a:true b:[1 <nil>]].
void AppendText(const boost::json::value& v, bool nested, std::string& out) {
  switch (v.kind()) {
    case boost::json::kind::null: out += nested ? "<nil>" : "<no value>"; return;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); return;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); return;
    case boost::json::kind::double_: out += FormatShortestDouble(v.get_double(), 6); return;
    case boost::json::kind::string: out.append(v.get_string().data(), v.get_string().size()); return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ' ';
        first = false;
        AppendText(e, true, out);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      std::vector<const boost::json::key_value_pair*> kv;
      for (const auto& e : v.get_object()) kv.push_back(&e);
      // Sorting by key makes the text independent of the order in which the object was built.
      // Pointers are sorted so that no values are copied.
      std::sort(kv.begin(), kv.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      out += "map[";
      bool first = true;
      for (const auto* e : kv) {
        if (!first) out += ' ';
        first = false;
        out.append(e->key().data(), e->key().size());
        out += ':';
        AppendText(e->value(), true, out);
      }
      out += ']';
      return;
    }
  }
}

// The value a field names, or nullptr when the data has none.
const boost::json::value* Lookup(const FieldNode& f, const boost::json::value& root) {
  const boost::json::value* cur = &root;
  for (const auto& name : f.chain) {
    if (cur == nullptr || cur->is_null()) {
      cur = nullptr;  // a missing step prints <no value>, like a missing name
      continue;
    }
    if (!cur->is_object())
      throw TemplateError(fmt::format("template: {}:{}: executing \"{}\" at <{}>: can't evaluate field {} in type {}",
                                      kName, f.line, kName, f.source, name, TypeName(*cur)));
    cur = cur->get_object().if_contains(name);
  }
  return cur;
}

void Print(const TemplateField& field, std::string& out) {
  if (field.value == nullptr) {
    out += "<no value>";
  } else {
    AppendText(*field.value, false, out);
  }
}

}  // namespace

std::string TemplateValueText(const boost::json::value& v) {
  std::string out;
  AppendText(v, false, out);
  return out;
}

std::string TemplateParse(std::string_view text, const boost::json::object& data) {
  return TemplateParse(text, data, Print);
}

std::string TemplateParse(std::string_view text, const boost::json::object& data, const TemplateFieldWriter& write) {
  const std::vector<Node> nodes = Parse(text);  // the whole text parses before anything runs
  const boost::json::value root(data);
  std::string out;
  for (const auto& n : nodes) {
    if (const auto* lit = std::get_if<std::string>(&n)) {
      out += *lit;
    } else {
      const auto& f = std::get<FieldNode>(n);
      const std::string_view name = f.source.size() > 1 ? std::string_view(f.source).substr(1) : std::string_view();
      write(TemplateField{name, Lookup(f, root)}, out);
    }
  }
  return out;
}

}  // namespace base::utils
