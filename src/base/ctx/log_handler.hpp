#pragma once
// The operation log: the after-interceptor that writes one entry per request of a route that has
// an operation-log description (who, what, parameters, time taken, how it failed).
#include <exception>
#include <string>

#include <boost/json/value.hpp>

#include "base/ctx/req_ctx.hpp"

namespace base::ctx {

// Writes at most one entry through the shared logger; always returns no error.
std::exception_ptr LogHandler(ReqCtx& rc);

// Parameters and results are logged as their JSON text, so the secret fields of records
// (model::FieldTraits::secret) never appear. A tree built by hand has no such descriptions: its
// JSON text is written with every member whose key is "password" left out, at any depth.
std::string LoggedJsonText(const boost::json::value& v);

}  // namespace base::ctx
