// Opening a vault's database session, and the questions the server asks the vault
// control object about its vaults.
//
// Each function that talks to the vault control object creates its own ZLControl on
// the calling thread (by class identifier, as any other caller does) and releases it
// before it returns. Failures travel as plat::ComError: the codes of object creation
// and of the ZLControl calls with their error information, and the codes named below.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "querrow/SpMgr.h"

struct VaultDbInfo {
  SpMgrPtr session;
  std::string serverName;  // this server's name, as the vault control reports it
  int32_t serverId = 0;    // this server's id in the vault database
};

// Connects to the vault's database with the connection data the vault control gives,
// and finds this server's id there. A refused connection is
// E_ZLC_WRONG_REPLICATED_SQL_INFORMATION naming server, database and user (never the
// password or its length); a session without
// procedures is E_KESH_DATABASE_ACCESS.
void gvConnectVaultDb(const std::string& vaultName, VaultDbInfo& info);

// This server's name.
std::string gzGetServerName();
// Appends the names of the vaults this server serves: every vault but one under removal
// (gbVaultRemovePending) and one whose install has not ended (its key still holds settings::kInstallPending; the
// install's installed event brings it in), which goes to `pending` when given. (Replies that list several texts are cut
// at each line feed, plat::splitLines.)
void gvGetVaultNames(std::vector<std::string>& names, std::vector<std::string>* pending = nullptr);
// Whether the vault's key holds the mark of an install that has not ended.
bool gbVaultInstallPending(const std::string& vaultName);
// Whether the vault's key holds the mark of a removal under way
// (settings::kRemovePending): such a vault is not served, and gvGetVaultNames leaves it
// out (the server's start ends its removal before it lists the vaults).
bool gbVaultRemovePending(const std::string& vaultName);
// Appends the values of the named properties (names one a line), one entry a line.
void gvGetVaultProperties(const std::string& vaultName, const std::string& names, std::vector<std::string>& values);
// The value of one property; the empty text when there is none or the call fails.
std::string gzGetVaultProperty(const std::string& vaultName, const std::string& name);
// The vault's VaultType property as gzGetVaultProperty gives it, asked at every log-in:
// kept while the registry's version (plat::registryVersion) and the version of the
// type's secret entry (plat::secretVersion) stay, so a change by any process counts
// from the next call, and a log-in in between reads and unseals nothing (the property
// reader walks the vault's keys and opens its sealed entry under the machine key).
std::string gzGetVaultType(const std::string& vaultName);
// Whether the vault's Replicate value is set (a DWORD, or a text starting with a
// decimal number); false when the key or the value is missing or unreadable. Each get
// asks: the answer is kept while the registry's version (plat::registryVersion) stays,
// so a change by any process (the configuration program, cvreg) counts from the next call.
bool gbReplicateVault(const std::string& vaultName);
