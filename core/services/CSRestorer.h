// The restorer of cold-stored versions of one archive, made for the request that
// needs it. It opens its vault's session and takes the archive's IArchive2, and holds
// them for its request. Restoring from cold storage is not available on this server
// yet: a version that the vault database lists as moved to cold storage by this server
// is refused, so that its reader gets a failure instead of no file.
#pragma once

#include <memory>
#include <string>

#include "IArchive.h"
#include "platform/Com.h"

class CHeader;
class SpArchiveRef;

class CSRestorer {
 public:
  // Throws the plat::ComError of a failed connection, or E_NOINTERFACE when the
  // archive object has no IArchive2.
  CSRestorer(IArchive* archive, const std::string& localPath, const std::string& vaultName);
  ~CSRestorer();
  CSRestorer(const CSRestorer&) = delete;
  CSRestorer& operator=(const CSRestorer&) = delete;

  const std::string& mzGetVaultName() const { return vaultName_; }
  const std::string& mzGetLocalPath() const { return localPath_; }
  // Brings the version the header names (file ID, revision) back from cold storage
  // into the archive. A version without a cold-storage record of this server, or one
  // that the archive holds in its folder, needs no restore: nothing happens. One that
  // lies in cold storage cannot be restored here yet: throws E_ZLC_CS_FILE_NOT_FOUND
  // with a text naming the vault, file and version, when it went to cold storage, the
  // media and the restore path. Database failures are thrown.
  void mvRestore(const CHeader& header);

 private:
  std::string vaultName_;
  std::string localPath_;
  std::unique_ptr<SpArchiveRef> session_;
  plat::ComPtr<IArchive2> archive_;
};
