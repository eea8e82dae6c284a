#pragma once
// The failures a request may end with, by kind. Each carries the envelope code it answers with
// (the one mapping of kinds to codes is here). webx::DescribeFailure is the one place a raised
// value becomes an answer: any of these gives its envelope; a failed read of the console
// database (model::StoreError) answers as Unavailable("查询失败"), its cause logged; everything
// else (a driver error, a bug) answers "server error", logged. Stores never raise these: they
// return values or raise the storage error, and the service that knows what the user was doing
// says it in the user's words.
#include <string>
#include <utility>

#include "base/biz/biz_error.hpp"

namespace base::biz {

// Bad input or a broken business rule: the message tells the user what to change.
class ClientError : public BizError {
 public:
  explicit ClientError(std::string message) : BizError(400, std::move(message)) {}
};

// The named record does not exist (or is out of the caller's scope, which answers the same).
class NotFound : public BizError {
 public:
  explicit NotFound(std::string message) : BizError(400, std::move(message)) {}
};

// The caller lacks the right: answers like a refused token, as the console expects.
class Forbidden : public BizError {
 public:
  Forbidden() : BizError(PermissionErr.Code(), PermissionErr.Error()) {}
  explicit Forbidden(std::string message) : BizError(PermissionErr.Code(), std::move(message)) {}
};

// A target (machine, database, Redis) or a service the request needs (the console database,
// the random source, the image library) cannot serve it now.
class Unavailable : public BizError {
 public:
  explicit Unavailable(std::string message) : BizError(400, std::move(message)) {}
};

// A failure of ours the user can do nothing about, with the text the envelope shows.
class Internal : public BizError {
 public:
  Internal() : BizError(ServerError.Code(), ServerError.Error()) {}
  explicit Internal(std::string message) : BizError(ServerError.Code(), std::move(message)) {}
};

}  // namespace base::biz
