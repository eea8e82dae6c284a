#pragma once
// `quillon -e config.yml --check`: what an operator runs before (re)starting the service. Checks
// the settings the server would trip over at start (log level and file, TLS files, static roots,
// the known-hosts directory), connects to the console database and checks that every table of
// db/schema.sql exists there with all its columns, and that the credential key matches the
// stored credentials (crypto_check.hpp; nothing written). Prints one line per finding; 0 when
// all is well, 1 otherwise.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/config/config.hpp"

namespace server::initialize {

// db/schema.sql as built into the binary (generated from the file at configure time), so the
// expected tables have one source: the schema the console is installed with.
extern const std::string_view kConsoleSchemaSql;

struct TableShape {
  std::string name;
  std::vector<std::string> columns;
};

// The tables of the CREATE TABLE statements of `sql` with their column names, in file order
// (keys and constraints are not columns). Comments and quoted texts are skipped.
std::vector<TableShape> TablesOfSchema(std::string_view sql);

// Runs the check on a validated configuration, printing to `out`. Returns the exit status.
// Unknown keys of the file are warnings, or problems with `strict`.
int RunCheck(const base::config::Config& conf, std::FILE* out, bool strict = false);

}  // namespace server::initialize
