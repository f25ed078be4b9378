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
//
// A write is told only once the transaction that made it has ended, so that what the
// waiter then reads holds it. The kernel reports a writer's first write of the log, and
// SQLite makes a commit visible to readers only after its last one, with no further
// write of a file that the kernel reports (the log's index is a shared mapping): a
// reader woken at the report alone could read the values from before the commit and
// sleep through it. Every write of the store's files but a checkpoint's (which copies
// what is committed) is made under the store's write lock, so after a report the watch
// takes that lock once on a connection of its own (BEGIN IMMEDIATE, then ROLLBACK; it
// writes nothing) and so waits for the writer to commit or roll back. While it waits,
// the waiter's events and time-out still end the wait (a write still to be told is told
// by the next one).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Sync.h"

struct sqlite3;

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
  // store is written and the writing transaction has ended (WAIT_OBJECT_0 +
  // events.size()) or the time-out passes on the clock of plat::waitForAnyOnClock
  // (WAIT_TIMEOUT). Reports of other entries of the store's folder are taken and the
  // wait goes on. One waiter at a time. An inactive watch waits for the events alone.
  DWORD waitForAny(const std::vector<Event*>& events, DWORD milliseconds);
  // Takes the reports that have come so far: true when the store was written since the
  // last look, once the writing transactions have ended. The watches of files that were
  // replaced are added again.
  bool takeChanges();

 private:
  // Watches the store and its WAL where they exist; true when the store file is watched.
  bool addFileWatches();
  // Reads the kernel's reports: true when the store's files were written. Sets
  // `unsettled_`, and lets go of the settling connection when the store was replaced.
  bool readReports();
  // Waits until no transaction writes the store (see the top of this file): true then,
  // and also when there is no store to wait on or the lock cannot be asked for (the
  // report then stands as it is); false when one of `events` was set or the monotonic
  // time `deadlineMs` of the current clock came first (UINT64_MAX: none).
  bool settle(const std::vector<Event*>& events, uint64_t deadlineMs);
  void closeSettling();
  std::string path_, folder_, name_;
  int inotify_ = -1;
  sqlite3* settling_ = nullptr;  // the connection that takes the write lock, opened at need
  bool unsettled_ = false;       // a write was reported and not yet seen to end
};

}  // namespace plat
