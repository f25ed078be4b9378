// A small in-process server for the object model's tests: one class, CLSID_TestCalc,
// with the ICalc interface, and the entry points that every in-process server exports.
#include "TestModule.h"

namespace {

class Calc : public plat::ComObject<Calc, ICalc> {
 public:
  HRESULT Add(LONG a, LONG b, LONG* sum) override {
    if (!sum) return E_POINTER;
    *sum = a + b;
    return S_OK;
  }
  HRESULT Greet(const std::string& name, std::string& text) override {
    text = "Hello, " + name + "!";
    return S_OK;
  }
};

}  // namespace

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!(clsid == CLSID_TestCalc)) return CLASS_E_CLASSNOTAVAILABLE;
  auto* factory = new plat::ClassFactory<Calc>();
  HRESULT hr = factory->QueryInterface(iid, out);
  factory->Release();
  return hr;
}

extern "C" HRESULT DllRegisterServer() {
  return plat::registerInprocServer(CLSID_TestCalc, kTestCalcDescription,
                                    plat::modulePathOf(reinterpret_cast<const void*>(&DllRegisterServer)),
                                    kTestCalcProgId);
}

extern "C" HRESULT DllUnregisterServer() { return plat::unregisterInprocServer(CLSID_TestCalc, kTestCalcProgId); }

extern "C" HRESULT DllCanUnloadNow() { return plat::comObjectCount() == 0 ? S_OK : S_FALSE; }
