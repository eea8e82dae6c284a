#pragma once
// The error value that repository operations return: empty means success. Copies share one
// identity, so a well-known error (ErrRecordNotFound) is recognised by comparison:
//
//   if (auto err = model::GetById(acc, id); err == model::ErrRecordNotFound) ...
//   else if (err) log(err.Error());
#include <memory>
#include <string>
#include <string_view>

namespace base::model {

class [[nodiscard]] Err {
 public:
  Err() = default;  // no error
  static Err New(std::string text) {
    Err e;
    e.p_ = std::make_shared<const std::string>(std::move(text));
    return e;
  }

  explicit operator bool() const { return p_ != nullptr; }
  // The text; empty when there is no error.
  const std::string& Error() const { return p_ ? *p_ : Empty(); }
  const char* what() const noexcept { return Error().c_str(); }  // for %s / %v formatting

  // Identity, not text: two errors made with New from equal texts differ.
  friend bool operator==(const Err& a, const Err& b) { return a.p_ == b.p_; }

 private:
  static const std::string& Empty() {
    static const std::string e;
    return e;
  }
  std::shared_ptr<const std::string> p_;
};

// The one not-found error of GetById and GetBy, whatever the entity.
inline const Err ErrRecordNotFound = Err::New("record not found");
// DeleteByCondition/UpdateById refuse to run without a condition on some column.
inline const Err ErrMissingWhereClause = Err::New("WHERE conditions required");

}  // namespace base::model
