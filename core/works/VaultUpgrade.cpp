/*
 * Brings one vault's archive folders to format version 9.0, either as a work with a feedback
 * object or as a COM call that runs to its end on the caller's thread. mvPreWork takes the vault's
 * identifier in a table shared by the process. mvRun then finds the vault's name, checks its
 * version, claims the vault, scans its archive roots and fills a Transaction that gvRunOpQueue
 * executes. Progress flows back through ProgressCallback into the feedback, whose refusal becomes
 * the cancel flag that the runner can poll. The identifier is given back however the run ends.
 */
#include "works/VaultUpgrade.h"

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>

#include "ComputerName.h"
#include "ErrorTexts.h"
#include "IVaultUpgrade.h"
#include "Registry.h"
#include "RegistryKeys.h"
#include "SettingsCatalogue.h"
#include "Transaction.h"
#include "VaultName.h"
#include "base/UserInterface.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"
#include "querrow/SpArchive.h"
#include "querrow/SpStr.h"
#include "vaultdb/VaultDbInfo.h"
#include "works/VaultJobClaim.h"

namespace CVUpgradeNS {

// ---- the vault database ----

struct DbInterfaceImpl::Session {
  VaultDbInfo info;
};

// Connects on the first call and reuses the session after that. session_ is assigned last: if
// gvConnectVaultDb throws, it stays null and the next question tries again.
void DbInterfaceImpl::connect() {
  if (session_) return;
  auto s = std::make_shared<Session>();
  gvConnectVaultDb(vaultName_, s->info);
  session_ = s;
}

namespace {

[[noreturn]] void loadFailed(HRESULT hr, SpMgr& mgr, const char* fallback) {
  const std::string text = mgr.moGetLastError();
  plat::throwComError(hr, text.empty() ? fallback : text);
}

}  // namespace

// The first question loads the names of all documents, and later ones are lookups in names_. False
// means that the document has no entry, and fileName is left as it was; a failed load throws
// instead, so the two cannot be confused.
bool DbInterfaceImpl::mbGetFileName(int32_t documentId, std::string& fileName) {
  if (!namesLoaded_) {
    connect();
    std::map<int32_t, SpStr> names;
    SpMgr& mgr = *session_->info.session.get();
    const HRESULT hr = mgr.mpoGetArchive()->mhGetFilenames(names);
    if (FAILED(hr)) loadFailed(hr, mgr, "Failed to get filenames from database.");
    names_.clear();
    for (const auto& [id, name] : names) names_[id] = name.str();
    namesLoaded_ = true;
  }
  auto it = names_.find(documentId);
  if (it == names_.end()) return false;
  fileName = it->second;
  return true;
}

bool DbInterfaceImpl::mbGetVersionUIDs(int32_t documentId, std::map<int32_t, uint64_t>& uids) {
  if (!uidsLoaded_) {
    connect();
    std::map<int32_t, std::map<int32_t, int64_t>> all;
    SpMgr& mgr = *session_->info.session.get();
    const HRESULT hr = mgr.mpoGetArchive()->mhGetVersionUIDs(session_->info.serverId, all);
    if (FAILED(hr)) loadFailed(hr, mgr, "Failed to get versionUIDs from database.");
    uids_.clear();
    // The cast keeps the 64 bits, so -1 becomes 0xFFFFFFFFFFFFFFFF. A document that arrives with
    // no versions gets no entry in uids_, and the lookup below then returns false for it.
    for (const auto& [doc, versions] : all)
      for (const auto& [version, uid] : versions) uids_[doc][version] = static_cast<uint64_t>(uid);
    uidsLoaded_ = true;
  }
  auto it = uids_.find(documentId);
  if (it == uids_.end()) return false;
  uids = it->second;
  return true;
}

}  // namespace CVUpgradeNS

namespace {

using namespace CVUpgradeNS;

constexpr WORD kServerControlCategory = 9;
constexpr auto kSecondStartWait = std::chrono::milliseconds(500);

// The vaults whose upgrade runs, by identifier.
class UpgradeLocks {
 public:
  // Waits until the identifier is free or the time is over. The test and the insert happen under
  // one hold of lock_, so of two waiters woken together just one gets the identifier. After false
  // nothing was inserted, and the caller must not call mvGive.
  bool mbTake(const GUID& id) {
    std::unique_lock<std::mutex> hold(lock_);
    if (!changed_.wait_for(hold, kSecondStartWait, [&] { return held_.count(id) == 0; })) return false;
    held_.insert(id);
    return true;
  }
  void mvGive(const GUID& id) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      held_.erase(id);
    }
    // All are woken because waiters for different vaults share changed_: a single notification
    // might reach one that waits for another identifier, while the right one sleeps on until its
    // time limit.
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::set<GUID> held_;
};

UpgradeLocks& upgradeLocks() {
  static UpgradeLocks* locks = new UpgradeLocks();  // outlives works still running at exit
  return *locks;
}

std::string vaultKeyOf(const std::string& vault) { return std::string(kVaultsKey) + "\\" + vault; }

// Packs "major.minor" (parts that do not scan count as 0).
uint32_t packVersion(const std::string& text) {
  // The major number goes to the upper 16 bits, so packed versions compare as plain numbers: "7.5"
  // gives 0x70005, "8.10" gives 0x8000A and "9.0" gives 0x90000.
  unsigned major = 0, minor = 0;
  std::sscanf(text.c_str(), "%u.%u", &major, &minor);
  return ((major & 0xFFFF) << 16) | (minor & 0xFFFF);
}

// The last step: settings::kFileVersion "9.0", undone by writing back what was there.
class WriteFileVersion : public Transaction::Op {
 public:
  // `had` and `old` describe the value from before the upgrade. They must be read before the queue
  // runs, because at the time of an undo the registry may already hold "9.0".
  WriteFileVersion(std::string vault, bool had, std::string old)
      : vault_(std::move(vault)), had_(had), old_(std::move(old)) {}
  HRESULT mhDo(ProgressCallback*) override {
    Registry key;
    if (!key.mbOpen(HKEY_LOCAL_MACHINE, vaultKeyOf(vault_).c_str(), KEY_WRITE)) return E_ZLC_CANT_OPEN_REGISTRY;
    if (!key.mbSetString(settings::kFileVersion.value, "9.0")) return E_ZLC_CANT_WRITE_TO_REGISTRY;
    return S_OK;
  }
  // Without an earlier value the entry is deleted, so the vault again reads as having no version
  // rather than an empty one.
  void mhUndo() override {
    Registry key;
    if (!key.mbOpen(HKEY_LOCAL_MACHINE, vaultKeyOf(vault_).c_str(), KEY_WRITE)) return;
    if (had_)
      key.mbSetString(settings::kFileVersion.value, old_);
    else
      RegDeleteValue(key.hKey, settings::kFileVersion.value);
  }
  std::string mzGetDescription(bool rollingBack) override {
    return rollingBack ? "Restoring the vault's format version..." : "Recording the vault's format version...";
  }

 private:
  std::string vault_;
  bool had_;
  std::string old_;
};

class CVUpgrade : public CVWorkItem, public ProgressCallback {
 public:
  CVUpgrade(const GUID& vaultId, DbInterface* db) : vaultId_(vaultId), givenDb_(db) {}
  // Covers a work that passed mvPreWork but was never run: without this its identifier would stay
  // taken for the life of the process.
  ~CVUpgrade() override { release(); }

  void mvPreWork() override {
    if (!upgradeLocks().mbTake(vaultId_))
      plat::throwComError(E_ZLC_INVALID_OPERATION, "An upgrade of this vault is running already.");
    // Set only after mbTake succeeded, so that a refused work does not give back the identifier
    // held by the running one.
    holdsKey_ = true;
  }

  void mvRun(ICVFeedback& feedback) override {
    feedback_ = &feedback;
    try {
      run();
    } catch (const plat::ComError& e) {
      const std::string message = "Failed to upgrade vault \"" + vaultName_ +
                                  "\"!\r\nError: " + gzVaultErrorText(e.Error()) +
                                  "\r\nDescription: " + e.Description();
      // A cancel is logged as its plain error text, without the failure wording. The result of
      // mbLog no longer matters, since the run is ending anyway.
      feedback.mbLog(e.Error() == E_KESH_CANCELLED_BY_USER ? gzVaultErrorText(e.Error()) : message);
      finish();
      throw;
    } catch (...) {
      finish();
      throw;
    }
    finish();
  }

  void mvPostWork() override { release(); }

  // ProgressCallback: the runner's reports go to the work's status.
  void mvSetRange(long low, long high) override { range_ = high - low; }
  void mvSetPos(long position) override {
    position_ = position;
    report(false);
  }
  void mvStep(long delta) override {
    position_ += delta;
    report(false);
  }
  void mvSetText(const std::string& text) override {
    text_ = text;
    report(true);
  }
  bool mbIsCancelled() override { return cancelled_; }
  void mvStartStepProgress() override {}

 private:
  // Until the first text arrives, mere position changes are not sent. The fraction is position
  // over range, so 50 of 200 gives 0.25, and it is 0 while no range is set. A refusal sets
  // cancelled_ instead of throwing, because this is called from inside the running queue, which
  // learns of it through mbIsCancelled.
  void report(bool always) {
    if (!feedback_ || (!always && text_.empty())) return;
    const double fraction = range_ > 0 ? static_cast<double>(position_) / static_cast<double>(range_) : 0.0;
    if (!feedback_->mbSetStatus(text_, fraction)) cancelled_ = true;
  }

  // Unlike report(), log() and status() throw on a refusal: they are called before the queue runs,
  // when there is no step to undo.
  void log(const std::string& text) {
    if (!feedback_->mbLog(text)) plat::throwComError(E_KESH_CANCELLED_BY_USER);
  }
  void status(const std::string& text, double fraction) {
    if (!feedback_->mbSetStatus(text, fraction)) plat::throwComError(E_KESH_CANCELLED_BY_USER);
  }

  void run() {
    const std::string computer = ComputerName::gzGetName();
    log("Upgrading vault on server \"" + computer + "\"");
    vaultName_ = findVault();

    Registry vaultKey;
    if (!vaultKey.mbOpen(HKEY_LOCAL_MACHINE, vaultKeyOf(vaultName_).c_str(), KEY_READ))
      plat::throwComError(E_ZLC_CANT_OPEN_REGISTRY, "Could not open the settings of vault \"" + vaultName_ + "\".");
    std::string versionText;
    const bool hadVersion = settings::glReadString(vaultKey.hKey, settings::kFileVersion, versionText) == ERROR_SUCCESS;
    const uint32_t version = packVersion(hadVersion ? versionText : "0.0");
    // The packed form of 9.0. The feedback is called directly and not through log(), so a cancel
    // that arrives now does not turn an upgraded vault into a failure.
    if (version >= 0x90000) {
      feedback_->mbLog("Already upgraded!");
      feedback_->mbSetStatus("The vault \"" + vaultName_ + "\" is already upgraded to the latest version.", 1.0);
      return;
    }
    if (version < 0x70000)
      plat::throwComError(E_ZLC_VAULT_VERSION_TOO_OLD, "The vault \"" + vaultName_ + "\" has format version " +
                                                           (hadVersion ? versionText : std::string("(none)")) +
                                                           "; only 7.0 and later can be upgraded.");
    // A check or a repair of the vault's folders would read them half upgraded.
    const VaultJobClaim claim(vaultName_, "the upgrade");
    // Held by the work and not by a local, so the steps can use the pointer throughout the run.
    if (!givenDb_) ownDb_ = std::make_unique<DbInterfaceImpl>(vaultName_);
    DbInterface* db = givenDb_ ? givenDb_ : ownDb_.get();

    log("Upgrading vault \"" + vaultName_ + "\" on server \"" + computer + "\"");
    status("Scanning disk for archives...", 0);
    // The scan hands out the plain address of this object. Moving the unique_ptr into the
    // transaction afterwards changes the owner and not the address, so the pointers given out stay
    // valid.
    auto errors = std::make_unique<UpgradeErrors>(feedback_, vaultName_);
    Transaction transaction;
    scan(version >> 16, version & 0xFFFF, db, transaction, errors.get());
    transaction.mvAdd(std::move(errors));
    transaction.mvAdd(std::make_unique<WriteFileVersion>(vaultName_, hadVersion, versionText));
    const HRESULT hr = gvRunOpQueue(transaction, this);
    if (FAILED(hr))
      plat::throwWithErrorInfo(
          hr, transaction.mzErrorDescription().empty() ? nullptr : transaction.mzErrorDescription().c_str());
    // Sent directly, because the version is written by now and a refusal must no longer count as a
    // cancel.
    feedback_->mbLog("Upgraded vault \"" + vaultName_ + "\" on server \"" + computer + "\"");
  }

  // Compares parsed GUIDs, not their texts. A vault whose key does not open, or whose identifier
  // is missing or malformed, is passed over. If the vaults key itself does not open, the error is
  // the same as for an unknown identifier.
  std::string findVault() {
    Registry vaults;
    if (vaults.mbOpen(HKEY_LOCAL_MACHINE, kVaultsKey, KEY_READ)) {
      std::string name;
      for (DWORD i = 0; vaults.mbEnumKey(i, &name); ++i) {
        Registry vault;
        std::string text;
        GUID id{};
        if (!vault.mbOpen(HKEY_LOCAL_MACHINE, vaultKeyOf(name).c_str(), KEY_READ)) continue;
        if (settings::glReadString(vault.hKey, settings::kVaultID, text) == ERROR_SUCCESS &&
            plat::guidFromString(text, id) && id == vaultId_)
          return name;
      }
    }
    plat::throwComError(E_ZLC_VAULT_DOESNT_EXIST,
                        "No vault has the identifier " + plat::guidToString(vaultId_, false, false) + ".");
  }

  void scan(int major, int minor, DbInterface* db, Transaction& transaction, UpgradeErrors* errors) {
    Registry table;
    if (!table.mbOpen(HKEY_LOCAL_MACHINE, settings::gzSettingKey(settings::kArchiveTable, 0, vaultName_).c_str(),
                      KEY_READ))
      plat::throwComError(E_ZLC_CANT_OPEN_REGISTRY, "The vault \"" + vaultName_ + "\" has no archive table.");
    for (unsigned n = 0; n < 16; ++n) {
      const std::string name = settings::gzArchiveTableValue(n);
      std::string root;
      if (!table.mbQueryString(name.c_str(), root))
        plat::throwComError(E_ZLC_CANT_READ_REGISTRY, std::string("The archive table lacks ") + name + ".");
      scanFolder(root, kArchiveFolder, major, minor, db, transaction, errors);
      // These two folders lie below the first root only. Their names contain letters that are no
      // hex digits, so the scan of the root itself has not taken them for document folders.
      if (n == 0) {
        scanFolder(gzPathAppend(root, "Images"), kImagesFolder, major, minor, db, transaction, errors);
        scanFolder(gzPathAppend(root, "Plugins"), kPluginsFolder, major, minor, db, transaction, errors);
      }
    }
  }

  void scanFolder(const std::string& folder, int kind, int major, int minor, DbInterface* db, Transaction& transaction,
                  UpgradeErrors* errors) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      plat::throwComError(E_ZLC_IO_ERROR,
                          "The directory '" + folder + "' does not exist, or the Corvane does not have access to it.");
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      // Only names made of hex digits count: "1A2F" is taken, while "." and ".." are skipped. The
      // lstat below does not follow links, so a symbolic link to a directory is not queued,
      // although `folder` itself may be one.
      if (name.empty() || name.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos) continue;
      const std::string path = gzPathAppend(folder, name);
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());  // the same order on every run
    for (const std::string& name : names)
      gvQueueUpgradeSteps(gzPathAppend(folder, name), major, minor, db, transaction, kind, errors);
  }

  // The feedback belongs to the caller of mvRun and need not outlive that call. With the pointer
  // cleared, a later report() returns at once.
  void finish() {
    release();
    feedback_ = nullptr;
  }
  void release() {
    if (holdsKey_) upgradeLocks().mvGive(vaultId_);
    holdsKey_ = false;
  }

  GUID vaultId_;
  // Not owned. When it is null, run() makes ownDb_ and uses that.
  DbInterface* givenDb_;
  std::unique_ptr<DbInterfaceImpl> ownDb_;
  ICVFeedback* feedback_ = nullptr;
  bool holdsKey_ = false;
  bool cancelled_ = false;
  std::string vaultName_;
  std::string text_;
  long range_ = 0, position_ = 0;
};

}  // namespace

// Making the work neither checks the identifier nor takes it: mvPreWork takes it, and an unknown
// one comes to light in mvRun.
std::shared_ptr<CVWorkItem> gpoMakeCVUpgrade(const GUID& vaultId, DbInterface* db) {
  return std::make_shared<CVUpgrade>(vaultId, db);
}

namespace {

// The upgrade's reports, handed to the caller's callback.
class CallbackFeedback : public ICVFeedback {
 public:
  explicit CallbackFeedback(IProgressCallback* callback) : callback_(callback) {}
  // A failed result from the callback means cancel. It is remembered, so later reports return
  // false without calling the callback again. With a null callback the texts are dropped and
  // nothing here cancels the upgrade.
  bool mbLog(const std::string& text) override {
    if (!cancelled_ && callback_ && FAILED(callback_->Log(text))) cancelled_ = true;
    return !cancelled_;
  }
  bool mbSetStatus(const std::string& text, double fraction) override {
    // Clamped to 0..1 and rounded to thousandths: 0.3337 is sent as 334 of 1000.
    const double kept = fraction < 0 ? 0 : fraction > 1 ? 1 : fraction;
    if (!cancelled_ && callback_ && FAILED(callback_->SetProgress(static_cast<int32_t>(kept * 1000 + 0.5), 1000, text)))
      cancelled_ = true;
    return !cancelled_;
  }
  // Questions of kind 0 are shown to the callback as a text with buttons. Any other kind is
  // answered with OK without asking. False means that the upgrade is cancelled and the question
  // got no answer.
  bool mbAsk(ResolveCmdServer& question) override {
    if (cancelled_) return false;
    std::string text;
    int32_t type = Mbt_OKOnly;
    if (question.miGetKind() == 0) {
      Blob asked;
      question.mvWriteQuestion(asked);
      asked.mvSetPosition(0);
      asked >> text >> type;
    }
    // Prepared before the call, so that a run without a callback has an answer too. For a Yes/No
    // question this is Yes, the answer that rolls the upgrade back.
    int32_t answer = firstButton(type);
    if (callback_ && question.miGetKind() == 0 && FAILED(callback_->AskUser(text, type, &answer))) {
      cancelled_ = true;
      return false;
    }
    Blob reply;
    reply << answer;
    reply.mvSetPosition(0);
    question.mvReadAnswer(reply);
    return true;
  }

 private:
  static int32_t firstButton(int32_t type) {
    switch (type & 0x0F) {
      case Mbt_AbortRetryIgnore:
        return Mbr_Abort;
      case Mbt_YesNoCancel:
      case Mbt_YesNo:
        return Mbr_Yes;
      case Mbt_RetryCancel:
        return Mbr_Retry;
      default:
        return Mbr_OK;
    }
  }

  IProgressCallback* callback_;
  bool cancelled_ = false;
};

class VaultUpgradeObject : public plat::ComObject<VaultUpgradeObject, IVaultUpgrade> {
 public:
  // Returns when the whole upgrade has ended. Exceptions become an HRESULT with error info,
  // because they must not cross a COM interface. A throw from mvRun skips mvPostWork, but mvRun
  // has given the identifier back by then.
  HRESULT Upgrade(const std::string& vaultName, IProgressCallback* callback) override {
    try {
      GUID id{};
      if (!gbIsValidVaultName(vaultName) ||
          !plat::guidFromString(settings::goReadMachineString(settings::kVaultID, 0, vaultName).value_or(""), id))
        plat::throwComError(E_ZLC_VAULT_DOESNT_EXIST, "There is no vault '" + vaultName + "' with an identifier.");
      std::shared_ptr<CVWorkItem> work = gpoMakeCVUpgrade(id);
      work->mvPreWork();
      CallbackFeedback feedback(callback);
      work->mvRun(feedback);
      work->mvPostWork();
      return S_OK;
    } catch (const plat::ComError& e) {
      if (IErrorInfo* info = e.ErrorInfo()) {
        SetErrorInfo(0, info);
      } else if (!e.Description().empty()) {
        if (plat::ComPtr<IErrorInfo> made = gpoMakeErrorInfo(e.Description())) SetErrorInfo(0, made.get());
      }
      return e.Error();
    } catch (const std::exception& e) {
      if (plat::ComPtr<IErrorInfo> made = gpoMakeErrorInfo(e.what())) SetErrorInfo(0, made.get());
      return E_FAIL;
    }
  }
};

}  // namespace

void gvRegisterVaultUpgradeClass() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Kept for the life of the process: the class table holds its own reference.
    auto factory =
        plat::ComPtr<plat::ClassFactory<VaultUpgradeObject>>::attach(new plat::ClassFactory<VaultUpgradeObject>());
    // The cookie is dropped, since the class is not revoked. A failure is logged and the lambda
    // returns normally, so call_once counts it as done and does not try again.
    DWORD cookie = 0;
    const HRESULT hr = plat::registerClassObject(CLSID_VaultUpgrade, factory.get(), &cookie);
    if (FAILED(hr))
      gpoGetUserInterface()->mvLogWarning(hr, "The vault upgrade could not be offered to the vault control component.",
                                          "gvRegisterVaultUpgradeClass", kServerControlCategory);
  });
}
