// A password on its way into the secret store alongside registry writes that must all
// happen or none: it is stored under a new name before the registry transaction, the
// transaction points the registry value at that name, and after the commit the secret
// the value named before is removed. A staged secret whose transaction did not commit is
// removed when the object goes, so a failed save leaves the store as it was.
#pragma once

#include <functional>
#include <string>

#include "platform/Types.h"

class Registry;
namespace settings {
struct Setting;
}

namespace gui::common {

class StagedSecret {
 public:
  StagedSecret() = default;
  ~StagedSecret();
  StagedSecret(const StagedSecret&) = delete;
  StagedSecret& operator=(const StagedSecret&) = delete;

  // Stores `password` under a new name (a GUID text). False when the store refuses.
  bool mbStage(const std::string& password);
  const std::string& name() const { return name_; }
  // The transaction committed: the staged secret stays, and the one `oldName` named (a
  // secret's name other than the new one) is removed.
  void mvCommitted(const std::string& oldName);

 private:
  std::string name_;
  bool committed_ = false;
};

// Writes values of the key `keyPath` (made when missing) in one registry transaction:
// `write` sets them through the open key and answers false at the first failure; with a
// staged `secret`, the value `secretValue` (a catalogue entry) is switched to its name in the same
// transaction and, after the commit, the secret the value named before is removed.
// `fail` (a test hook) fails the transaction before its commit. The Win32 result; on a
// failure nothing stays written (the staged secret goes with `secret`).
LONG glWriteKeyWithSecret(const std::string& keyPath, const settings::Setting& secretValue, StagedSecret* secret,
                          const std::function<bool(Registry& key)>& write, bool fail = false);

// Reads the secret `name` into `secret` (wiped first). False when it cannot be read.
bool gbReadSecret(const std::string& name, std::string& secret);

}  // namespace gui::common
