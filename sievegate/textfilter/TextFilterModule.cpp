// The entry points of libcvtextfilter.so, the filter of plain text files: the class
// object, self-registration (the class and the ".txt" handler) and the unload check.
#include "TextFilter.h"
#include "platform/Com.h"
#include "platform/Filter.h"

#define CV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const plat::InprocClass kClasses[] = {
    {&CLSID_TextFilter, "Plain Text Filter", "CorvaneTextFilter.TextFilter.1", "CorvaneTextFilter.TextFilter", nullptr},
};
constexpr size_t kClassCount = sizeof(kClasses) / sizeof(kClasses[0]);
// The filter has no type library.
constexpr GUID kNoTypeLibrary{};

}  // namespace

CV_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (clsid == CLSID_TextFilter) return plat::getClassFactory<CTextFilter>(iid, out);
  return CLASS_E_CLASSNOTAVAILABLE;
}

CV_EXPORT HRESULT DllRegisterServer() {
  const std::string path = plat::modulePathOf(reinterpret_cast<const void*>(&DllRegisterServer));
  if (path.empty()) return SELFREG_E_CLASS;
  HRESULT hr = plat::registerInprocClasses(kClasses, kClassCount, path, kNoTypeLibrary, "Both");
  if (FAILED(hr)) return hr;
  return plat::registerFilterForExtension(".txt", CLSID_TextFilterPersistentHandler, "Plain Text Persistent Handler",
                                          CLSID_TextFilter);
}

CV_EXPORT HRESULT DllUnregisterServer() {
  const HRESULT hr = plat::unregisterInprocClasses(kClasses, kClassCount);
  const HRESULT handler = plat::unregisterFilterForExtension(".txt", CLSID_TextFilterPersistentHandler);
  return FAILED(hr) ? hr : handler;
}

CV_EXPORT HRESULT DllCanUnloadNow() { return plat::comObjectCount() == 0 ? S_OK : S_FALSE; }
