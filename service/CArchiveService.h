// The client-count classes: CArchiveService answers IArchiveService from the module's
// count and kept callback; CCVCallback is a callback that does nothing.
#pragma once

#include "IArchiveService.h"
#include "platform/Com.h"

class CServiceModule;

class CArchiveService : public plat::ComObject<CArchiveService, IArchiveService> {
 public:
  // Works on the process's module object.
  CArchiveService();
  explicit CArchiveService(CServiceModule& module);

  // The last count the server reported. A null out pointer gives E_POINTER.
  HRESULT GetConnectedClients(int32_t* plClientCount) override;
  // The module keeps the callback (one reference) in place of the one kept before, and
  // tells it of every later change of the count. A null callback only drops this
  // object's own callback.
  HRESULT ConnectInterface(ICVCallback* poCallback) override;
  // Drops the callback this object connected, when the module still keeps it.
  HRESULT ReleaseInterface() override;

  // The callback this object connected is dropped as well.
  ~CArchiveService() override;

 private:
  CServiceModule& module_;
  plat::ComPtr<ICVCallback> connected_;  // what this object handed to the module
};

class CCVCallback : public plat::ComObject<CCVCallback, ICVCallback> {
 public:
  HRESULT SetConnectedClients(int32_t) override { return S_OK; }
};
