#include "base/ServerSignals.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace {

std::atomic<ServerSignals* (*)()> installedSource{nullptr};

// The stand-in of a program without the server room.
class StandIn : public ServerSignals {
 public:
  bool isStopping() override { return false; }
  void addListener(std::function<void(unsigned, uint64_t)> listener) override {
    std::lock_guard hold(lock_);
    listeners_.push_back(std::move(listener));
  }
  void callListeners(unsigned code, uint64_t data) override {
    std::vector<std::function<void(unsigned, uint64_t)>> listeners;
    {
      std::lock_guard hold(lock_);
      listeners = listeners_;
    }
    for (auto& listener : listeners) listener(code, data);
  }
  plat::Event* reloadSchedulesEvent() override { return nullptr; }

 private:
  std::mutex lock_;
  std::vector<std::function<void(unsigned, uint64_t)>> listeners_;
};

}  // namespace

ServerSignals& serverSignals() {
  if (ServerSignals * (*source)() = installedSource.load()) return *source();
  // Never destroyed, as the server object: detached threads may still ask while the
  // process ends.
  static StandIn* standIn = new StandIn();
  return *standIn;
}

void setServerSignalsSource(ServerSignals* (*source)()) { installedSource.store(source); }
