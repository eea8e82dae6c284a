#pragma once
// One cached Redis client (the record's id and its client) and the key-browsing steps built on it.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "base/model/describe.hpp"
#include "base/redis/client.hpp"

namespace server::redis {

namespace rds = ::base::redis;

// One page of a cursor scan.
struct ScanPage {
  std::uint64_t Cursor = 0;  // where the next page starts; 0 when the scan is complete
  std::vector<std::string> Keys;
};

// One key of a page. Ttl keeps the bit pattern of the server's negative answers: a key without
// expiry (-1) is 18446744073709551615, a key that vanished meanwhile (-2) 18446744073709551614.
// Also a row of the scan's answer.
struct KeyInfo {
  std::string Key;
  std::uint64_t Ttl = 0;
  std::string Type;  // "string", "hash", ..., "none" for a key that vanished
};
QUILLON_RECORD(KeyInfo, (), (Key, Ttl, Type))

class RedisInstance {
 public:
  RedisInstance(std::uint64_t id, std::unique_ptr<rds::Client> cli)
      : Id(id), cli_(std::move(cli)) {}

  const std::uint64_t Id;
  rds::Client& Cli() const { return *cli_; }

  // SCAN with MATCH only for a non-empty pattern and COUNT only for a count above 0. A failure
  // is the client's rds::Error.
  ScanPage Scan(std::uint64_t cursor, std::string_view match, std::int64_t count) const;
  // The type and time to live of every key in one script exchange, in the order of the keys.
  // A failing script (a server that refuses scripts) is raised as it is: a server error.
  std::vector<KeyInfo> KeyInfos(const std::vector<std::string>& keys) const;

 private:
  std::unique_ptr<rds::Client> cli_;
};

// The script that answers "ttl,type" per key, entries joined by ".".
extern const std::string_view kKeyInfoScript;

// Splits the script's reply: entry i belongs to key i; a time to live that is no number gives 0.
std::vector<KeyInfo> ParseKeyInfos(const std::vector<std::string>& keys, std::string_view reply);

// INFO's reply as sections of fields: {"Server": {"redis_version": "7.0.15", ...}, ...}.
boost::json::object ParseInfo(std::string_view info);

}  // namespace server::redis
