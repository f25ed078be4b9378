// The vault-control object's face: each interface method is its part's method.
#include "ZLControl.h"

// Like the methods below, this checks no argument and catches no exception; the result code is the
// one vaults_ gives. A check added here would not cover code that calls the part directly.
HRESULT CZLControl::InstallVault(const std::string& bsVaultName, const std::string& bsValueNames,
                                 const std::string& bsValues) {
  return vaults_.InstallVault(bsVaultName, bsValueNames, bsValues);
}
HRESULT CZLControl::RemoveVault(const std::string& bsVaultName) { return vaults_.RemoveVault(bsVaultName); }
// There is no output parameter, so the answer can travel only in the result code, which has to be
// returned unchanged.
HRESULT CZLControl::DoesVaultExist(const std::string& bsVaultName) { return vaults_.DoesVaultExist(bsVaultName); }
// The caller's own string goes to the part, so what it holds after a failure is decided there.
HRESULT CZLControl::GetVaults(std::string& pbsVaults) { return vaults_.GetVaults(pbsVaults); }
HRESULT CZLControl::CreateFolder(const std::string& bsFolder) { return vaults_.CreateFolder(bsFolder); }
HRESULT CZLControl::RemoveFolder(const std::string& bsFolder) { return vaults_.RemoveFolder(bsFolder); }
HRESULT CZLControl::GetSubFolders(const std::string& bsParentFolder, std::string& pbsSubFolders) {
  return vaults_.GetSubFolders(bsParentFolder, pbsSubFolders);
}
HRESULT CZLControl::GetVaultsInFolder(const std::string& bsParentFolder, std::string& pbsVaults) {
  return vaults_.GetVaultsInFolder(bsParentFolder, pbsVaults);
}
// Has the same parameters as GetVaultsInFolder, so forwarding to the wrong one of the two would
// still compile.
HRESULT CZLControl::GetOldVaultsInFolder(const std::string& bsParentFolder, std::string& pbsVaults) {
  return vaults_.GetOldVaultsInFolder(bsParentFolder, pbsVaults);
}
HRESULT CZLControl::GetFolderPath(const std::string& bsFolder, std::string& pbsFolderPath) {
  return vaults_.GetFolderPath(bsFolder, pbsFolderPath);
}
HRESULT CZLControl::GetVaultFolder(const std::string& bsVaultName, std::string& pbsVaultFolder) {
  return vaults_.GetVaultFolder(bsVaultName, pbsVaultFolder);
}
HRESULT CZLControl::GetKeshdbFilePath(const std::string& bsVaultName, std::string& pbsKeshdbFilePath) {
  return vaults_.GetKeshdbFilePath(bsVaultName, pbsKeshdbFilePath);
}
HRESULT CZLControl::GetArchivePaths(const std::string& bsVaultName, std::string& pbsPaths) {
  return vaults_.GetArchivePaths(bsVaultName, pbsPaths);
}
// iArc is passed on without a range check.
HRESULT CZLControl::MoveArchive(const std::string& bsVaultName, int32_t iArc, const std::string& bsDest) {
  return vaults_.MoveArchive(bsVaultName, iArc, bsDest);
}
// Differs from MoveArchive only in the method it reaches; the arguments are the same.
HRESULT CZLControl::MoveArchiveHeldByServer(const std::string& bsVaultName, int32_t iArc, const std::string& bsDest) {
  return vaults_.MoveArchiveHeldByServer(bsVaultName, iArc, bsDest);
}
HRESULT CZLControl::FinishInterruptedMoves(std::string& pbsReport) { return vaults_.FinishInterruptedMoves(pbsReport); }
HRESULT CZLControl::UpgradeVault(const std::string& bsVaultName) { return vaults_.UpgradeVault(bsVaultName); }
// The callback pointer is handed on as it comes, null included, and is not kept here.
HRESULT CZLControl::UpgradeVaultEx(const std::string& oVaultName, IProgressCallback* poCallback) {
  return vaults_.UpgradeVaultEx(oVaultName, poCallback);
}
HRESULT CZLControl::IsServerStarted() { return vaults_.IsServerStarted(); }

// From here on the calls go to settings_. Names and values are passed as whole texts; nothing is
// split or counted here.
HRESULT CZLControl::GetVaultInfo(const std::string& bsVaultName, const std::string& bsValueNames,
                                 std::string& pbsValues) {
  return settings_.GetVaultInfo(bsVaultName, bsValueNames, pbsValues);
}
HRESULT CZLControl::GetProperties(const std::string& bsVaultName, const std::string& bsKeys, std::string& pbsValues) {
  return settings_.GetProperties(bsVaultName, bsKeys, pbsValues);
}
// Keys come before values; both are plain strings, so the compiler would not notice a swap.
HRESULT CZLControl::SetProperties(const std::string& bsVaultName, const std::string& bsKeys,
                                  const std::string& bsValues) {
  return settings_.SetProperties(bsVaultName, bsKeys, bsValues);
}
// CZLAnalyze::Analyze asks for this name first and later uses it to find the server's id in the
// database.
HRESULT CZLControl::GetServerName(std::string& pbsName) { return settings_.GetServerName(pbsName); }
HRESULT CZLControl::get_ServerPort(int32_t* pVal) { return settings_.get_ServerPort(pVal); }
// Four output strings of one type: their order (server, database, user, password) is all that
// tells them apart, and CZLAnalyze::Analyze relies on it when it opens the session.
HRESULT CZLControl::GetSqlInfo(const std::string& bsVaultName, std::string& pbsDbServer, std::string& pbsDbName,
                               std::string& pbsUsername, std::string& pbsPassword) {
  return settings_.GetSqlInfo(bsVaultName, pbsDbServer, pbsDbName, pbsUsername, pbsPassword);
}
// The output is the second parameter, ahead of the user name and password.
HRESULT CZLControl::GetValidPath(const std::string& bsUncPath, std::string& pbsValidPath, const std::string& bsUserName,
                                 const std::string& bsPassword) {
  return settings_.GetValidPath(bsUncPath, pbsValidPath, bsUserName, bsPassword);
}

// From here on the calls go to users_.
HRESULT CZLControl::SetupReplicatedUsers(const std::string& bsVaultName) {
  return users_.SetupReplicatedUsers(bsVaultName);
}
// The flag stays an int32_t on its way, so values other than 0 and 1 reach the part as they are.
HRESULT CZLControl::RemoveReplicatedUsers(const std::string& bsVaultName, int32_t lUseDefaultUsers) {
  return users_.RemoveReplicatedUsers(bsVaultName, lUseDefaultUsers);
}
// No reference is added or released here; the archive pointer is a matter between users_ and the
// caller.
HRESULT CZLControl::UpdateUserFileFromReg(const std::string& oVaultName, ISimpleArchive** ppoArchive) {
  return users_.UpdateUserFileFromReg(oVaultName, ppoArchive);
}
// Hands back no archive, unlike the method above, so the result code is all the caller learns.
HRESULT CZLControl::UpdateRegFromUserFile(const std::string& oVaultName) {
  return users_.UpdateRegFromUserFile(oVaultName);
}
