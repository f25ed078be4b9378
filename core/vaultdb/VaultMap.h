// One value per vault, for the process-wide tables of the server (database sessions,
// replication controllers, retrieval-log queues and writers). Vault names are compared
// in lower case, so names that differ only in letter case share one value.
//
// Values are held as counted references: a caller may keep one after the table lets go
// of it (take when a vault is removed, takeAll at server stop). The table's lock guards
// the table only; a value that must not be made twice at once is made under it (`make`
// runs with the lock held) or carries a lock of its own.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/Text.h"

template <class T>
class VaultMap {
 public:
  // The vault's value; when there is none, `make()` (returning std::shared_ptr<T>) makes
  // it. A `make` that throws leaves no entry behind.
  template <class Make>
  std::shared_ptr<T> get(const std::string& vaultName, Make&& make) {
    const std::string key = plat::toLower(vaultName);
    std::lock_guard hold(lock_);
    auto found = values_.find(key);
    if (found != values_.end()) return found->second;
    std::shared_ptr<T> value = make();
    values_.emplace(key, value);
    return value;
  }

  // The vault's value, made with T's default constructor when there is none.
  std::shared_ptr<T> get(const std::string& vaultName) {
    return get(vaultName, [] { return std::make_shared<T>(); });
  }

  // Every value of the moment, gathered under the lock and used without it.
  std::vector<std::shared_ptr<T>> values() const {
    std::lock_guard hold(lock_);
    std::vector<std::shared_ptr<T>> out;
    out.reserve(values_.size());
    for (const auto& [key, value] : values_) out.push_back(value);
    return out;
  }

  // Takes the vault's value out of the table (a vault removed); null when it has none.
  // Holders of the value keep it; the next get makes a new one.
  std::shared_ptr<T> take(const std::string& vaultName) {
    const std::string key = plat::toLower(vaultName);
    std::lock_guard hold(lock_);
    auto found = values_.find(key);
    if (found == values_.end()) return nullptr;
    std::shared_ptr<T> value = std::move(found->second);
    values_.erase(found);
    return value;
  }

  // Takes every value out of the table (by lower-case name).
  std::map<std::string, std::shared_ptr<T>> takeAll() {
    std::map<std::string, std::shared_ptr<T>> taken;
    std::lock_guard hold(lock_);
    taken.swap(values_);
    return taken;
  }

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<T>> values_;
};
