/*
 * Turns configuration text into an Options object by two routes: separate settings plus a query
 * string, or a single DSN. Both start from the defaults in Options and pass the query to
 * ApplyQuery, and both use ApplyHost for a TCP address, so these parts read alike on either route.
 * Text is cut at its separators before escapes are decoded. Malformed text is reported as an Error
 * with code 0, and the two factories then return no half-filled object.
 */
#include "base/mysql/options.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "base/mysql/error.hpp"

namespace base::mysql {

// Sums number-and-unit pairs in nanoseconds and converts once at the end: "1m30s" gives 60e9 +
// 30e9 = 90e9, hence 90000 ms. One leading '+' is dropped; a minus sign is refused.
std::chrono::milliseconds ParseDuration(std::string_view text) {
  auto bad = [&] { return Error(0, "mysql: invalid duration \"" + std::string(text) + "\""); };
  if (text.empty()) throw bad();
  std::string_view s = text;
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '-') throw bad();
  double total = 0;  // nanoseconds
  bool any = false;
  while (!s.empty()) {
    std::size_t i = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    if (i == 0) throw bad();
    double num = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + i, num);
    // Parsing stops at a second dot, so "1.2.3" leaves p short of the end of the run and is
    // refused.
    if (ec != std::errc() || p != s.data() + i) throw bad();
    s.remove_prefix(i);
    std::size_t u = 0;
    while (u < s.size() && !((s[u] >= '0' && s[u] <= '9') || s[u] == '.')) ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    double scale;
    if (unit.empty()) {
      // The unit is empty only when the text has ended. A bare number must be the sole component:
      // "30" passes, "1m30" fails because any is already set.
      if (any || !s.empty()) throw bad();
      scale = 1e9;  // a bare number counts as seconds
    } else if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") scale = 1e3;
    else if (unit == "ms") scale = 1e6;
    else if (unit == "s") scale = 1e9;
    else if (unit == "m") scale = 60e9;
    else if (unit == "h") scale = 3600e9;
    else throw bad();
    total += num * scale;
    any = true;
  }
  // Adding almost 1 before truncation rounds up: 500us gives 0.5 + 0.999999 = 1.499999, so 1 ms.
  // Plain truncation would give 0, which means no limit. An exact "0" stays 0.
  return std::chrono::milliseconds(static_cast<std::int64_t>(total / 1e6 + 0.999999));
}

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes '+' to a space and %XX to one byte: "%2C" is 2 * 16 + 12 = 44, a comma. Output is never
// longer than input, so the reserve suffices.
std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both hex digits must exist before they are read; "%4" at the end of the text fails here.
      if (i + 2 >= s.size()) throw Error(0, "mysql: invalid escape in config \"" + std::string(s) + "\"");
      int h = HexVal(s[i + 1]), l = HexVal(s[i + 2]);
      if (h < 0 || l < 0) throw Error(0, "mysql: invalid escape in config \"" + std::string(s) + "\"");
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void ApplyHost(Options& o, std::string_view host) {
  auto badPort = [&] { return Error(0, "mysql: invalid port in address \"" + std::string(host) + "\""); };
  auto setPort = [&](std::string_view p) {
    unsigned v = 0;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    // The whole text must be a number from 1 to 65535, so "h:" and "h:33x" are both refused.
    if (p.empty() || ec != std::errc() || ptr != p.data() + p.size() || v == 0 || v > 65535) throw badPort();
    o.port = v;
  };
  if (host.empty()) {
    o.host = "127.0.0.1";
    o.port = 3306;
    return;
  }
  if (host.find(',') != std::string_view::npos) {
    // A host list goes to Connector/C whole; it tries the entries in order, each with its port.
    o.host = std::string(host);
    o.port = 0;
    return;
  }
  if (host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) throw Error(0, "mysql: invalid address \"" + std::string(host) + "\"");
    o.host = std::string(host.substr(1, close - 1));
    std::string_view rest = host.substr(close + 1);
    if (rest.empty()) o.port = 3306;
    else if (rest.front() == ':') setPort(rest.substr(1));
    else throw Error(0, "mysql: invalid address \"" + std::string(host) + "\"");
    return;
  }
  auto colon = host.find(':');
  // Exactly one colon means host:port. With two or more, as in "::1", no port can be told apart,
  // so the whole text is the host.
  if (colon == std::string_view::npos || host.find(':', colon + 1) != std::string_view::npos) {
    o.host = std::string(host);  // a bare name, or an IPv6 address without brackets
    o.port = 3306;
    return;
  }
  o.host = std::string(host.substr(0, colon));
  if (o.host.empty()) o.host = "127.0.0.1";
  setPort(host.substr(colon + 1));
}

}  // namespace

// Items apply from left to right, so the last of a repeated key wins. If one throws, those before
// it have already changed this object.
void Options::ApplyQuery(std::string_view query) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    // Splitting comes first, so %26 and %3D can put '&' and '=' inside a value. Ignored keys are
    // decoded too, and a bad escape in them still throws.
    std::string key = QueryUnescape(item.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : QueryUnescape(item.substr(eq + 1));
    if (key == "charset") {
      std::string first = value.substr(0, value.find(','));
      bool ok = !first.empty() && std::all_of(first.begin(), first.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      });
      if (!ok) throw Error(0, "mysql: invalid charset \"" + value + "\"");
      charset = first;
    } else if (key == "loc") {
      try {
        zone = Zone::ByName(value);
      } catch (const std::exception& e) {
        // Rewraps the zone lookup's exception, so callers need to catch only Error.
        throw Error(0, std::string("mysql: invalid loc: ") + e.what());
      }
    } else if (key == "timeout") {
      connectTimeout = ParseDuration(value);
    } else if (key == "readTimeout") {
      readTimeout = ParseDuration(value);
    } else if (key == "writeTimeout") {
      writeTimeout = ParseDuration(value);
    }
    // Every other option of such configuration texts (parseTime, collation, ...) is ignored.
  }
}

// Appends in the given order without merging repeated names; entries before a bad one stay added.
void Options::ApplySession(const std::vector<std::string>& entries) {
  auto plainName = [](std::string_view n) {
    if (n.empty() || (n[0] >= '0' && n[0] <= '9')) return false;
    return std::all_of(n.begin(), n.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
  };
  for (const std::string& e : entries) {
    // The first '=' splits, so "a=b=c" sets a to "b=c", and "a=" gives an empty value.
    auto eq = e.find('=');
    if (eq == std::string::npos) throw Error(0, "mysql.session: entry \"" + e + "\" is not name=value");
    std::string name = e.substr(0, eq);
    if (!plainName(name))
      throw Error(0, "mysql.session: entry \"" + e + "\" does not start with a variable name ([A-Za-z_][A-Za-z0-9_]*)");
    session.emplace_back(std::move(name), e.substr(eq + 1));
  }
}

Options Options::FromConfig(std::string_view host, std::string_view user, std::string_view password,
                            std::string_view database, std::string_view config,
                            const std::vector<std::string>& sessionEntries) {
  Options o;
  ApplyHost(o, host);
  o.user = std::string(user);
  o.password = std::string(password);
  o.database = std::string(database);
  o.ApplyQuery(config);
  o.ApplySession(sessionEntries);
  return o;
}

// Works inwards from the last slash: "u:p@x@tcp(db:3307)/app" gives user u, password "p@x",
// address db:3307 and database app. User and password are taken literally, while the database name
// is unescaped.
Options Options::FromDsn(std::string_view dsn) {
  Options o;
  // The search covers the query too, so a slash there must be written %2F, as in
  // loc=Asia%2FShanghai. Slashes in a password or socket path need no escape.
  auto slash = dsn.rfind('/');
  if (slash == std::string_view::npos) throw Error(0, "mysql: invalid DSN: missing the slash before the database name");
  std::string_view head = dsn.substr(0, slash), tail = dsn.substr(slash + 1);
  // The address part cannot hold '@' but a password can: split at the last one.
  auto at = head.rfind('@');
  std::string_view cred = at == std::string_view::npos ? std::string_view() : head.substr(0, at);
  std::string_view addr = at == std::string_view::npos ? head : head.substr(at + 1);
  if (at != std::string_view::npos) {
    // The first colon ends the user name, so later ones belong to the password.
    auto colon = cred.find(':');
    o.user = std::string(cred.substr(0, colon));
    if (colon != std::string_view::npos) o.password = std::string(cred.substr(colon + 1));
  }
  if (!addr.empty()) {
    auto open = addr.find('(');
    std::string_view net = addr.substr(0, open), where;
    if (open != std::string_view::npos) {
      if (addr.back() != ')') throw Error(0, "mysql: invalid DSN: unterminated address");
      where = addr.substr(open + 1, addr.size() - open - 2);
    }
    if (net == "tcp" || net == "tcp4" || net == "tcp6") {
      ApplyHost(o, where);
    } else if (net == "unix") {
      o.unixSocket = std::string(where.empty() ? "/tmp/mysql.sock" : where);
      o.host = "localhost";
    } else {
      throw Error(0, "mysql: invalid DSN: unknown network \"" + std::string(net) + "\"");
    }
  }
  auto q = tail.find('?');
  o.database = QueryUnescape(tail.substr(0, q));
  if (q != std::string_view::npos) o.ApplyQuery(tail.substr(q + 1));
  return o;
}

}  // namespace base::mysql
