// The settings backup. The backup itself comes with the background services; until then
// no backup is ever loaded or due.
#pragma once

#include <string>

#include "platform/Time.h"
#include "platform/Com.h"
#include "platform/Types.h"

class CVBackupSettings {
 public:
  virtual ~CVBackupSettings() = default;
  bool mbLoad() { return false; }
  bool mbIsBackupDue(SYSTEMTIME& next, bool& immediate) {
    immediate = false;
    next = {};
    return false;
  }
  std::string mzGetPassword(const std::string&) { return {}; }
  void mvSetPassword(const std::string&) {}
  HRESULT mhRunBackup() { return S_OK; }
  bool mbUpdateCountChanged() { return false; }
};
