/*
 * Replaces a stored password together with the registry value that names it. The new secret is
 * stored first, the value is switched inside a transaction, and the old secret goes only after the
 * commit, so the value never names a removed secret.
 */
#include "settings/StagedSecret.h"

#include "LsaPasswordStore.h"
#include "Registry.h"
#include "SettingsCatalogue.h"
#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"

namespace gui::common {

StagedSecret::~StagedSecret() {
  // The name is empty unless staging succeeded, so a failed stage removes nothing.
  if (!committed_ && !name_.empty()) plat::secretRemove(name_);
}

bool StagedSecret::mbStage(const std::string& password) {
  const std::string name = plat::guidToString(plat::newGuid(), false, false);
  try {
    gvStorePrivateData(name, password);
  } catch (const plat::ComError&) {
    return false;
  }
  name_ = name;
  return true;
}

void StagedSecret::mvCommitted(const std::string& oldName) {
  committed_ = true;
  // An old name that differs only in letter case is the secret just staged and must stay.
  if (plat::isSecretName(oldName) && plat::icompare(oldName, name_) != 0) plat::secretRemove(oldName);
}

LONG glWriteKeyWithSecret(const std::string& keyPath, const settings::Setting& secretValue, StagedSecret* secret,
                          const std::function<bool(Registry& key)>& write, bool fail) {
  std::string oldName;
  LONG rc = ERROR_SUCCESS;
  {
    plat::RegistryTransaction transaction;
    rc = transaction.result();
    Registry key;
    // Falls back to a write fault, or a `write` that answers false without setting lastResult
    // would pass for success and be committed.
    auto failure = [&key] { return key.lastResult != ERROR_SUCCESS ? key.lastResult : ERROR_WRITE_FAULT; };
    if (rc == ERROR_SUCCESS &&
        !key.mbCreate(HKEY_LOCAL_MACHINE, keyPath.c_str(), KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY))
      rc = failure();
    // Read before the value is overwritten below; afterwards the old name would be lost.
    if (rc == ERROR_SUCCESS && secret) settings::glReadString(key.hKey, secretValue, oldName);
    if (rc == ERROR_SUCCESS && !write(key)) rc = failure();
    if (rc == ERROR_SUCCESS && secret) {
      key.lastResult = settings::glWriteString(key.hKey, secretValue, secret->name());
      if (key.lastResult != ERROR_SUCCESS) rc = failure();
    }
    if (rc == ERROR_SUCCESS && fail) rc = ERROR_WRITE_FAULT;
    // Closed before the transaction ends, on success and failure alike.
    key.mvClose();
    if (rc == ERROR_SUCCESS) rc = transaction.commit();
    if (rc != ERROR_SUCCESS) transaction.rollback();
  }
  if (rc == ERROR_SUCCESS && secret) secret->mvCommitted(oldName);
  return rc;
}

bool gbReadSecret(const std::string& name, std::string& secret) {
  // Wiped first, so a false answer leaves no earlier secret behind.
  plat::wipeSecret(secret);
  if (!plat::isSecretName(name)) return false;
  try {
    secret = gzRetrievePrivateData(name);
    return true;
  } catch (const plat::ComError&) {
    secret.clear();
    return false;
  }
}

}  // namespace gui::common
