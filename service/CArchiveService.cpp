#include "CArchiveService.h"

#include "CServiceModule.h"

CArchiveService::CArchiveService() : module_(CServiceModule::instance()) {}

CArchiveService::CArchiveService(CServiceModule& module) : module_(module) {}

CArchiveService::~CArchiveService() {
  try {
    ReleaseInterface();
  } catch (...) {
    // A callback whose release throws is gone all the same.
  }
}

HRESULT CArchiveService::GetConnectedClients(int32_t* plClientCount) {
  if (!plClientCount) return E_POINTER;
  *plClientCount = module_.GetConnectedClients();
  return S_OK;
}

HRESULT CArchiveService::ConnectInterface(ICVCallback* poCallback) {
  if (!poCallback) return ReleaseInterface();
  plat::ComPtr<ICVCallback> previous = std::move(connected_);
  connected_ = plat::ComPtr<ICVCallback>(poCallback);
  module_.KeepCallback(poCallback);
  return S_OK;
}

HRESULT CArchiveService::ReleaseInterface() {
  plat::ComPtr<ICVCallback> mine = std::move(connected_);
  if (mine) module_.ReleaseCallbackIf(mine.get());
  return S_OK;
}
