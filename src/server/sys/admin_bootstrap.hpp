#pragma once
// The first administrator: `quillon -e config.yml --create-admin NAME` creates the account NAME,
// or resets it if it exists, with a new random password, enabled and holding the administrator
// role. The password is a first one: signing in with it, the administrator must replace it
// before anything else (mustChangePassword). It is the way into a fresh console database, and
// back in after the last administrator password is lost.
#include <string>
#include <string_view>

#include "base/mysql/pool.hpp"

namespace server::sys {

// The administrator role's code (the seed data's role).
inline constexpr std::string_view kAdminRoleCode = "ADMIN";
inline constexpr std::size_t kAdminPasswordLength = 20;

struct AdminAccount {
  std::string Username;  // as stored
  std::string Password;  // the new password in clear text, to be shown once
};

// In one transaction on the console database: creates or resets the
// account (enabled, new password stored as a KDF text), creates the ADMIN role granting every
// resource when there is none (enables it when disabled), and links the account to it.
// Raises std::runtime_error (or std::invalid_argument for a bad name) with a clear text.
AdminAccount CreateOrResetAdmin(base::mysql::Pool& db, std::string_view username);

// The command-line mode: runs CreateOrResetAdmin, prints "admin account: NAME\npassword: XXX\n"
// to standard output and answers the exit status (0 on success; 1 with the failure logged and, when
// the log is a file, also written to standard error).
int RunCreateAdmin(base::mysql::Pool& db, std::string_view username);

}  // namespace server::sys
