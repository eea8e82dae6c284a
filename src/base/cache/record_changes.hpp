#pragma once
// Edits of records whose connections are cached (machines, managed databases, Redis servers).
// The owner of such a cache watches its kind of record; whoever edits or deletes a record says
// so, and every watcher of that kind closes the record's cached connection: in this process only
// (LocalRecordChanges), or on every instance that shares the console database.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace base::cache {

class RecordChanges {
 public:
  using Close = std::function<void(std::uint64_t id)>;
  virtual ~RecordChanges() = default;

  // One watcher per kind (a short word: "machine"). `versionsSql` selects two columns, the id and
  // a text that changes whenever the record's connection settings do, of every record of the
  // kind: an implementation that may miss a message compares them now and then.
  virtual void Watch(std::string kind, std::string versionsSql, Close close) = 0;
  // After it returns, the kind's Close runs no more.
  virtual void Unwatch(std::string_view kind) = 0;
  // The record was written or deleted: closes its cached connection wherever it is held.
  virtual void Changed(std::string_view kind, std::uint64_t id) = 0;
};

// One process: a change closes the connection here, at once.
class LocalRecordChanges final : public RecordChanges {
 public:
  void Watch(std::string kind, std::string, Close close) override {
    std::lock_guard lock(mu_);
    watchers_[std::move(kind)] = std::move(close);
  }
  void Unwatch(std::string_view kind) override {
    std::lock_guard lock(mu_);
    if (auto it = watchers_.find(kind); it != watchers_.end()) watchers_.erase(it);
  }
  void Changed(std::string_view kind, std::uint64_t id) override {
    std::lock_guard lock(mu_);
    if (auto it = watchers_.find(kind); it != watchers_.end()) it->second(id);
  }

 private:
  std::mutex mu_;
  std::map<std::string, Close, std::less<>> watchers_;
};

}  // namespace base::cache
