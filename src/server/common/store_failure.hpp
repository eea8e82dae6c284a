#pragma once
// How the console's own stores and services of the features split a failed statement: a store
// lets the storage failure through (it knows no user words), and the service that knows what the
// user was doing answers it with the text the console has always shown.
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "base/biz/errors.hpp"
#include "base/global/global.hpp"
#include "base/logger/logger.hpp"
#include "base/model/error.hpp"
#include "base/mysql/error.hpp"

namespace server::common {

// Raises the error value a base::model call returned as the storage failure it is.
inline void RaiseIfFailed(const base::model::Err& err) {
  if (err) throw base::mysql::Error(err.Code(), err.Error());
}

// Runs `step` (store calls) and passes its result on. A storage failure (any exception but a
// BizError, which already speaks to the user) is logged as "<message>: <cause>" at the caller's
// position and answered as ClientError(`message`).
template <class F>
decltype(auto) AnswerFailureAs(base::logger::Where message, F&& step) {
  try {
    return step();
  } catch (const base::biz::BizError&) {
    throw;
  } catch (const std::exception& e) {
    base::global::Log().Write(base::logger::Level::Error, message.loc, {}, fmt::format("{}: {}", message.text, e.what()));
    throw base::biz::ClientError(std::string(message.text));
  }
}

// As AnswerFailureAs, but the user sees the cause after `prefix` ("保存环境失败：" + cause).
template <class F>
decltype(auto) AnswerFailureWithCause(std::string_view prefix, F&& step) {
  try {
    return step();
  } catch (const base::biz::BizError&) {
    throw;
  } catch (const std::exception& e) {
    throw base::biz::ClientError(fmt::format("{}{}", prefix, e.what()));
  }
}

}  // namespace server::common
