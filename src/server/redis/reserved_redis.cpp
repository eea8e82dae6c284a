/*
 * Decides whether two host, port and database triples lead to the same Redis, going from cheap
 * tests to costly ones: numbers, then names, then resolved addresses, then this machine's
 * interfaces. All addresses are brought into one 16-byte form first, so a plain array comparison
 * is enough. Nothing is cached, so a call may wait on the name resolver.
 */
#include "server/redis/reserved_redis.hpp"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace server::redis {

namespace {

// An IPv4 address as its IPv4-mapped IPv6 form, so that both families compare alike.
using Address = std::array<unsigned char, 16>;

std::optional<Address> FromSockaddr(const sockaddr* sa) {
  Address a{};
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    a[10] = a[11] = 0xff;
    std::memcpy(a.data() + 12, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return a;
  }
  if (sa->sa_family == AF_INET6) {
    std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return a;
  }
  // Interface lists also hold entries of other families, such as link-layer ones; they are dropped
  // here, as null addresses are above.
  return std::nullopt;
}

bool IsMappedV4(const Address& a) {
  return std::all_of(a.begin(), a.begin() + 10, [](unsigned char c) { return c == 0; }) && a[10] == 0xff &&
         a[11] == 0xff;
}

// Loopback (127/8, ::1) or unspecified (0.0.0.0, ::): connecting to either reaches this machine.
bool IsThisMachineByForm(const Address& a) {
  if (IsMappedV4(a)) return a[12] == 127 || (a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 0);
  // IPv4 has returned above, so fifteen zero bytes leave only :: (last byte 0) and ::1 (last byte
  // 1) to match.
  const bool zeroPrefix = std::all_of(a.begin(), a.begin() + 15, [](unsigned char c) { return c == 0; });
  return zeroPrefix && (a[15] == 0 || a[15] == 1);
}

std::vector<Address> Resolve(const std::string& host) {
  std::vector<Address> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return out;
  for (addrinfo* p = list; p; p = p->ai_next)
    if (auto a = FromSockaddr(p->ai_addr)) out.push_back(*a);
  freeaddrinfo(list);
  return out;
}

std::vector<Address> InterfaceAddresses() {
  std::vector<Address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* p = list; p; p = p->ifa_next)
    if (auto a = FromSockaddr(p->ifa_addr)) out.push_back(*a);
  freeifaddrs(list);
  return out;
}

bool OnThisMachine(const std::vector<Address>& addrs, const std::vector<Address>& own) {
  return std::any_of(addrs.begin(), addrs.end(), [&](const Address& a) {
    return IsThisMachineByForm(a) || std::find(own.begin(), own.end(), a) != own.end();
  });
}

}  // namespace

bool SameRedis(const rds::Endpoint& endpoint, const ReservedRedis& reserved) {
  if (endpoint.port != reserved.port || endpoint.db != reserved.db) return false;
  // Needs no lookup, so equal names match even while the resolver fails; host names ignore case.
  if (strcasecmp(endpoint.host.c_str(), reserved.host.c_str()) == 0) return true;
  const std::vector<Address> a = Resolve(endpoint.host), b = Resolve(reserved.host);
  for (const Address& x : a)
    if (std::find(b.begin(), b.end(), x) != b.end()) return true;
  if (a.empty() || b.empty()) return false;
  const std::vector<Address> own = InterfaceAddresses();
  return OnThisMachine(a, own) && OnThisMachine(b, own);
}

}  // namespace server::redis
