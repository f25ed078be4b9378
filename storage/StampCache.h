#pragma once
// A small process-wide cache of what was found in a folder (or any named thing), kept
// with the stamp the thing had when it was found: a lookup answers only when the stamp
// given is the one kept, so a change of the thing (which gives it a new stamp) is never
// answered from the cache. The caller decides which stamps may be kept (one that a later
// change could give again must not be).
//
// Bounded: when `bound` names are kept, the next new one clears the cache first, so a
// store of many folders costs at most `bound` entries and a miss costs only the work the
// cache saves. Safe to use from several threads.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

template <typename Stamp, typename Value>
class StampCache {
 public:
  explicit StampCache(size_t bound) : bound_(bound) {}

  StampCache(const StampCache&) = delete;
  StampCache& operator=(const StampCache&) = delete;

  // The value kept for `name` at `stamp`; nothing when none is kept or it was kept at
  // another stamp.
  std::optional<Value> Find(const std::string& name, const Stamp& stamp) const {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = entries_.find(name);
    if (it == entries_.end() || !(it->second.first == stamp)) return std::nullopt;
    return it->second.second;
  }

  // Keeps `value` for `name` at `stamp`, in place of what was kept for it.
  void Keep(const std::string& name, const Stamp& stamp, Value value) {
    std::lock_guard<std::mutex> g(mutex_);
    if (entries_.size() >= bound_ && entries_.find(name) == entries_.end()) entries_.clear();
    entries_[name] = {stamp, std::move(value)};
  }

  size_t Size() const {
    std::lock_guard<std::mutex> g(mutex_);
    return entries_.size();
  }

 private:
  const size_t bound_;
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<Stamp, Value>> entries_;
};
