#pragma once
// Outbound HTTP requests the server itself sends (the region lookup after sign-in). Nothing here
// throws or logs: every failure comes back inside the ResponseWrapper, status 0 and the failure
// text as the body, and the caller decides what to do.
#include <boost/json/object.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace base::httpclient {

// Sent as User-Agent unless the request's header map names its own.
inline constexpr const char* kUserAgent = "quillon-console/1.0";

// Header names in canonical form ("content-type" -> "Content-Type").
std::string CanonicalHeaderKey(const std::string& name);

// The decoded JSON object of a body and the error of the exchange, if any.
struct BodyMap {
  std::optional<boost::json::object> Map;  // absent when decoding failed or the body is "null"
  std::optional<std::string> Error;        // absent on status 200 with a decodable body
};

struct ResponseWrapper {
  int StatusCode = 0;  // 0 when no answer was read
  std::string Body;    // the answer body, or the failure text
  std::map<std::string, std::vector<std::string>> Header;  // canonical names; empty without answer

  bool IsSuccess() const { return StatusCode == 200; }

  // Decodes the body as a JSON object first: a body that is no JSON object (a failure text
  // included) answers the decoding error. Then, on a status other than 200, the map together
  // with an error whose text is the body.
  BodyMap BodyToMap() const;
};

class RequestWrapper {
 public:
  explicit RequestWrapper(std::string url) : url_(std::move(url)) {}

  // Limit of the whole exchange in seconds (connect, send, receive, body); 0 or less: none.
  RequestWrapper& SetTimeout(long seconds) {
    timeout_ = seconds;
    return *this;
  }
  // Extra headers; each replaces a header of the same name (letter case ignored), User-Agent too.
  RequestWrapper& SetHeader(std::string name, std::string value) {
    header_[std::move(name)] = std::move(value);
    return *this;
  }
  RequestWrapper& SetBody(std::string body) {
    body_ = std::move(body);
    return *this;
  }

  // Sends a GET (any body is dropped).
  ResponseWrapper Get();

  const std::string& Url() const { return url_; }
  const std::string& Method() const { return method_; }
  long Timeout() const { return timeout_; }
  const std::map<std::string, std::string>& Header() const { return header_; }

 private:
  ResponseWrapper Send();

  std::string url_;
  std::string method_;
  long timeout_ = 0;
  std::optional<std::string> body_;
  std::map<std::string, std::string> header_;
};

// A request for `url`: no method yet, no time limit, no body, no extra headers.
inline RequestWrapper NewRequest(std::string url) { return RequestWrapper(std::move(url)); }

}  // namespace base::httpclient
