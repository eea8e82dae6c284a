#pragma once
// The one failure type of base::mysql.
#include <stdexcept>
#include <string>

namespace base::mysql {

// what() is the driver's text ("Access denied for user ...", "Table 'x.y' doesn't exist"); Code() is
// the driver's error number (mysql_errno, 0 for failures of our own such as a bad option).
class Error : public std::runtime_error {
 public:
  Error(unsigned code, const std::string& text, std::string sqlState = {})
      : std::runtime_error(text), code_(code), sqlState_(std::move(sqlState)) {}
  [[nodiscard]] unsigned Code() const { return code_; }
  [[nodiscard]] const std::string& SqlState() const { return sqlState_; }
  // The connection itself broke (server gone, lost, unreachable, restarted, killed).
  [[nodiscard]] bool ConnectionLost() const;

 private:
  unsigned code_;
  std::string sqlState_;
};

}  // namespace base::mysql
