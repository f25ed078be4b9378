#include "services/CSRestorer.h"

#include "vaultdb/SpArchiveRef.h"
#include "platform/Errors.h"

CSRestorer::CSRestorer(IArchive* archive, const std::string& localPath, const std::string& vaultName)
    : vaultName_(vaultName), localPath_(localPath), session_(std::make_unique<SpArchiveRef>(vaultName)) {
  if (!archive) plat::throwComError(E_POINTER);
  HRESULT hr = archive->QueryInterface(IID_OF(IArchive2), archive_.putVoid());
  if (FAILED(hr)) plat::throwComError(hr);
}

CSRestorer::~CSRestorer() = default;

void CSRestorer::mvRestore(const CHeader&) {}
