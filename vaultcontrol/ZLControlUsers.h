// The users part of the vault-control object (zlcontrol::Users; CZLControl forwards to
// it): a replicated
// vault's users file (users.dat in its archive folder 0) and the vault's own user keys
// that it carries. Like the object it keeps nothing between calls. It reads the
// server's name and the vault's identifier through the settings part.
#pragma once

#include <cstdint>
#include <string>

#include "IZLControl.h"
#include "ZLControlCommon.h"
#include "platform/Com.h"

namespace zlcontrol {

class Settings;

class Users {
 public:
  explicit Users(Settings& settings) : settings_(settings) {}

  HRESULT SetupReplicatedUsers(const std::string& bsVaultName);
  HRESULT RemoveReplicatedUsers(const std::string& bsVaultName, int32_t lUseDefaultUsers);
  HRESULT UpdateUserFileFromReg(const std::string& oVaultName, ISimpleArchive** ppoArchive);
  HRESULT UpdateRegFromUserFile(const std::string& oVaultName);

  // Path of the vault's users file: ArchiveTable0 of the vault followed by "/users.dat".
  static HRESULT mhGetUserFilePath(const std::string& vaultName, std::string& path);

 private:
  Settings& settings_;
};

// Fault injection for tests of UpdateRegFromUserFile: the hook is called at named
// points of the registry rebuild ("own-users-written", "windows-lists-written"); a
// failure result aborts the rebuild there as a real failure would. Null (the default)
// calls nothing. Process-wide.
using UsersRebuildHook = HRESULT (*)(const char* point);
void setUsersRebuildHook(UsersRebuildHook hook);

}  // namespace zlcontrol
