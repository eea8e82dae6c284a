#pragma once
// Shared by the tests that drive the console over HTTP against a private schema: a small JSON
// client for the API envelope and loading of the console's SQL scripts.
#include <curl/curl.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "base/mysql/pool.hpp"
#include "support/read_file.hpp"

namespace quillon_test {

// One HTTP answer; `json` is null when the body is no JSON.
struct Answer {
  long status = 0;
  std::string body;
  boost::json::value json;

  std::int64_t Code() const {
    if (!json.is_object() || !json.as_object().contains("code")) return -1;
    return json.at("code").to_number<std::int64_t>();
  }
  std::string Msg() const {
    if (!json.is_object() || !json.as_object().contains("msg")) return {};
    return std::string(json.at("msg").as_string());
  }
  const boost::json::value& Data() const {
    static const boost::json::value null;
    if (!json.is_object() || !json.as_object().contains("data")) return null;
    return json.at("data");
  }
};

namespace detail {
inline std::size_t CollectBody(char* p, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}
}  // namespace detail

// Sends a request with a JSON body to 127.0.0.1:port; `token` goes into Authorization.
inline Answer Call(std::uint16_t port, const std::string& method, const std::string& path,
                   const std::string& token = {}, const std::string& body = {}) {
  Answer a;
  CURL* c = curl_easy_init();
  if (!c) throw std::runtime_error("curl_easy_init failed");
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_slist* headers = nullptr;
  if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: " + token).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30000L);
  if (!body.empty() || method == "POST" || method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, detail::CollectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) throw std::runtime_error(std::string("request failed: ") + curl_easy_strerror(rc));
  boost::system::error_code ec;
  a.json = boost::json::parse(a.body, ec);
  if (ec) a.json = nullptr;
  return a;
}

// Statements of a script, split at ";" ending a line; "--" comment lines dropped.
inline std::vector<std::string> SplitSqlScript(const std::string& text) {
  std::vector<std::string> out;
  std::string cur, line;
  std::istringstream in(text);
  while (std::getline(in, line)) {
    std::string_view l = line;
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (l.starts_with("--")) continue;
    cur += line;
    cur += '\n';
    while (!l.empty() && (l.back() == ' ' || l.back() == '\r')) l.remove_suffix(1);
    if (l.ends_with(";")) {
      out.push_back(cur);
      cur.clear();
    }
  }
  if (cur.find_first_not_of(" \n\t") != std::string::npos) out.push_back(cur);
  return out;
}

// Runs one of the repository's SQL scripts ("db/schema.sql") on the pool's database.
inline void RunSqlFile(base::mysql::Pool& pool, const std::string& relativePath) {
  // Session variables of the seed need one connection throughout.
  auto conn = pool.Acquire();
  for (const auto& stmt : SplitSqlScript(ReadFile(std::string(QUILLON_SOURCE_DIR) + "/" + relativePath, IfMissing::Fail)))
    conn.Exec(stmt);
}

}  // namespace quillon_test
