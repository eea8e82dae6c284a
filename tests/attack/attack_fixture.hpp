#pragma once
// The whole console (console fixture) as an attacker meets it: requests sent as raw bytes (curl
// normalises paths and refuses bad headers), tokens built by hand, and a fingerprint of every
// table of the console database to show that a refused request changed nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/ssh_fixture.hpp"
#include "support/console_fixture.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"

namespace attack {

using login_test::Answer;
using login_test::ConsoleTest;

// Secrets the console is given; none may appear in an answer or the log.
inline constexpr const char* kCryptoKey = "q0nH4u4N0TpM6c2y9VwLr1sEeXbZkA7dJfGhIiOoP3Q=";
inline constexpr const char* kMachinePassword = "machine-secret-Xq93";
inline constexpr const char* kDbPassword = "db-secret-Lm27";
inline constexpr const char* kRedisPassword = "redis-secret-Pw81";

inline machine_test::TempDir& Dir() {
  static machine_test::TempDir dir;
  return dir;
}
// What static serving must never hand out: a file beside the served root.
inline std::string StaticRoot() { return Dir().File("www"); }
inline std::string SecretFile() { return Dir().File("secret.txt"); }
inline constexpr const char* kSecretText = "TOP-SECRET-OUTSIDE-ROOT";

struct Tag {
  static constexpr const char* kSchemaPrefix = "quillon_t_attack";
  static void Configure(base::config::Config& c) {
    std::filesystem::create_directories(StaticRoot() + "/sub");
    std::ofstream(StaticRoot() + "/index.html") << "<html>index</html>";
    std::ofstream(StaticRoot() + "/sub/a.txt") << "inside";
    std::ofstream(SecretFile()) << kSecretText;
    std::error_code ec;
    std::filesystem::create_symlink(SecretFile(), StaticRoot() + "/link-out", ec);
    c.Server->Static.push_back({"/assets", StaticRoot()});
    c.Crypto.Key = kCryptoKey;
    const std::string hosts = Dir().File("known_hosts");
    if (auto e = machine_test::SshEnvFromEnv(); e && !e->knownHosts.empty())
      std::filesystem::copy_file(e->knownHosts, hosts, std::filesystem::copy_options::overwrite_existing, ec);
    c.Ssh.KnownHosts = hosts;
    c.Ssh.HostKeyPolicy = "strict";
  }
};

// One console for the whole binary: every test of every surface is an Attack test.
class Attack : public ConsoleTest<Tag> {};

// ---- raw HTTP ---------------------------------------------------------------------------------

struct RawAnswer {
  int status = 0;  // 0: no answer
  std::map<std::string, std::string> headers;  // names lower-cased
  std::vector<std::string> headerLines;        // as received
  std::string body;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  std::int64_t Code() const {
    boost::system::error_code ec;
    auto v = boost::json::parse(body, ec);
    if (ec || !v.is_object() || !v.as_object().contains("code")) return -1;
    return v.at("code").to_number<std::int64_t>();
  }
};

inline std::string Dechunk(const std::string& in) {
  std::string out;
  std::size_t at = 0;
  while (at < in.size()) {
    auto eol = in.find("\r\n", at);
    if (eol == std::string::npos) break;
    std::size_t n = std::stoul(in.substr(at, eol - at), nullptr, 16);
    if (n == 0) break;
    out.append(in, eol + 2, n);
    at = eol + 2 + n + 2;
  }
  return out;
}

// Sends `request` as it stands and reads the answer until the server closes (the request should
// carry "Connection: close").
inline RawAnswer RawCall(std::uint16_t port, const std::string& request, int timeoutMs = 10000) {
  RawAnswer a;
  const int fd = quillon_test::ConnectLoopback(port, 0);
  if (fd < 0) return a;
  quillon_test::SendAll(fd, request);
  std::string in;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[65536];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto cut = in.find("\r\n\r\n");
  if (in.size() < 12 || cut == std::string::npos) return a;
  a.status = std::atoi(in.c_str() + 9);
  std::size_t at = in.find("\r\n") + 2;
  while (at < cut) {
    auto eol = in.find("\r\n", at);
    std::string line = in.substr(at, eol - at);
    a.headerLines.push_back(line);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      a.headers[name] = value;
    }
    at = eol + 2;
  }
  a.body = in.substr(cut + 4);
  if (a.Header("transfer-encoding") == "chunked") a.body = Dechunk(a.body);
  return a;
}

inline std::string Request(const std::string& method, const std::string& target, const std::string& token = {},
                           const std::string& body = {}, const std::string& extraHeaders = {}) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!token.empty()) r += "Authorization: " + token + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT")
    r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return r + extraHeaders + "\r\n" + body;
}

// ---- tokens -----------------------------------------------------------------------------------

inline std::string B64(const std::string& s) { return base::ctx::token_detail::Base64UrlEncode(s); }

inline std::string Mac(const EVP_MD* md, const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// A token with the given header and claims, signed by `sign` over its first two parts.
template <class Sign>
std::string MakeToken(const std::string& header, const std::string& claims, Sign sign) {
  std::string input = B64(header) + "." + B64(claims);
  return input + "." + B64(sign(input));
}

inline std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---- the console database ---------------------------------------------------------------------

// One line per table: its name and checksum (rows and their contents).
inline std::string Fingerprint(login_test::ConsoleServer& s) {
  // Sign-ins record their time in the background: that write is the sign-in's, not the request's.
  s.WaitBackground();
  auto tables = s.Sql("SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE() "
                      "ORDER BY table_name");
  std::string list;
  for (const auto& row : tables.rows) list += (list.empty() ? "" : ", ") + base::mysql::QuoteIdent(*row[0]);
  std::string out;
  for (const auto& row : s.Sql("CHECKSUM TABLE " + list + " EXTENDED").rows)
    out += row[0].value_or("") + "=" + row[1].value_or("NULL") + "\n";
  return out;
}

// The envelope code of a JSON answer; -1 for anything else.
inline std::int64_t CodeOf(const Answer& a) { return a.Code(); }

}  // namespace attack
