// The entry points of the in-process server libSievegate.so: the class object of the
// gzip filter, self-registration and the unload check.
#include "Sievegate.h"
#include "SievegateRegistration.h"
#include "platform/Com.h"

#define CV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::string ownPath() { return plat::modulePathOf(reinterpret_cast<const void*>(&ownPath)); }
}  // namespace

CV_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (clsid == CLSID_Sievegate) return plat::getClassFactory<CSievegate>(iid, out);
  return CLASS_E_CLASSNOTAVAILABLE;
}

CV_EXPORT HRESULT DllRegisterServer() { return sievegate::registerServer(ownPath()); }

CV_EXPORT HRESULT DllUnregisterServer() { return sievegate::unregisterServer(ownPath()); }

CV_EXPORT HRESULT DllCanUnloadNow() { return plat::comObjectCount() == 0 ? S_OK : S_FALSE; }
