// The server's vault upgrade, as a class of the process that runs the server.
//
// The vault control's UpgradeVaultEx (IZLControl.h) runs the same upgrade as control
// command 146, whose steps live in the server library, above the vault control. So the
// server library registers this class in its own process's class table when it starts
// (plat::registerClassObject), and UpgradeVaultEx creates it from there: inside a running
// server the call upgrades the vault; in any other process that loaded the vault control
// (a tool) the class is not there, and the call answers E_NOTIMPL with a text that names
// the server's command instead.
#pragma once

#include <string>

#include "IZLControl.h"
#include "platform/Com.h"

struct IVaultUpgrade : IUnknown {
  // 3. Upgrades the folders of the vault with this name and returns when the upgrade has
  // ended: S_OK when it is upgraded (or was already), else the upgrade's failure code
  // with its description as the thread's error information (a rollback the callback
  // chose, a cancel, a second upgrade of the same vault). The callback (may be null)
  // gets the log lines (Log), the status and progress out of 1000 (SetProgress) and
  // the questions (AskUser, answered with a button id: 1 OK, 2 Cancel, 6 Yes, 7 No, ...);
  // a failing result of any of its calls cancels the upgrade, which is then undone.
  // Without a callback a question gets its first button (OK, Abort or Yes), so a
  // rollback question is answered Yes: an upgrade that nobody watches never leaves
  // failed folders behind in an upgraded vault.
  virtual HRESULT Upgrade(const std::string& vaultName, IProgressCallback* callback) = 0;
};
PLAT_DECLARE_IID(IVaultUpgrade, 0xF3469CC5, 0x2F21, 0x4D5D, 0x9F, 0xC6, 0x94, 0xEB, 0x7D, 0x27, 0x68, 0x43);

inline constexpr CLSID CLSID_VaultUpgrade{0xFE258099, 0x8791, 0x4A55, {0x9D, 0x1D, 0xCC, 0x78, 0x25, 0x29, 0x2A, 0xBE}};
