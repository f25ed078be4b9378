/*
 * Decides for one request whether a file version must be refused because it lies in cold storage.
 * The constructor pairs the archive with a vault session; mvRestore asks the session for a
 * cold-storage record first and consults the archive only if there is one. A normal return means
 * no refusal was needed, and no file is moved.
 */
#include "services/CSRestorer.h"

#include <cstdio>

#include "CHeader.h"
#include "vaultdb/SpArchiveRef.h"
#include "platform/Errors.h"
#include "platform/ResultCodes.h"

namespace {

// A DATE counts days from 1899-12-30, so 1.5 gives "1899-12-31 12:00:00". An unconvertible date
// yields fixed text, so the refusal message can still be built.
std::string dateText(DATE date) {
  SYSTEMTIME t;
  if (!VariantTimeToSystemTime(date, &t)) return "Invalid DateTime";
  char out[48];
  std::snprintf(out, sizeof out, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond);
  return out;
}

}  // namespace

CSRestorer::CSRestorer(IArchive* archive, const std::string& localPath, const std::string& vaultName)
    : vaultName_(vaultName), localPath_(localPath), session_(std::make_unique<SpArchiveRef>(vaultName)) {
  if (!archive) plat::throwComError(E_POINTER);
  HRESULT hr = archive->QueryInterface(IID_OF(IArchive2), archive_.putVoid());
  if (FAILED(hr)) plat::throwComError(hr);
}

// Defined here because unique_ptr needs the complete SpArchiveRef to delete it, and the header
// only declares it.
CSRestorer::~CSRestorer() = default;

void CSRestorer::mvRestore(const CHeader& header) {
  SpArchive::CSInfo stored;
  try {
    stored = session_->mhGetCSInfo(header.mlGetFileID(), header.mlGetRevision());
  } catch (const plat::ComError& e) {
    if (e.Error() == E_ZLC_CS_FILE_NOT_FOUND) return;  // not in cold storage: nothing to restore
    // Other database errors must not pass for a missing record.
    throw;
  }
  // A version that the archive holds in its folder needs no restore, whatever the
  // record says.
  plat::ComPtr<IArchVerInfo1> versions;
  // Starts as true so that an archive that cannot answer leaves the refusal standing; only S_OK
  // with false lifts it.
  bool archived = true;
  if (archive_ && SUCCEEDED(archive_.queryInterface(versions)) &&
      versions->IsVersionInColdStorage(localPath_, header.mlGetRevision(), &archived) == S_OK && !archived)
    return;
  // Uses the code caught above, but outside that try, so it reaches the caller.
  plat::throwComError(E_ZLC_CS_FILE_NOT_FOUND,
                      "Restoring from cold storage is not available on this server: version " +
                          std::to_string(header.mlGetRevision()) + " of file " + std::to_string(header.mlGetFileID()) +
                          " of vault '" + vaultName_ +
                          "' was not restored.\nCold storage completed: " + dateText(stored.mdCompleted) +
                          "\nCorvane: " + stored.moServerName.str() + "\nMedia name: " + stored.moMediaName.str() +
                          "\nCorvane restore path: " + stored.moRestorePath.str());
}
