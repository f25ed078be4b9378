/*
 * Keeps one class factory per CLSID in a process-wide list and creates each object from it.
 * Creation copies the factory out under the lock and falls back to COM's lookup when there is
 * none. The drop swaps the list for an empty one, so the next creation looks up again.
 */
#include "base/ArchiveObjects.h"

#include <mutex>
#include <utility>
#include <vector>

namespace {

struct KeptClasses {
  std::mutex lock;
  std::vector<std::pair<CLSID, plat::ComPtr<IClassFactory>>> factories;
};

KeptClasses& keptClasses() {
  // Never destroyed: detached connection threads may still make objects while the
  // process ends.
  static KeptClasses* const kept = new KeptClasses();
  return *kept;
}

}  // namespace

HRESULT ghCreateKeptClassInstance(const CLSID& clsid, plat::ComPtr<IUnknown>& object) {
  KeptClasses& kept = keptClasses();
  plat::ComPtr<IClassFactory> factory;
  {
    std::lock_guard<std::mutex> hold(kept.lock);
    for (const auto& [clsidKept, made] : kept.factories)
      if (clsidKept == clsid) factory = made;
  }
  if (!factory) {
    // Runs without the lock, so threads that miss together each look up and append; the search
    // above then takes the later entry.
    HRESULT hr = CoGetClassObject(clsid, CLSCTX_ALL, nullptr, IID_OF(IClassFactory), factory.putVoid());
    if (FAILED(hr)) return hr;
    if (!factory) return E_NOINTERFACE;
    std::lock_guard<std::mutex> hold(kept.lock);
    kept.factories.emplace_back(clsid, factory);
  }
  return factory->CreateInstance(nullptr, IID_OF(IUnknown), object.putVoid());
}

void gvDropKeptClassObjects() {
  std::vector<std::pair<CLSID, plat::ComPtr<IClassFactory>>> factories;
  KeptClasses& kept = keptClasses();
  {
    std::lock_guard<std::mutex> hold(kept.lock);
    factories.swap(kept.factories);
  }
}
