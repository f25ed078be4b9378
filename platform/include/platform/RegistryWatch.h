// A watch of the registry store (Registry.h): it tells a waiter whenever the store's
// files are written (a commit of this process or of another one: a tool, the
// configuration program) or the store is made or replaced under its path, so that a
// reader of settings that other programs change may sleep until then instead of reading
// them on a period. It starts no thread: the waiter's own wait polls the watch's inotify
// descriptor together with its events (plat::waitForAnyOrReadableOnClock), and the
// reports are read in that wait. Only writes of the store count (its files modified,
// made, deleted or renamed): every process that reads the store opens its files for
// writing, so their opens and closes say nothing. What was written is not told (read
// the values and compare). The store is the one of the state root at the watch's making.
#pragma once

#include <string>
#include <vector>

#include "platform/Sync.h"

namespace plat {

class RegistryWatch {
 public:
  RegistryWatch();
  ~RegistryWatch();
  RegistryWatch(const RegistryWatch&) = delete;
  RegistryWatch& operator=(const RegistryWatch&) = delete;
  // False when the system refused the watch (no inotify instance left): the caller must
  // look at the store on a period instead.
  bool active() const { return inotify_ >= 0; }
  // Waits until one of `events` is set (WAIT_OBJECT_0 + its index, as waitForAny), the
  // store is written (WAIT_OBJECT_0 + events.size()) or the time-out passes on the
  // clock of plat::waitForAnyOnClock (WAIT_TIMEOUT). Reports of other entries of the
  // store's folder are taken and the wait goes on. One waiter at a time. An inactive
  // watch waits for the events alone.
  DWORD waitForAny(const std::vector<Event*>& events, DWORD milliseconds);
  // Takes the reports that have come so far without waiting: true when the store was
  // written since the last look. The watches of files that were replaced are added again.
  bool takeChanges();

 private:
  // Watches the store and its WAL where they exist; true when the store file is watched.
  bool addFileWatches();
  std::string path_, folder_, name_;
  int inotify_ = -1;
};

}  // namespace plat
