#pragma once
// The Redis the console instances keep their shared state in (cluster.enable): the sign-ins'
// permission codes, revocations, captchas. A managed Redis record for that server and database
// would let an account holding redis:data:write read and write that state through the console,
// so no record may name it, however its host is spelt.
#include <optional>
#include <string>

#include "base/redis/client.hpp"

namespace server::redis {

namespace rds = ::base::redis;

struct ReservedRedis {
  std::string host;  // as the `redis` section names it
  int port = 0;
  int db = 0;
};

// Whether `endpoint` reaches the reserved server and database: the same port and database, and a
// host that is the same name, shares a resolved address with it, or is this machine as well
// (loopback, the unspecified address or one of this machine's interface addresses, as the
// reserved host is too). A host that does not resolve reaches nothing, and is no match.
bool SameRedis(const rds::Endpoint& endpoint, const ReservedRedis& reserved);

// The message of a refused record.
inline constexpr const char* kReservedRedisMsg = "该库为集群共享状态所用, 不能添加";

}  // namespace server::redis
