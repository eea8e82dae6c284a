/*
 * Lets request-handling code run without a server or socket. A test fills the public fields of the
 * request, the code under test reads them through the HTTP interfaces, and its answer lands in
 * fields of the context that owns the request. Bodies, files and aborts each raise a write count,
 * from which the context tells whether it has answered. Strings are handed out partly as views
 * into these fields, so a field must not change while such a view is in use.
 */
#pragma once
// An in-memory HTTP context for unit tests of the request pipeline: the request is set up by the
// test, the answer is recorded.
#include <strings.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "base/http/http.hpp"

namespace testing_ctx {

class FakeRequest : public base::http::Request {
 public:
  std::string method = "GET";
  std::string path = "/api/test";
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::pair<std::string, std::string>> query;
  std::map<std::string, std::string> params;
  std::string body;
  base::http::MultipartForm form;

  std::string_view Method() const override { return method; }
  std::string_view Target() const override { return path; }
  std::string_view Path() const override { return path; }
  // Names match without regard to case and the first match wins. The sizes are compared first
  // because a string_view need not end in a null byte.
  std::string_view Header(std::string_view name) const override {
    for (const auto& [k, v] : headers)
      if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    return {};
  }
  const std::string& Body() const override { return body; }
  // Names are case-sensitive; nullopt means absent, while a parameter sent empty gives an empty
  // string.
  std::optional<std::string> Query(std::string_view name) const override {
    for (const auto& [k, v] : query)
      if (k == name) return v;
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::string>> QueryAll() const override { return query; }
  std::string Param(std::string_view name) const override {
    auto it = params.find(std::string(name));
    // Parameters of a route matched by the engine come from the base class.
    return it == params.end() ? base::http::Request::Param(name) : it->second;
  }
  std::string RemoteAddr() const override { return "127.0.0.1"; }
  const base::http::MultipartForm& Form() override { return form; }
};

class FakeContext : public base::http::Context {
 public:
  FakeRequest req;
  int status = 0;
  int writes = 0;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> respHeaders;
  bool aborted = false;

  base::http::Request& Req() override { return req; }
  // Sets the code only and does not count as a write.
  void Status(int code) override { status = code; }
  void SetHeader(std::string_view name, std::string_view value) override {
    respHeaders.emplace_back(std::string(name), std::string(value));
  }
  void Data(int s, std::string_view ct, std::string b) override {
    status = s;
    contentType = std::string(ct);
    body = std::move(b);
    ++writes;
  }
  void AbortWithStatus(int s) override {
    status = s;
    aborted = true;
    ++writes;
    Abort();
  }
  // The file is never opened; a fixed marker stands for its content.
  void File(int s, std::string_view ct, const std::string&) override { Data(s, ct, "<file>"); }
  bool Written() const override { return writes > 0; }
  bool UpgradeWebSocket(base::http::WebSocketHandlers) override { return false; }

  std::string RespHeader(std::string_view name) const {
    for (const auto& [k, v] : respHeaders)
      if (k == name) return v;
    return {};
  }
  // Throws when the body is empty or not JSON.
  boost::json::value Json() const { return boost::json::parse(body); }
};

}  // namespace testing_ctx
