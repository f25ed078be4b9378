#include "DbsMgr.h"

DbsMgr* DbsMgr::mpoGetInstance() {
  static DbsMgr* instance = new DbsMgr();
  return instance;
}
