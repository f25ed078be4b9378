// The system files of a vault database session (user pictures): items of type 2 with
// a file name, numbered from their own counter. Calls hold the session's lock, run in
// one transaction and bind every value; failures are negative results.
#pragma once

#include "platform/Types.h"
#include "querrow/Lst.h"
#include "querrow/SpUserRecords.h"

class SpMgr;

class SpSysFile {
 public:
  explicit SpSysFile(SpMgr& mgr) : mgr_(mgr) {}

  // Registers each file under a new id, written into its record. All or none: a name
  // that is not a plain file name (empty, "." or "..", a slash or backslash, a control
  // character, invalid UTF-8, more than 260 characters) is E_INVALIDARG and registers
  // nothing. `flag` is accepted for the callers' sake.
  HRESULT mhAddFiles(Lst<SysFileInfo>& files, bool flag);
  // Takes the records of system files away again, with every server's record of holding
  // them: the undo of mhAddFiles when the file could not be put in place. An id that
  // names no system file is passed over. All or none.
  HRESULT mhRemoveFiles(const Lst<int32_t>& ids);

 private:
  SpMgr& mgr_;
};
