#pragma once
// A failure meant for the user: a code (400 unless given) and the message shown in the envelope.
// Raise one of its kinds (errors.hpp) rather than the base itself.
#include <cstdint>
#include <exception>
#include <string>

namespace base::biz {

class BizError : public std::exception {
 public:
  BizError(std::int16_t code, std::string err) : code_(code), err_(std::move(err)) {}
  std::int16_t Code() const { return code_; }
  const std::string& Error() const { return err_; }
  const char* what() const noexcept override { return err_.c_str(); }

 private:
  std::int16_t code_;
  std::string err_;
};

// For the callers written before the kinds of errors.hpp; new code raises a kind.
inline BizError NewBizErr(std::string message) { return BizError(400, std::move(message)); }
inline BizError NewBizErrCode(std::int16_t code, std::string message) { return BizError(code, std::move(message)); }

// The four shared instances, in their order of creation.
inline const BizError Success{200, "success"};
inline const BizError BizErr{400, "biz error"};
inline const BizError ServerError{500, "server error"};
inline const BizError PermissionErr{501, "token error"};

}  // namespace base::biz
