/*
 * Runs a transaction's queued steps in order and, when one fails or the user cancels, undoes the
 * completed ones in reverse. Each step moves from the queue to a list of completed steps, and that
 * list alone decides what is undone. The error object of the failed step is set aside during the
 * undoing and put back for the caller. A separate helper joins a folder and a name.
 */
#include "Transaction.h"

#include <vector>

#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"

HRESULT Transaction::Op::mhDo(ProgressCallback*) { return E_NOTIMPL; }

HRESULT gvRunOpQueue(Transaction& transaction, ProgressCallback* progress) {
  auto& queue = transaction.ops_;
  std::vector<std::unique_ptr<Transaction::Op>> completed;
  plat::ComPtr<IErrorInfo> errorInfo;
  HRESULT result = S_OK;
  bool failed = false;

  if (progress) progress->mvSetRange(0, static_cast<long>(queue.size()));
  while (!queue.empty()) {
    std::unique_ptr<Transaction::Op> op = std::move(queue.front());
    queue.pop_front();
    try {
      // Cancelling is noticed only before a step starts; a running step is not interrupted from
      // here.
      if (progress && progress->mbIsCancelled()) {
        result = E_KESH_CANCELLED_BY_USER;
        failed = true;
      } else {
        if (progress) {
          progress->mvSetText(op->mzGetDescription(false));
          if (op->mbShowsProgress()) progress->mvStartStepProgress();
        }
        result = op->mhExecute(progress);
        if (FAILED(result)) {
          // GetErrorInfo also removes the error object from the thread, so it is held here while
          // the undo steps run and set again at the end.
          GetErrorInfo(0, errorInfo.put());
          failed = true;
        } else if (progress) {
          progress->mvStep(+1);
        }
      }
    } catch (const plat::ComError& e) {
      result = e.Error();
      std::string description = e.Description();
      if (!description.empty()) transaction.errorDescription_ = description;
      failed = true;
    } catch (const std::exception&) {
      result = E_FAIL;
      failed = true;
    }
    if (failed) break;  // the failed step is dropped here, not undone
    completed.push_back(std::move(op));
  }

  if (!failed) return result;

  if (errorInfo) {
    std::string description;
    if (SUCCEEDED(errorInfo->GetDescription(description)) && !description.empty())
      transaction.errorDescription_ = description;
  }
  if (progress) progress->mvStartStepProgress();
  // If A and B succeeded and C failed, B is undone first and then A, so each undo meets the state
  // its step left behind.
  while (!completed.empty()) {
    std::unique_ptr<Transaction::Op> op = std::move(completed.back());
    completed.pop_back();
    try {
      if (progress) progress->mvSetText(op->mzGetDescription(true));
      op->mhUndo();
      if (progress) progress->mvStep(-1);
    } catch (const std::exception&) {
      // An undo that fails does not stop the others.
    }
  }
  // Steps that never ran are dropped, so the queue ends up empty after failure as after success.
  queue.clear();
  if (errorInfo) SetErrorInfo(0, errorInfo.get());
  return result;
}

// Joins with exactly one slash: "/a/b//" and "/c" give "/a/b/c", and "/" and "c" give "/c". A name
// that is empty or only slashes gives the folder without its trailing slashes; an empty folder
// returns the name unchanged.
std::string gzPathAppend(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  std::string out = folder;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  size_t start = 0;
  while (start < name.size() && name[start] == '/') ++start;
  if (start == name.size()) return out;
  if (out.back() != '/') out.push_back('/');
  return out + name.substr(start);
}
