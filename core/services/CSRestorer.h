// The restorer of cold-stored versions of one archive, made for the request that
// needs it. Cold storage is not available on this server yet: the restorer opens its
// vault's session and takes the archive's IArchive2, as a real one does, and holds
// them for its request.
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
  // Brings the version the header names back from cold storage into the archive.
  // Without cold storage no version was moved away, and nothing needs restoring.
  void mvRestore(const CHeader& header);

 private:
  std::string vaultName_;
  std::string localPath_;
  std::unique_ptr<SpArchiveRef> session_;
  plat::ComPtr<IArchive2> archive_;
};
