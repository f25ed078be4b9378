// The cleaner plug-in, libCVCleaner.so: removes from this server's archive of one vault
// what the vault database marks destroyed (whole documents and single versions).
//
// The vault's document folders are the eight-hexadecimal-digit folders of its sixteen
// archive roots; they are taken in ascending order of document id, 1000 at a time, and
// for each batch the database names what to remove (SpArchive::mhGetDocsToClean).
// Versions go first, then whole documents; each removed one is recorded in the
// database (SpArchive::mhSetCleaned), so the database forgets it once no server holds
// it. Nothing the database does not name is removed. A document folder that changed
// after it was listed is left for the next run.
#pragma once

#include <cstdint>
#include <string>

#include "IArchive.h"
#include "platform/Sync.h"
#include "querrow/SpMgr.h"

namespace CVCleaner {

// One vault's archive as a sorted list of document ids, with the archive operations
// by id. An operation the archive refuses abandons the archive's pending operation and
// throws plat::ComError on.
class IDisk {
 public:
  virtual ~IDisk() = default;
  virtual void mhDeleteDocument(int32_t documentId) = 0;
  virtual void mhDeleteVersion(int32_t documentId, int32_t version) = 0;
  virtual void mhCompressDocument(int32_t documentId) = 0;
  // Places the cursor at the first id not below `documentId` (lists the ids first).
  virtual void mvSeek(int32_t documentId) = 0;
  // The id at the cursor, advancing it; false at the end.
  virtual bool mbNextId(int32_t& documentId) = 0;
};

// What one run did: the batches of document ids asked about, the versions and whole
// documents removed, and the removals skipped (a folder that changed, a refusal).
struct CleanerCounts {
  int batches = 0;
  int versionsRemoved = 0, documentsRemoved = 0, skipped = 0;
};

// Cleans the vault and says what it did. `serverId` is this server's id in the vault database; `retries`
// how often a failed batch (database, archive roots) is tried again, after waits of
// 100, 200, ... ms; after the last the error leaves as plat::ComError. `stop`, when
// given, ends the run early once set (checked before each batch, item and wait). The
// archive stays the caller's.
CleanerCounts gvRun(SpMgrPtr session, int32_t serverId, IArchive* archive, const std::string& vaultName, long retries,
                    plat::Event* stop = nullptr);

}  // namespace CVCleaner
