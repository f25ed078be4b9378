// The registry of works: the server's single entry point for asynchronous works. A
// CVWorkItem started here runs as a numbered work of the registry's work manager on a
// thread of its own; administrators list works, read their data, cancel and delete
// them, and answer the questions with which works suspend themselves, over the control
// connection. Works started with an empty name are internal (scheduler loops, the
// start-up job): they are not listed to clients, though their data can be read by id.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Blob.h"
#include "platform/Sync.h"
#include "platform/Types.h"
#include "works/WorkManager.h"

// A question of a suspended work, owned by the work that asks: a kind code, the
// question's bytes for the administrator and the reading of the answer.
class ResolveCmdServer {
 public:
  explicit ResolveCmdServer(int32_t kind) : kind_(kind) {}
  virtual ~ResolveCmdServer() = default;
  int32_t miGetKind() const { return kind_; }
  virtual void mvWriteQuestion(Blob& blob) = 0;
  // Reads the answer; a plat::ComError or "End of blob" leaves the question pending.
  virtual void mvReadAnswer(Blob& blob) = 0;

 private:
  int32_t kind_;
};

// A message-box question (kind 0): the text and the Windows message-box type (buttons
// in the low four bits, the icon in the next four); the answer is a button id (1 OK,
// 2 Cancel, 3 Abort, 4 Retry, 5 Ignore, 6 Yes, 7 No).
class ResolveMsgBox : public ResolveCmdServer {
 public:
  ResolveMsgBox(std::string text, int32_t type) : ResolveCmdServer(0), text_(std::move(text)), type_(type) {}
  void mvWriteQuestion(Blob& blob) override { blob << text_ << type_; }
  void mvReadAnswer(Blob& blob) override { blob >> answer_; }
  int32_t miGetAnswer() const { return answer_; }

 private:
  std::string text_;
  int32_t type_;
  int32_t answer_ = 0;
};

// What a running CVWorkItem reports through. Each call answers false once the work
// has been cancelled (and then changes nothing).
class ICVFeedback {
 public:
  virtual ~ICVFeedback() = default;
  // Logs a text: it becomes the work's message and is added to its messages.
  virtual bool mbLog(const std::string& text) = 0;
  // The status text and the fraction done (kept within 0 to 1).
  virtual bool mbSetStatus(const std::string& text, double fraction) = 0;
  // Puts the question to the administrators and waits for the answer; false when the
  // work was cancelled meanwhile (the question is then not answered).
  virtual bool mbAsk(ResolveCmdServer& question) = 0;
};

// Everything that is started as a work. A plat::ComError from a step ends it:
// E_KESH_CANCELLED_BY_USER as cancelled and unlogged, any other as failed and logged;
// from mvPreWork it refuses the work.
class CVWorkItem {
 public:
  virtual ~CVWorkItem() = default;
  // On the starting thread.
  virtual void mvPreWork() {}
  // On the work's own thread.
  virtual void mvRun(ICVFeedback& feedback) = 0;
  // After a successful run.
  virtual void mvPostWork() {}
};

// A work item that calls one method of an object that outlives the work.
template <class T>
class FunctorWorkItem : public CVWorkItem {
 public:
  FunctorWorkItem(T* object, void (T::*method)()) : object_(object), method_(method) {}
  void mvRun(ICVFeedback&) override { (object_->*method_)(); }

 private:
  T* object_;
  void (T::*method_)();
};

class WorkRegistry;

// A CVWorkItem as a work of the manager, with the feedback and question it carries.
class CVExecuteWork : public WorkItem, public ICVFeedback, public std::enable_shared_from_this<CVExecuteWork> {
 public:
  CVExecuteWork(WorkRegistry* registry, std::shared_ptr<CVWorkItem> item, std::string name)
      : registry_(registry), item_(std::move(item)), name_(std::move(name)) {}

  bool mbOnPreWork() override;
  int meOnWork(WorkOrder& order) override;
  HRESULT mhOnPostWork(int argument) override;
  void mvGetData(WorkDataRecord& data) override;

  bool mbLog(const std::string& text) override;
  bool mbSetStatus(const std::string& text, double fraction) override;
  bool mbAsk(ResolveCmdServer& question) override;

  // Under the resolve lock: the pending question's bytes, and the answer (which resumes
  // the work). plat::ComError E_ZLC_INVALID_OPERATION when no question is pending,
  // E_INVALIDARG when the answer's kind code is not the question's.
  void mvWriteQuestion(Blob& reply);
  void mvReadAnswer(Blob& request);

 private:
  WorkRegistry* registry_;
  std::shared_ptr<CVWorkItem> item_;
  std::string name_;
  std::mutex resolveLock_;
  ResolveCmdServer* question_ = nullptr;
  std::mutex dataLock_;
  std::string message_, statusText_, messages_;
  double fraction_ = 0;
};

class WorkRegistry {
 public:
  WorkRegistry();
  ~WorkRegistry();
  WorkRegistry(const WorkRegistry&) = delete;
  WorkRegistry& operator=(const WorkRegistry&) = delete;

  // Starts the work; returns its id. Flags: kWorkDeleteWhenFinished removes it as soon
  // as it ends. plat::ComError E_ZLC_INVALID_OPERATION ("Work failed to start. See
  // Corvane log for details.") when it is refused.
  long mlStartWork(std::shared_ptr<CVWorkItem> item, int32_t flags, const std::string& name);
  WorkManager& moGetWorkManager();
  // A server started again in the same process after its stop gets a fresh manager;
  // the works of the stopped one are forgotten.
  void mvRenewManagerIfStopped();

  // The ids of the works whose state shares a bit with the mask, ascending.
  void mvGetWorkIDs(int32_t stateMask, std::vector<long>& ids);
  // plat::ComError E_INVALIDARG for an unknown id.
  void mvGetWorkData(long id, WorkDataRecord& data);
  void mvCancelWork(long id);
  // Removes a queued or finished work; false for a running or suspended one.
  bool mbDeleteWork(long id);
  // The question of a suspended work (its kind code first), and its answer (kind code,
  // then the answer, read from the blob's position). plat::ComError
  // E_ZLC_INVALID_OPERATION when the work is not suspended with a question.
  void mvGetResolveData(long id, Blob& question);
  void mvSetResolveData(long id, Blob& answer);

  void mvAddSuspendedWork(long id, CVExecuteWork* work);
  void mvRemoveSuspendedWork(long id);

 private:
  std::shared_ptr<CVExecuteWork> mpoGetSuspendedWork(long id);
  std::unique_ptr<WorkManager> mpoMakeManager();

  std::mutex managerLock_;
  std::unique_ptr<WorkManager> manager_;
  std::mutex lock_;
  std::map<long, std::weak_ptr<CVExecuteWork>> suspended_;
};

// The process's registry, made on first use (thread-safe) and never destroyed: work
// threads that are still running when the process ends must not find it gone.
WorkRegistry* gpoGetWorkExecutor();

// The upgrade of one vault's archives as a work (by the vault's identifier).
std::shared_ptr<CVWorkItem> gpoMakeVaultUpgrade(const GUID& vaultId);
// Replaces what command 146 starts (null restores the vault upgrade): tests start a
// work of their own through the real control connection with it.
void gvSetVaultUpgradeFactoryForTests(std::function<std::shared_ptr<CVWorkItem>(const GUID&)> factory);
