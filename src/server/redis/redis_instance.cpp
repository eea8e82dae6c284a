#include "server/redis/redis_instance.hpp"

#include <charconv>

namespace server::redis {

namespace {

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    if (at == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

// The text is sent as it stands, tabs and comment included.
const std::string_view kKeyInfoScript =
    "\n\t\t\tlocal result = {}\n\t\t\t-- KEYS[1]为第1个参数，lua数组下标从1开始\n\t\t\tlocal ttl = redis.call('ttl', "
    "KEYS[1]);\n\t\t\tlocal keyType = redis.call('type', KEYS[1]);\n\t\t\tfor i = 1, #KEYS do\n\t\t\t\tlocal ttl = "
    "redis.call('ttl', KEYS[i]);\n\t\t\t\tlocal keyType = redis.call('type', KEYS[i]);\n\t\t\t\ttable.insert(result, "
    "string.format(\"%d,%s\", ttl, keyType['ok']));\n\t\t\tend;\n\t\t\treturn table.concat(result, \".\");";

ScanPage RedisInstance::Scan(std::uint64_t cursor, std::string_view match, std::int64_t count) const {
  rds::ScanReply r = cli_->Scan(cursor, match, count);
  return ScanPage{r.cursor, std::move(r.keys)};
}

std::vector<KeyInfo> RedisInstance::KeyInfos(const std::vector<std::string>& keys) const {
  return ParseKeyInfos(keys, cli_->EvalText(kKeyInfoScript, keys));
}

std::vector<KeyInfo> ParseKeyInfos(const std::vector<std::string>& keys, std::string_view reply) {
  const std::vector<std::string_view> entries = Split(reply, ".");
  std::vector<KeyInfo> out;
  out.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    KeyInfo k;
    k.Key = keys[i];
    // An entry the reply lacks (a key count the script did not answer) stays 0 and "".
    if (i < entries.size()) {
      std::string_view entry = entries[i];
      auto comma = entry.find(',');
      std::string_view ttl = entry.substr(0, comma);
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(ttl.data(), ttl.data() + ttl.size(), v);
      if (ec != std::errc() || end != ttl.data() + ttl.size()) v = 0;
      k.Ttl = static_cast<std::uint64_t>(v);  // -1 and -2 keep their bit patterns
      if (comma != std::string_view::npos) {
        std::string_view type = entry.substr(comma + 1);
        k.Type.assign(type.substr(0, type.find(',')));
      }
    }
    out.push_back(std::move(k));
  }
  return out;
}

boost::json::object ParseInfo(std::string_view info) {
  boost::json::object out;
  const std::vector<std::string_view> lines = Split(info, "\r\n");
  std::size_t i = 0;
  while (i < lines.size()) {
    std::string_view line = lines[i];
    auto hash = line.find('#');
    if (hash == std::string_view::npos) {
      ++i;  // outside a section
      continue;
    }
    std::string_view name = TrimSpaces(line.substr(hash + 1));
    boost::json::object fields;
    // The section runs to the first line without ":"; the walk goes on at that line, so a header
    // right after the last field still opens its section.
    for (++i; i < lines.size() && lines[i].find(':') != std::string_view::npos; ++i) {
      std::vector<std::string_view> parts = Split(lines[i], ":");
      if (parts.size() == 2) fields[parts[0]] = parts[1];  // a later equal name overwrites
    }
    out[name] = std::move(fields);  // a section seen twice keeps its last fields
  }
  return out;
}

}  // namespace server::redis
