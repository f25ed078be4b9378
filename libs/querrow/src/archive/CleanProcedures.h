// One group of the archive procedures: what the archive folders are to lose, and what
// they lost. SpArchive forwards its calls here; each call's contract is stated in
// querrow/SpArchive.h.
#pragma once

#include "querrow/SpArchive.h"

namespace querrow::archive {

class CleanProcedures {
 public:
  explicit CleanProcedures(SpMgr& mgr) : mgr_(mgr) {}

  HRESULT mhGetDocsToClean(const Lst<int32_t>& documentIds, Lst<StoredVersion>& versions, Lst<int32_t>& documents);
  HRESULT mhSetCleaned(int32_t serverId, int32_t documentId, int32_t version);
  HRESULT mhGetDocsChangedSince(DATE since, Lst<int32_t>& documents);

 private:
  SpMgr& mgr_;
};

}  // namespace querrow::archive
