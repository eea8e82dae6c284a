#pragma once
// The error value that repository operations return: empty means success. Copies share one
// identity, so a well-known error (ErrRecordNotFound) is recognised by comparison:
//
//   if (auto err = model::GetById(acc, id); err == model::ErrRecordNotFound) ...
//   else if (err) log(err.Error());
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace base::model {

class [[nodiscard]] Err {
 public:
  Err() = default;  // no error
  // `code`: the database's error number (mysql_errno) of a failed statement, else 0.
  static Err New(std::string text, unsigned code = 0) {
    Err e;
    e.p_ = std::make_shared<const Body>(Body{std::move(text), code});
    return e;
  }

  explicit operator bool() const { return p_ != nullptr; }
  // The text; empty when there is no error.
  const std::string& Error() const { return p_ ? p_->text : Empty(); }
  const char* what() const noexcept { return Error().c_str(); }  // the text, read as an exception's
  // The database's error number; 0 for no error and for failures of other kinds.
  unsigned Code() const { return p_ ? p_->code : 0; }

  // Identity, not text: two errors made with New from equal texts differ.
  friend bool operator==(const Err& a, const Err& b) { return a.p_ == b.p_; }

 private:
  static const std::string& Empty() {
    static const std::string e;
    return e;
  }
  struct Body {
    std::string text;
    unsigned code;
  };
  std::shared_ptr<const Body> p_;
};

// The one not-found error of GetById and GetBy, whatever the entity.
inline const Err ErrRecordNotFound = Err::New("record not found");
// DeleteByCondition/UpdateById refuse to run without a condition on some column.
inline const Err ErrMissingWhereClause = Err::New("WHERE conditions required");

// A failed read of the readers that have no error to return (lists, pages, counts): the
// database's failure, raised. It carries the driver's text and error number, never user text;
// the request layer answers it in the user's words (webx::DescribeFailure).
class StoreError : public std::runtime_error {
 public:
  explicit StoreError(Err err) : std::runtime_error(err.Error()), err_(std::move(err)) {}
  // The failure as the value the other operations return (text and database error number).
  const Err& Failure() const { return err_; }
  unsigned Code() const { return err_.Code(); }

 private:
  Err err_;
};

// A write refused by a unique key (ER_DUP_ENTRY, ER_DUP_ENTRY_WITH_KEY_NAME): the row it would
// make exists already, typically written by a simultaneous save of the same thing.
inline bool IsDuplicateKey(const Err& err) { return err.Code() == 1062 || err.Code() == 1586; }

}  // namespace base::model
