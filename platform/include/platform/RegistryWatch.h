// A watch of the registry store (Registry.h): it sets an event whenever the store's
// files are written (a commit of this process or of another one: a tool, the
// configuration program) or the store is made or replaced under its path, so that a
// reader of settings that other programs change may sleep until then instead of reading
// them on a period. A thread of its own sleeps on inotify meanwhile and wakes only for
// writes of the store; what was written is not told (read the values and compare). The
// store is the one of the state root at the watch's making.
#pragma once

#include <memory>
#include <string>

#include "platform/Sync.h"

namespace plat {

class RegistryWatch {
 public:
  RegistryWatch();
  // Ends the watch's thread.
  ~RegistryWatch();
  RegistryWatch(const RegistryWatch&) = delete;
  RegistryWatch& operator=(const RegistryWatch&) = delete;
  // False when the system refused the watch (no inotify instance or thread left): the
  // caller must look at the store on a period instead.
  bool active() const { return thread_ != nullptr; }
  // Auto reset: set after a change, taken by the wait that sees it.
  Event& changed() { return changed_; }

 private:
  void run();
  // Watches the store and its WAL where they exist; true when the store file is watched.
  bool addFileWatches();
  std::string path_, folder_, name_;
  int inotify_ = -1, wake_ = -1;
  Event changed_{false};
  std::shared_ptr<ThreadHandle> thread_;
};

}  // namespace plat
