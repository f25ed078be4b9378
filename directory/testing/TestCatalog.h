// Test support: the global catalog's settings (GlobalCatalog.h) for a test directory,
// written into the current state root: the service account with its password in the
// secret store, no TLS (test directories have none) with the plain bind allowed, a
// short time-out and the given domain map ("NETBIOS=naming context" entries).
#pragma once

#include <string>
#include <vector>

#include "GlobalCatalog.h"
#include "LsaPasswordStore.h"
#include "RegistryKeys.h"
#include "platform/Registry.h"
#include "platform/Text.h"

// The name under which the service account's password is stored.
inline const std::string kTestCatalogSecret = "0f8fad5b-d9cb-469f-a165-70867728950e";

// True when every value was written.
inline bool gbConfigureTestCatalog(const std::string& uri, const std::string& bindName, const std::string& password,
                                   const std::vector<std::string>& domains) {
  const std::string key = std::string(kServerKey) + "\\" + kGlobalCatalogKey;
  const bool written = plat::regSetString(HKEY_LOCAL_MACHINE, key, "Uri", uri) == ERROR_SUCCESS &&
                       plat::regSetString(HKEY_LOCAL_MACHINE, key, "Username", bindName) == ERROR_SUCCESS &&
                       plat::regSetString(HKEY_LOCAL_MACHINE, key, "PWGuid", kTestCatalogSecret) == ERROR_SUCCESS &&
                       plat::regSetDword(HKEY_LOCAL_MACHINE, key, "StartTls", 0) == ERROR_SUCCESS &&
                       plat::regSetDword(HKEY_LOCAL_MACHINE, key, "AllowPlainBind", 1) == ERROR_SUCCESS &&
                       plat::regSetDword(HKEY_LOCAL_MACHINE, key, "TimeoutSeconds", 5) == ERROR_SUCCESS &&
                       plat::regSetValue(HKEY_LOCAL_MACHINE, key, "Domains", REG_MULTI_SZ,
                                         plat::toMultiString(domains)) == ERROR_SUCCESS;
  if (!written) return false;
  gvStorePrivateData(kTestCatalogSecret, password);
  return true;
}
