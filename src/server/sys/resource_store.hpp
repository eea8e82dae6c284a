#pragma once
// Storage of resources (menus and permission codes). Failed statements raise the storage failure;
// the services say what failed in the user's words.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/mysql/pool.hpp"
#include "server/sys/resource.hpp"
#include "server/sys/rows.hpp"

namespace server::sys {

class ResourceStore {
 public:
  // Over the console database, which must outlive the store.
  explicit ResourceStore(base::mysql::Pool& db) : db_(db) {}

  // Every resource, siblings by weight.
  void All(std::vector<ResourceRow>& list);
  // Whether any resource hangs below `id` (0: the top).
  bool HasChildren(std::uint64_t id);
  // Nothing when there is no such row.
  std::optional<Resource> ById(std::uint64_t id, const std::vector<std::string>& cols = {});
  // How many resources carry this code.
  std::int64_t CountWithCode(const std::string& code);
  void Insert(Resource& resource);
  // Writes the non-empty fields.
  void Update(const Resource& resource);
  // Deletes the resource and the role links that grant it.
  void Delete(std::uint64_t id);

  // Every enabled resource reached through the account's enabled roles or any enabled common
  // role, once each, by parent then weight.
  void OfAccount(std::uint64_t accountId, std::vector<AccountResourceRow>& list);
  void OfAccount(std::uint64_t accountId, std::vector<ResourceRow>& list);

  // The accounts a resource reaches, through every role that grants it.
  std::vector<std::uint64_t> HoldersOf(std::uint64_t resourceId);

 private:
  base::mysql::Pool& db_;
};

}  // namespace server::sys
