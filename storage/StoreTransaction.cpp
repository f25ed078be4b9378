#include "StoreTransaction.h"

#include "ArchiveStoreActions.h"
#include "platform/Boundary.h"

StoreTransaction::~StoreTransaction() { Rollback(); }

void StoreTransaction::Perform(std::unique_ptr<Action> action) {
  if (!action) return;
  if (auto* rewrite = dynamic_cast<ArchiveStoreActionsNS::ModifyIndexAction*>(action.get())) {
    // One kept copy of the index per operation: the one from before the operation.
    for (const auto& done : actions_) {
      auto* earlier = dynamic_cast<ArchiveStoreActionsNS::ModifyIndexAction*>(done.get());
      if (earlier && earlier->IndexPath() == rewrite->IndexPath() && !earlier->MovedAside().empty()) {
        rewrite->SetOriginalKeeper(earlier);
        break;
      }
    }
  }
  action->Execute();
  gvArchiveStoreTestPoint("tx:after-execute");
  try {
    actions_.push_back(std::move(action));
  } catch (...) {
    action->Rollback();
    throw;
  }
}

void StoreTransaction::SetPending(std::unique_ptr<VersionFile> file) {
  std::unique_ptr<VersionFile> old = std::move(pending_);
  pending_ = std::move(file);
  old.reset();
}

void StoreTransaction::RunPending() {
  if (!pending_) return;
  pending_->Execute();
  actions_.push_back(std::move(pending_));
  pending_.reset();
  gvArchiveStoreTestPoint("tx:after-execute");
}

void StoreTransaction::AddLock(LockHandle lock) {
  if (lock) locks_.push_back(std::move(lock));
}

void StoreTransaction::AddLocks(std::vector<LockHandle> locks) {
  for (auto& lock : locks) AddLock(std::move(lock));
}

void StoreTransaction::Commit() {
  RunPending();
  while (!actions_.empty()) {
    std::unique_ptr<Action> action = std::move(actions_.front());
    actions_.pop_front();
    try {
      action->Commit();
    } catch (...) {
      // The change is made; a step left behind (a backup copy) is the next open's to clean.
      plat::reportCaughtException("archive transaction, committing a step");
    }
    action.reset();
    gvArchiveStoreTestPoint("tx:after-commit-step");
  }
  ReleaseLocks();
}

void StoreTransaction::Rollback() {
  while (!actions_.empty()) {
    std::unique_ptr<Action> action = std::move(actions_.back());
    actions_.pop_back();
    try {
      action->Rollback();
    } catch (...) {
      // The other steps are still undone; the next open recovers what this one left.
      plat::reportCaughtException("archive transaction, undoing a step");
    }
    try {
      action.reset();
    } catch (...) {
      plat::reportCaughtException("archive transaction, releasing a step");
    }
  }
  pending_.reset();
  ReleaseLocks();
}

void StoreTransaction::ReleaseLocks() {
  // In the order they were taken.
  for (auto& lock : locks_) lock.reset();
  locks_.clear();
}
