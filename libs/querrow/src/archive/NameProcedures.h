// One group of the archive procedures: document file names and version identifiers.
// SpArchive forwards its calls here; each call's contract is stated in
// querrow/SpArchive.h.
#pragma once

#include "querrow/SpArchive.h"

namespace querrow::archive {

class NameProcedures {
 public:
  explicit NameProcedures(SpMgr& mgr) : mgr_(mgr) {}

  HRESULT mhSetFilename(int32_t documentId, const std::string& fileName);
  HRESULT mhGetFilenames(std::map<int32_t, SpStr>& names);
  HRESULT mhGetVersionUIDs(int32_t serverId, std::map<int32_t, std::map<int32_t, int64_t>>& uids);

 private:
  SpMgr& mgr_;
};

}  // namespace querrow::archive
