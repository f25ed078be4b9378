// The actions, the pending version file and the held locks of one archive store.
// Commit makes everything final; Rollback (also the destructor, when neither was
// called) undoes every action in reverse order. Failures inside commit or roll-back
// of one action never stop the others; the locks are released only after all of them.
#pragma once

#include <deque>
#include <memory>
#include <vector>

#include "Action.h"
#include "ArchiveLockManager.h"
#include "VersionFile.h"

class StoreTransaction {
 public:
  StoreTransaction() = default;
  ~StoreTransaction();
  StoreTransaction(const StoreTransaction&) = delete;
  StoreTransaction& operator=(const StoreTransaction&) = delete;

  // Executes the action and keeps it. When Execute throws, the action is destroyed
  // without roll-back and the failure passes on.
  void Perform(std::unique_ptr<Action> action);

  // The pending version file (at most one; the new one destroys the old).
  void SetPending(std::unique_ptr<VersionFile> file);
  VersionFile* Pending() const { return pending_.get(); }
  // Executes the pending version file and keeps it as a performed action; when
  // Execute throws it stays pending. Nothing when none is pending.
  void RunPending();

  void AddLock(LockHandle lock);
  void AddLocks(std::vector<LockHandle> locks);

  // 1. runs the pending file (a failure passes on, nothing else is done); 2. commits
  // and destroys the actions front to back; 3. releases the locks in the order taken.
  void Commit();
  // 1. rolls back and destroys the actions back to front; 2. destroys the pending
  // file; 3. releases the locks.
  void Rollback();

  size_t ActionCount() const { return actions_.size(); }
  size_t LockCount() const { return locks_.size(); }

 private:
  void ReleaseLocks();

  std::deque<std::unique_ptr<Action>> actions_;
  std::unique_ptr<VersionFile> pending_;
  std::vector<LockHandle> locks_;
};
