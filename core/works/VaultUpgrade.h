// The upgrade of one vault's archive folders to the current layout, as a work that
// administrators start with control command 146 and then follow, answer and cancel with
// the work commands (147-152).
//
// The work finds the vault whose VaultID is the given identifier, reads its FileVersion
// ("major.minor"; 9.0 and later: nothing to do, "Already upgraded!"; below 7.0: too
// old), scans the sixteen archive roots (and Images and Plugins of root 0) for document
// folders, queues their steps (works/UpgradeSteps.h), the collector that asks about
// failed folders, and the write of FileVersion "9.0", and runs the queue with rollback:
// a failure, the answer Yes, or a cancel before FileVersion is written undoes every step
// that ran. FileVersion is written as the last step of the queue, so a cancel can never
// leave the work cancelled with the vault upgraded, nor upgraded folders with the old
// FileVersion after a rollback.
//
// Only one upgrade of a vault runs at a time: a second start waits at most 500 ms for
// the first to end and is then refused with E_ZLC_INVALID_OPERATION.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "works/UpgradeSteps.h"
#include "works/WorkRegistry.h"

namespace CVUpgradeNS {

// The vault database's side of the steps: every document's file name and every version
// identifier of this server, each read once on first need (a failed read is tried again
// at the next question and fails the folder that asked).
class DbInterfaceImpl : public DbInterface {
 public:
  explicit DbInterfaceImpl(std::string vaultName) : vaultName_(std::move(vaultName)) {}
  bool mbGetFileName(int32_t documentId, std::string& fileName) override;
  bool mbGetVersionUIDs(int32_t documentId, std::map<int32_t, uint64_t>& uids) override;

 private:
  void connect();
  std::string vaultName_;
  struct Session;
  std::shared_ptr<Session> session_;
  bool namesLoaded_ = false, uidsLoaded_ = false;
  std::map<int32_t, std::string> names_;
  std::map<int32_t, std::map<int32_t, uint64_t>> uids_;
};

}  // namespace CVUpgradeNS

// The upgrade work of the vault with the identifier. `db` (not owned) replaces the
// vault database when given (tests).
std::shared_ptr<CVWorkItem> gpoMakeCVUpgrade(const GUID& vaultId, CVUpgradeNS::DbInterface* db = nullptr);

// Offers the upgrade to the vault control component of this process (its
// UpgradeVaultEx, IVaultUpgrade.h): registers the class CLSID_VaultUpgrade in the
// process's class table, once, for the life of the process. The server calls it at start.
void gvRegisterVaultUpgradeClass();
