#include "SievegateRegistration.h"

#include <algorithm>
#include <string_view>

#include "RegistryHelpers.h"
#include "RegistryKeys.h"
#include "Sievegate.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/Filter.h"
#include "platform/RegKey.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/Text.h"

namespace sievegate {

namespace {

const plat::InprocClass kClasses[] = {
    {&CLSID_Sievegate, "Sievegate Class", "VelloranSievegate.Sievegate.1", "VelloranSievegate.Sievegate", nullptr},
};
constexpr size_t kClassCount = sizeof(kClasses) / sizeof(kClasses[0]);

const char* const kAppIdName = "VelloranSievegate";
const std::string kAppIdModuleKey = std::string(plat::kAppIdsKey) + "\\VelloranSievegate.DLL";
const char* const kHandlerDescription = "Velloran Sievegate Persistent Handler";
const char* const kListValue = "DLLsToRegister";

// The part of a path after its last slash (the whole text when it has none).
std::string_view fileNamePart(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string appIdKey() { return std::string(plat::kAppIdsKey) + "\\" + plat::guidToString(APPID_Sievegate); }
std::string classKey() { return plat::classKeyOf(CLSID_Sievegate); }

}  // namespace

HRESULT updateFilterLibraryList(const std::string& modulePath, bool add) {
  try {
    CRegKey key;
    if (add) {
      // A machine whose search service never ran has no ContentIndex key yet: adding
      // makes the key path, as the search service would.
      gvCreateKeyPath(key, HKEY_LOCAL_MACHINE, kContentIndexKey);
    } else {
      const LONG rc = key.Open(HKEY_LOCAL_MACHINE, kContentIndexKey, KEY_ALL_ACCESS);
      if (rc == ERROR_FILE_NOT_FOUND) return S_OK;  // no list, nothing to take away
      if (rc != ERROR_SUCCESS) return E_ZLC_CANT_OPEN_REGISTRY;
    }
    StringList list;
    DWORD type = REG_NONE, size = 0;
    if (gbQueryValueInfo(key.m_hKey, kListValue, type, size)) {
      gvQueryStringList(key, kListValue, list);  // a value of another type throws: left as it is
    } else if (!add) {
      return S_OK;
    }
    // The search service registers each listed library, and libraries of one file name
    // register the same classes: an entry of that name in another folder is this
    // library before it moved, and goes. Every such entry goes, so that a list that
    // already holds two is mended too.
    const std::string_view name = fileNamePart(modulePath);
    list.erase(std::remove_if(list.begin(), list.end(),
                              [name](const std::string& entry) { return plat::iequals(fileNamePart(entry), name); }),
               list.end());
    if (add) list.push_back(modulePath);
    gvSetStringList(key, kListValue, list);
    return S_OK;
  } catch (const plat::ComError& e) {
    return e.Error();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT registerServer(const std::string& modulePath) {
  if (modulePath.empty()) return E_UNEXPECTED;
  RegDeleteTree(HKEY_CLASSES_ROOT, appIdKey());
  if (plat::regSetString(HKEY_CLASSES_ROOT, appIdKey(), "", kAppIdName) != ERROR_SUCCESS ||
      plat::regSetString(HKEY_CLASSES_ROOT, kAppIdModuleKey, plat::kAppIdValue, plat::guidToString(APPID_Sievegate)) !=
          ERROR_SUCCESS)
    return SELFREG_E_CLASS;
  HRESULT hr = plat::registerInprocClasses(kClasses, kClassCount, modulePath, LIBID_VelloranSievegateLib, "Both");
  if (FAILED(hr)) return hr;
  CRegKey programmable;
  if (plat::regSetString(HKEY_CLASSES_ROOT, classKey(), plat::kAppIdValue, plat::guidToString(APPID_Sievegate)) !=
          ERROR_SUCCESS ||
      programmable.Create(HKEY_CLASSES_ROOT, classKey() + "\\" + plat::kProgrammableKey) != ERROR_SUCCESS)
    return SELFREG_E_CLASS;
  hr = plat::registerFilterForExtension(".gz", CLSID_SievegatePersistentHandler, kHandlerDescription, CLSID_Sievegate);
  if (FAILED(hr)) return hr;
  return updateFilterLibraryList(modulePath, true);
}

HRESULT unregisterServer(const std::string& modulePath) {
  HRESULT result = plat::unregisterInprocClasses(kClasses, kClassCount);
  auto keep = [&result](bool ok) {
    if (!ok && SUCCEEDED(result)) result = SELFREG_E_CLASS;
  };
  auto gone = [](LONG rc) { return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND; };
  keep(gone(RegDeleteTree(HKEY_CLASSES_ROOT, appIdKey())));
  keep(gone(RegDeleteTree(HKEY_CLASSES_ROOT, kAppIdModuleKey)));
  keep(SUCCEEDED(plat::unregisterFilterForExtension(".gz", CLSID_SievegatePersistentHandler)));
  const HRESULT hr = updateFilterLibraryList(modulePath, false);
  if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  return result;
}

}  // namespace sievegate
