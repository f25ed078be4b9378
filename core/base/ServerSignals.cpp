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
  bool mbIsStopping() override { return false; }
  void mvAddListener(std::function<void(unsigned, uint64_t)> listener) override {
    std::lock_guard hold(lock_);
    listeners_.push_back(std::move(listener));
  }
  void mvCallListeners(unsigned code, uint64_t data) override {
    std::vector<std::function<void(unsigned, uint64_t)>> listeners;
    {
      std::lock_guard hold(lock_);
      listeners = listeners_;
    }
    for (auto& listener : listeners) listener(code, data);
  }
  plat::Event* mpoGetReloadSchedulesEvent() override { return nullptr; }

 private:
  std::mutex lock_;
  std::vector<std::function<void(unsigned, uint64_t)>> listeners_;
};

}  // namespace

ServerSignals& grGetServerSignals() {
  if (ServerSignals* (*source)() = installedSource.load()) return *source();
  // Never destroyed, as the server object: detached threads may still ask while the
  // process ends.
  static StandIn* standIn = new StandIn();
  return *standIn;
}

void gvSetServerSignalsSource(ServerSignals* (*source)()) { installedSource.store(source); }
