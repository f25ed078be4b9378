// Undoable steps run in order and undone newest first on the first failure.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "platform/Types.h"

// The sink to which a run reports its progress.
class ProgressCallback {
 public:
  virtual ~ProgressCallback() = default;
  virtual void mvSetRange(long low, long high) = 0;
  virtual void mvSetPos(long position) = 0;
  // Moves the position: +1 after a step, -1 after an undo.
  virtual void mvStep(long delta) = 0;
  virtual void mvSetText(const std::string& text) = 0;
  virtual bool mbIsCancelled() = 0;
  // What follows reports progress of its own.
  virtual void mvStartStepProgress() = 0;
  virtual bool mbQuery() { return false; }
  virtual void mvNotify() {}
};

class Transaction {
 public:
  // One undoable step. A step reports failure by returning a failure code (optionally
  // with the thread's error information set) or by throwing plat::ComError.
  class Op {
   public:
    virtual ~Op() = default;
    // What the runner calls; forwards to mhDo.
    virtual HRESULT mhExecute(ProgressCallback* progress) { return mhDo(progress); }
    virtual HRESULT mhDo(ProgressCallback* progress);
    virtual void mhUndo() = 0;
    // The text shown while the step runs (false) or while it is undone (true).
    virtual std::string mzGetDescription(bool rollingBack) { return {}; }
    virtual bool mbShowsProgress() { return false; }
  };

  Transaction() = default;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Appends a step; the transaction owns it from now on.
  void mvAdd(std::unique_ptr<Op> op) { ops_.push_back(std::move(op)); }
  size_t miCount() const { return ops_.size(); }
  // The description of the error that stopped the last run; empty when none had one.
  const std::string& mzErrorDescription() const { return errorDescription_; }

 private:
  friend HRESULT gvRunOpQueue(Transaction& transaction, ProgressCallback* progress);
  std::deque<std::unique_ptr<Op>> ops_;
  std::string errorDescription_;
};

// Runs and empties the queue. Returns the result of the last step when every step
// succeeded (S_OK for an empty queue); otherwise undoes the completed steps newest
// first and returns the failure's code (E_KESH_CANCELLED_BY_USER when the sink asked
// to stop between steps, E_FAIL for an exception that is not a COM error).
// The sink may be null.
HRESULT gvRunOpQueue(Transaction& transaction, ProgressCallback* progress);

// Joins a folder and a name with exactly one "/" between them.
std::string gzPathAppend(const std::string& folder, const std::string& name);
