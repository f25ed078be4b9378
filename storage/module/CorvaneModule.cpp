// The entry points of the in-process server libCorvaneModule.so: class objects of the
// four archive classes, self-registration under the classes root and the unload check.
#include <string>

#include "Archive.h"
#include "ArchiveFileBackup.h"
#include "IArchive.h"
#include "SimpleArchive.h"
#include "ThumbnailArchive.h"
#include "platform/Com.h"

// Exports the four functions a COM host looks up by name in an in-process server. One table of
// classes drives both registration and its removal, while DllGetClassObject picks the factory
// through comparisons of its own, so a new class has to be added in both places. The attribute
// keeps these functions exported even when the library is built with hidden symbols.
#define CV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const plat::InprocClass kClasses[] = {
    {&CLSID_Archive, "Archive Class", "CorvaneModule.Archive.1", "CorvaneModule.Archive", nullptr},
    {&CLSID_SimpleArchive, "SimpleArchive Class", "CorvaneModule.SimpleArchive.1", "CorvaneModule.SimpleArchive",
     nullptr},
    {&CLSID_ThumbnailArchive, "ThumbnailArchive Class", "CorvaneModule.ThumbnailArchive.1",
     "CorvaneModule.ThumbnailArchive", nullptr},
    {&CLSID_ArchiveFileBackup, "ArchiveFileBackup Class", "CorvaneModule.ArchiveFileBackup.1",
     "CorvaneModule.ArchiveFileBackup", nullptr},
};
constexpr size_t kClassCount = sizeof(kClasses) / sizeof(kClasses[0]);

}  // namespace

CV_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  // Past this check *out is null before the class is looked up, so a caller with an unknown class
  // gets null along with the error.
  if (!out) return E_POINTER;
  *out = nullptr;
  if (clsid == CLSID_Archive) return plat::getClassFactory<Archive>(iid, out);
  if (clsid == CLSID_SimpleArchive) return plat::getClassFactory<SimpleArchive>(iid, out);
  if (clsid == CLSID_ThumbnailArchive) return plat::getClassFactory<ThumbnailArchive>(iid, out);
  if (clsid == CLSID_ArchiveFileBackup) return plat::getClassFactory<ArchiveFileBackup>(iid, out);
  return CLASS_E_CLASSNOTAVAILABLE;
}

CV_EXPORT HRESULT DllRegisterServer() {
  const std::string modulePath = plat::modulePathOf(reinterpret_cast<const void*>(&DllRegisterServer));
  // The path is found from an address inside this library; without it there is no server location
  // to register.
  if (modulePath.empty()) return SELFREG_E_CLASS;
  return plat::registerInprocClasses(kClasses, kClassCount, modulePath, LIBID_CORVANEMODULELib, "Apartment");
}

CV_EXPORT HRESULT DllUnregisterServer() { return plat::unregisterInprocClasses(kClasses, kClassCount); }

// S_FALSE asks the host to keep the library loaded while the object count is above zero.
CV_EXPORT HRESULT DllCanUnloadNow() { return plat::comObjectCount() == 0 ? S_OK : S_FALSE; }
