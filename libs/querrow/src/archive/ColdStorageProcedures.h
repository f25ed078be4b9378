// One group of the archive procedures: the cold-stored versions of documents. SpArchive
// forwards its calls here; each call's contract is stated in querrow/SpArchive.h.
#pragma once

#include "querrow/SpArchive.h"

namespace querrow::archive {

class ColdStorageProcedures {
 public:
  using CSInfo = SpArchive::CSInfo;

  explicit ColdStorageProcedures(SpMgr& mgr) : mgr_(mgr) {}

  HRESULT mhGetCSInfo(int32_t serverId, int32_t itemId, int32_t version, CSInfo& info);
  HRESULT mhGetCSPath(int32_t itemId, int32_t version, int32_t serverId, std::string& folder);
  HRESULT mhCSRestore(int32_t requestValue, int32_t itemId, int32_t version, int32_t serverId);

 private:
  SpMgr& mgr_;
};

}  // namespace querrow::archive
