// A reversible step of a store operation on the document folder: done at once by
// Execute, undone by Rollback until the operation ends, made final by Commit (which
// removes what was moved aside). Rollback and Commit never throw.
#pragma once

class Action {
 public:
  Action() = default;
  virtual ~Action() = default;
  Action(const Action&) = delete;
  Action& operator=(const Action&) = delete;

  // Throws a COM error (plat::ComError) on failure.
  virtual void Execute() = 0;
  virtual void Rollback() = 0;
  virtual void Commit() = 0;
};

// Called at the named points of an operation and of the recovery, where a test may end
// the process to leave the folder as a crash there would (ArchiveStore::mvSetTestHook).
void gvArchiveStoreTestPoint(const char* step);
