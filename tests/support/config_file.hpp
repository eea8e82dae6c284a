#pragma once
// Config files for tests that start the real binary. Each is the annotated sample the server
// prints (`quillon --print-config --set ...`) with the test's settings applied, so a fixture names
// only what it needs and every other key takes the default an operator's file starts from.
#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/config/config.hpp"
#include "base/mysql/options.hpp"

namespace quillon_test {

// Settings as "section.key=value"; list items as "server.static[0].root=./www", in order from [0].
using ConfigSettings = std::vector<std::string>;

// The sample with `settings` applied: the text `quillon --print-config` writes for them.
inline std::string ConfigText(const ConfigSettings& settings) { return base::config::PrintSample(settings); }

// Several groups of settings joined in order (a later one overrides an earlier one's key).
inline ConfigSettings Join(std::initializer_list<ConfigSettings> groups) {
  ConfigSettings all;
  for (const auto& g : groups) all.insert(all.end(), g.begin(), g.end());
  return all;
}

// Writes ConfigText(settings) to `path`; returns the path.
inline std::string WriteConfig(const std::string& path, const ConfigSettings& settings) {
  const std::string text = ConfigText(settings);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
  return path;
}

// `text` with `lines` put first under its top-level "section:" line: for what no setting can say
// (a misspelt key, a value of the wrong type), so a test of a refused file changes one thing.
inline std::string AddLines(std::string text, const std::string& section, const std::string& lines) {
  const std::string header = "\n" + section + ":\n";
  const auto at = text.find(header);
  if (at == std::string::npos) throw std::invalid_argument("the sample has no section " + section);
  text.insert(at + header.size(), lines);
  return text;
}

// The mysql section for a server at host:port (the database as db-name).
inline ConfigSettings MysqlSettings(const std::string& host, const std::string& port, const std::string& database,
                                    const std::string& user, const std::string& password) {
  return {"mysql.host=" + host + ":" + port, "mysql.db-name=" + database, "mysql.username=" + user,
          "mysql.password=" + password};
}
inline ConfigSettings MysqlSettings(const base::mysql::Options& o) {
  return MysqlSettings(o.host, std::to_string(o.port), o.database, o.user, o.password);
}

}  // namespace quillon_test
