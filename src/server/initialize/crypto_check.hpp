#pragma once
// Whether the key of the stored credentials (crypto.key, or the key derived from jwt.key) is the
// one they were sealed with. The console database keeps one check value sealed with that key
// (table t_crypto_check); a start with another key cannot open it and refuses, instead of
// running with every machine, database and Redis password unreadable (a reinstall that wrote a
// fresh key beside the old database, say).
//
// No check value yet (a new database, or one upgraded from before the table): start-up writes
// one, but only when the key opens the stored sealed credentials (or there are none); when none
// of them opens, the key is another one and nothing is written. A database without the table
// is reported with the migration that adds it, and start-up goes on.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/config/config.hpp"
#include "base/mysql/pool.hpp"

namespace server::initialize {

inline constexpr std::string_view kCryptoCheckTable = "t_crypto_check";
// The migration of db/migrations/ that adds the table to an older console database.
inline constexpr std::string_view kCryptoCheckMigration = "0001_crypto_check.sql";

struct CryptoCheck {
  enum class State {
    kMatches,    // the stored check value opens with the key
    kWritten,    // none was stored and the credentials open (or there are none): written now
    kNotStored,  // as kWritten, but asked not to write
    kMismatch,   // the check value, or every stored sealed credential, was sealed with another key
    kNoTable,    // a database from before the table: its migration has not been run
  };
  State state = State::kMismatch;
  // For the operator: what was found and which setting holds the key in use.
  std::string message;
  // Sealed credentials that do not open although the key opens others ("t_machine id 3"): left
  // from an earlier key change; they stay unreadable until saved again.
  std::vector<std::string> unreadable;
};

// Checks the key of `conf` against the console database; with `write`, stores the check value
// when it is missing and the credentials allow it. Throws base::mysql::Error when the database
// cannot be read, base::utils::SecretError for a malformed crypto.key.
CryptoCheck CheckCryptoKey(base::mysql::Pool& db, const base::config::Config& conf, bool write);

// Start-up: logs the outcome, writes the check value when due, and stops start-up (a panic-level
// entry) on a mismatch.
void EnsureCryptoKey(base::mysql::Pool& db, const base::config::Config& conf);

// --check: one ok/FAIL line, nothing written. Returns the number of problems (0 or 1).
int CheckCryptoKeyLine(base::mysql::Pool& db, const base::config::Config& conf, std::FILE* out);

}  // namespace server::initialize
