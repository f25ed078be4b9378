// The entry points of the in-process server libCorvaneModule.so: class objects of the
// four archive classes, self-registration under the classes root and the unload check.
#include <new>
#include <string>

#include "Archive.h"
#include "ArchiveFileBackup.h"
#include "IArchive.h"
#include "SimpleArchive.h"
#include "ThumbnailArchive.h"
#include "platform/Com.h"
#include "platform/Registry.h"
#include "platform/Text.h"

#define CV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct ClassEntry {
  const CLSID* clsid;
  const char* description;
  const char* progId;         // "CorvaneModule.Archive.1"
  const char* independentId;  // "CorvaneModule.Archive"
};

const ClassEntry kClasses[] = {
    {&CLSID_Archive, "Archive Class", "CorvaneModule.Archive.1", "CorvaneModule.Archive"},
    {&CLSID_SimpleArchive, "SimpleArchive Class", "CorvaneModule.SimpleArchive.1", "CorvaneModule.SimpleArchive"},
    {&CLSID_ThumbnailArchive, "ThumbnailArchive Class", "CorvaneModule.ThumbnailArchive.1",
     "CorvaneModule.ThumbnailArchive"},
    {&CLSID_ArchiveFileBackup, "ArchiveFileBackup Class", "CorvaneModule.ArchiveFileBackup.1",
     "CorvaneModule.ArchiveFileBackup"},
};

template <class T>
HRESULT handOutFactory(REFIID iid, void** out) {
  auto* factory = new (std::nothrow) plat::ClassFactory<T>();
  if (!factory) return E_OUTOFMEMORY;
  HRESULT hr = factory->QueryInterface(iid, out);
  factory->Release();
  return hr;
}

HRESULT unregisterClass(const ClassEntry& c) {
  HRESULT hr = plat::unregisterInprocServer(*c.clsid, c.progId);
  LONG rc = RegDeleteTree(HKEY_CLASSES_ROOT, c.independentId);
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && SUCCEEDED(hr)) hr = SELFREG_E_CLASS;
  return hr;
}

HRESULT registerClass(const ClassEntry& c, const std::string& modulePath) {
  HRESULT hr = plat::registerInprocServer(*c.clsid, c.description, modulePath, c.progId, "Apartment");
  if (FAILED(hr)) return hr;
  const std::string clsidText = plat::guidToString(*c.clsid);
  const std::string clsidKey = "CLSID\\" + clsidText;
  const std::string independent = c.independentId;
  bool ok = plat::regSetString(HKEY_CLASSES_ROOT, independent, "", c.description) == ERROR_SUCCESS &&
            plat::regSetString(HKEY_CLASSES_ROOT, independent + "\\CLSID", "", clsidText) == ERROR_SUCCESS &&
            plat::regSetString(HKEY_CLASSES_ROOT, independent + "\\CurVer", "", c.progId) == ERROR_SUCCESS &&
            plat::regSetString(HKEY_CLASSES_ROOT, clsidKey + "\\VersionIndependentProgID", "", independent) ==
                ERROR_SUCCESS &&
            plat::regSetString(HKEY_CLASSES_ROOT, clsidKey + "\\TypeLib", "", plat::guidToString(LIBID_CORVANEMODULELib)) ==
                ERROR_SUCCESS;
  return ok ? S_OK : SELFREG_E_CLASS;
}

}  // namespace

CV_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (clsid == CLSID_Archive) return handOutFactory<Archive>(iid, out);
  if (clsid == CLSID_SimpleArchive) return handOutFactory<SimpleArchive>(iid, out);
  if (clsid == CLSID_ThumbnailArchive) return handOutFactory<ThumbnailArchive>(iid, out);
  if (clsid == CLSID_ArchiveFileBackup) return handOutFactory<ArchiveFileBackup>(iid, out);
  return CLASS_E_CLASSNOTAVAILABLE;
}

CV_EXPORT HRESULT DllRegisterServer() {
  const std::string modulePath = plat::modulePathOf(reinterpret_cast<const void*>(&DllRegisterServer));
  if (modulePath.empty()) return SELFREG_E_CLASS;
  for (const ClassEntry& c : kClasses) {
    // ForceRemove: what an earlier registration left of the class goes first.
    unregisterClass(c);
    HRESULT hr = registerClass(c, modulePath);
    if (FAILED(hr)) {
      for (const ClassEntry& undo : kClasses) unregisterClass(undo);
      return hr;
    }
  }
  return S_OK;
}

CV_EXPORT HRESULT DllUnregisterServer() {
  HRESULT result = S_OK;
  for (const ClassEntry& c : kClasses) {
    HRESULT hr = unregisterClass(c);
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  return result;
}

CV_EXPORT HRESULT DllCanUnloadNow() { return plat::comObjectCount() == 0 ? S_OK : S_FALSE; }
