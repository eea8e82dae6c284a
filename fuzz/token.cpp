// The token parser. Input starting with 'T': a token text as a client sends it. Otherwise
// header JSON, "\n", claims JSON: signed with the server's key and parsed, so the claims checks
// are reached; an accepted token must carry the HS256 header and an exp not yet past (a token
// is valid through its exp second).
#include <boost/json/parse.hpp>

#include "base/ctx/token.hpp"
#include "fuzz_util.hpp"

namespace td = base::ctx::token_detail;

namespace {
constexpr std::int64_t kNow = 1700000000;
const bool kInit = [] {
  base::ctx::SetTokenSettings("fuzz-signing-key-0123456789abcdef", 60);
  return true;
}();
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view in = fuzz::AsText(data, size);
  if (!in.empty() && in.front() == 'T') {
    in.remove_prefix(1);
    auto r = base::ctx::ParseTokenAt(in, kNow);
    fuzz::Check(r.Account.has_value() != !r.Err.empty(), "neither account nor reason", in);
    if (auto d = td::Base64UrlDecode(in)) fuzz::Check(td::Base64UrlEncode(*d) == in, "base64url not canonical", in);
    return 0;
  }
  auto parts = fuzz::SplitN(in, '\n', 2);
  std::string_view header = parts[0];
  std::string_view claims = parts.size() == 2 ? parts[1] : std::string_view("{}");
  std::string signing = td::Base64UrlEncode(header) + "." + td::Base64UrlEncode(claims);
  std::string token = signing + "." + td::Base64UrlEncode(td::HmacSha256("fuzz-signing-key-0123456789abcdef", signing));
  auto r = base::ctx::ParseTokenAt(token, kNow);
  fuzz::Check(r.Account.has_value() != !r.Err.empty(), "neither account nor reason", token);
  if (r) {
    auto h = boost::json::parse(header);
    fuzz::Check(h.is_object() && h.as_object().if_contains("alg") && h.as_object().at("alg") == "HS256",
                "accepted a token without alg HS256", header);
    auto c = boost::json::parse(claims);
    const auto* exp = c.as_object().if_contains("exp");
    fuzz::Check(exp != nullptr && exp->is_number() && exp->to_number<double>() >= kNow, "accepted an expired token", claims);
  }
  fuzz::Check(td::Base64UrlDecode(td::Base64UrlEncode(claims)) == std::string(claims), "base64url round trip", claims);
  return 0;
}
