// Redis INFO replies and the key-info script's reply: any text gives sections and fields.
// Input starting with 'K': "K" + key names separated by "\n", "\0", the script's reply.
#include "base/biz/biz_error.hpp"
#include "fuzz_util.hpp"
#include "server/redis/redis_instance.hpp"

namespace app = server::redis;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view in = fuzz::AsText(data, size);
  if (!in.empty() && in.front() == 'K') {
    auto parts = fuzz::SplitN(in.substr(1), '\0', 2);
    std::vector<std::string> keys;
    for (auto k : fuzz::SplitN(parts[0], '\n', 64)) keys.emplace_back(k);
    try {
      auto infos = app::ParseKeyInfos(keys, parts.size() == 2 ? parts[1] : std::string_view());
      fuzz::Check(infos.size() <= keys.size(), "more key infos than keys");
    } catch (const base::biz::BizError&) {
    }
    return 0;
  }
  auto sections = app::ParseInfo(in);
  for (const auto& s : sections) fuzz::Check(s.value().is_object(), "a section that is not an object", s.key());
  return 0;
}
