#include "base/utils/sprintf.hpp"

#include <fmt/format.h>

#include "base/utils/strings.hpp"

namespace base::utils {

std::string DefaultText(const FmtArg& a) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          return FormatShortestDouble(v, 6);
        } else {
          return std::to_string(v);
        }
      },
      a.value());
}

namespace {

// A case returns only when the value's kind suits the verb; otherwise it breaks to the fallback,
// so %d with a text prints the text. Precision is -1 when none was written, and only 'f' reads it.
std::string FormatOne(char verb, int precision, const FmtArg& a) {
  const auto& v = a.value();
  switch (verb) {
    case 'd':
      if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
      if (auto* u = std::get_if<std::uint64_t>(&v)) return std::to_string(*u);
      break;
    case 'f':
      if (auto* d = std::get_if<double>(&v)) return fmt::format("{:.{}f}", *d, precision < 0 ? 6 : precision);
      if (auto* i = std::get_if<std::int64_t>(&v)) return fmt::format("{:.{}f}", double(*i), precision < 0 ? 6 : precision);
      break;
    case 's':
      if (auto* s = std::get_if<std::string>(&v)) return *s;
      break;
    case 'q':
      if (auto* s = std::get_if<std::string>(&v)) return "\"" + *s + "\"";
      break;
    case 't':
      if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
      break;
    case 'v':
      return DefaultText(a);
    default:
      break;
  }
  // Wrong verb for the kind: keep the value readable rather than failing.
  return DefaultText(a);
}

}  // namespace

std::string SprintfArgs(std::string_view f, const std::vector<FmtArg>& args) {
  std::string out;
  out.reserve(f.size() + 16);
  size_t next = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (f[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    size_t j = i + 1;
    int precision = -1;
    if (f[j] == '.') {
      ++j;
      // A point without digits means precision 0, so "%.f" prints no decimals, while "%f" prints
      // six.
      precision = 0;
      while (j < f.size() && f[j] >= '0' && f[j] <= '9') precision = precision * 10 + (f[j++] - '0');
    }
    if (j >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[j];
    // Puts the scan on the verb, and the loop's own step then passes it.
    i = j;
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    out += FormatOne(verb, precision, args[next++]);
  }
  // "%s" with "a", 2 and true gives a%!(EXTRA 2, true).
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += DefaultText(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace base::utils
