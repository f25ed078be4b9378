// The entry points of the in-process server libZLControlService.so: class objects of
// ZLControl and ZLAnalyze, self-registration under the classes root and the unload
// check.
#include <string>

#include "IZLControl.h"
#include "ZLAnalyze.h"
#include "ZLControl.h"
#include "platform/Com.h"

#define CV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The version-independent ProgID of ZLAnalyze names ZLControl's versioned ProgID as its
// current version; installed configuration programs know it so.
const plat::InprocClass kClasses[] = {
    {&CLSID_ZLControl, "ZLControl Class", "ZLControlService.ZLControl.1", "ZLControlService.ZLControl", nullptr},
    {&CLSID_ZLAnalyze, "ZLAnalyze Class", "ZLControlService.ZLAnalyze.1", "ZLControlService.ZLAnalyze",
     "ZLControlService.ZLControl.1"},
};
constexpr size_t kClassCount = sizeof(kClasses) / sizeof(kClasses[0]);

}  // namespace

CV_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (clsid == CLSID_ZLControl) return plat::getClassFactory<CZLControl>(iid, out);
  if (clsid == CLSID_ZLAnalyze) return plat::getClassFactory<CZLAnalyze>(iid, out);
  return CLASS_E_CLASSNOTAVAILABLE;
}

CV_EXPORT HRESULT DllRegisterServer() {
  const std::string modulePath = plat::modulePathOf(reinterpret_cast<const void*>(&DllRegisterServer));
  if (modulePath.empty()) return SELFREG_E_CLASS;
  return plat::registerInprocClasses(kClasses, kClassCount, modulePath, LIBID_ZLCONTROLSERVICELib, "Apartment");
}

CV_EXPORT HRESULT DllUnregisterServer() { return plat::unregisterInprocClasses(kClasses, kClassCount); }

CV_EXPORT HRESULT DllCanUnloadNow() { return plat::comObjectCount() == 0 ? S_OK : S_FALSE; }
