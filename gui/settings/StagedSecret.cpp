#include "settings/StagedSecret.h"

#include "LsaPasswordStore.h"
#include "platform/Errors.h"
#include "platform/SecretStore.h"
#include "platform/Text.h"

namespace gui::settings {

StagedSecret::~StagedSecret() {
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
  if (plat::isSecretName(oldName) && plat::icompare(oldName, name_) != 0) plat::secretRemove(oldName);
}

bool gbReadSecret(const std::string& name, std::string& secret) {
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

}  // namespace gui::settings
