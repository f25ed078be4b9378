// One group of the archive procedures: the file-retrieval log. SpArchive forwards its
// calls here; each call's contract is stated in querrow/SpArchive.h.
#pragma once

#include "querrow/SpArchive.h"

namespace querrow::archive {

class GetLogProcedures {
 public:
  explicit GetLogProcedures(SpMgr& mgr) : mgr_(mgr) {}

  HRESULT mhWriteCorvaneGetLogs(const Lst<GetLogInfo>& records);

 private:
  SpMgr& mgr_;
};

}  // namespace querrow::archive
