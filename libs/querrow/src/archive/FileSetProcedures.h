// One group of the archive procedures: the file set of a server, page by page (the
// consistency check). SpArchive forwards its calls here; each call's contract is stated
// in querrow/SpArchive.h.
#pragma once

#include "querrow/SpArchive.h"

namespace querrow::archive {

class FileSetProcedures {
 public:
  explicit FileSetProcedures(SpMgr& mgr) : mgr_(mgr) {}

  HRESULT mhGetFileSet(int32_t serverId, int32_t startId, int32_t pageSize, std::vector<FileSetDocument>& documents);
  HRESULT mhCountFileSet(int32_t serverId, int32_t& count);

 private:
  SpMgr& mgr_;
};

}  // namespace querrow::archive
