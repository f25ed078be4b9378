// One maintenance job of a vault at a time: a check, a repair or an upgrade of a vault's
// archive folders claims the vault for its run, and a second claim of the same vault
// (whatever its letter case) is refused while the first is held. The claim holds the
// vault's archive folders too (vaultdb/ArchiveHold.h), so no folder of the vault moves
// during the job; a claim made while a folder moves waits for the move to end.
#pragma once

#include <string>

#include "vaultdb/ArchiveHold.h"

class VaultJobClaim {
 public:
  // Claims the vault for `what` (a short description for the refusal). A vault that is
  // claimed already: plat::ComError E_KESH_LOCKED, naming the job that holds it.
  VaultJobClaim(const std::string& vault, const std::string& what);
  ~VaultJobClaim();
  VaultJobClaim(const VaultJobClaim&) = delete;
  VaultJobClaim& operator=(const VaultJobClaim&) = delete;

 private:
  std::string key_;
  ArchiveHold folders_;
};
