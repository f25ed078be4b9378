/*
 * Finds, registers and loads search filters through the registry. A lookup takes three steps: the
 * path gives an extension, the extension's PersistentHandler key gives a handler class, and the
 * handler's add-in entry for IFilter gives the filter class. Registering writes the same chain
 * that the lookup reads, and LoadIFilter creates the class found and has it load the file.
 */
#include "platform/Filter.h"

#include "platform/Com.h"
#include "platform/Registry.h"
#include "platform/Text.h"

namespace {

std::string addinKey(const CLSID& handler) {
  return plat::classKeyOf(handler) + "\\PersistentAddinsRegistered\\" + plat::guidToString(IID_OF(IFilter));
}

}  // namespace

namespace plat {

std::string filterExtensionOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a folder: "/a.b/c" gives nothing, while "/a/x.tar.gz"
  // gives ".gz".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return path.substr(dot);
}

std::string noFilterRegisteredText(const std::string& extension) {
  if (extension.empty() || extension == ".") return "no search filter is registered for files without an extension";
  return "no search filter is registered for \"" + extension +
         "\" files; register the filter library of that type with cvregsvr";
}

bool filterClassForExtension(const std::string& extension, CLSID& clsid) {
  // A backslash would reach into a different registry key, and a lone "." names no type.
  if (extension.size() < 2 || extension[0] != '.' || extension.find('\\') != std::string::npos) return false;
  std::string handlerText;
  if (regGetString(HKEY_CLASSES_ROOT, extension + "\\PersistentHandler", "", handlerText) != ERROR_SUCCESS)
    return false;
  CLSID handler{};
  if (!guidFromString(handlerText, handler)) return false;
  std::string classText;
  if (regGetString(HKEY_CLASSES_ROOT, addinKey(handler), "", classText) != ERROR_SUCCESS) return false;
  return guidFromString(classText, clsid);
}

HRESULT registerFilterForExtension(const std::string& extension, const CLSID& handler,
                                   const std::string& handlerDescription, const CLSID& filterClass) {
  const std::string handlerKey = classKeyOf(handler);
  // Clears entries of an earlier registration. The result is unused, as there may be none.
  RegDeleteTree(HKEY_CLASSES_ROOT, handlerKey);
  const bool ok =
      regSetString(HKEY_CLASSES_ROOT, extension + "\\PersistentHandler", "", guidToString(handler)) == ERROR_SUCCESS &&
      regSetString(HKEY_CLASSES_ROOT, handlerKey, "", handlerDescription) == ERROR_SUCCESS &&
      regSetString(HKEY_CLASSES_ROOT, addinKey(handler), "", guidToString(filterClass)) == ERROR_SUCCESS;
  return ok ? S_OK : SELFREG_E_CLASS;
}

HRESULT unregisterFilterForExtension(const std::string& extension, const CLSID& handler) {
  auto gone = [](LONG rc) { return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND; };
  bool ok = gone(RegDeleteTree(HKEY_CLASSES_ROOT, classKeyOf(handler)));
  std::string named;
  if (regGetString(HKEY_CLASSES_ROOT, extension + "\\PersistentHandler", "", named) == ERROR_SUCCESS) {
    CLSID current{};
    // The extension may since have been given to another handler, whose entry must stay.
    if (guidFromString(named, current) && current == handler)
      ok = gone(RegDeleteTree(HKEY_CLASSES_ROOT, extension + "\\PersistentHandler")) && ok;
  }
  return ok ? S_OK : SELFREG_E_CLASS;
}

}  // namespace plat

HRESULT LoadIFilter(const std::string& path, IUnknown* outer, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  CLSID clsid{};
  if (!plat::filterClassForExtension(plat::filterExtensionOf(path), clsid)) return REGDB_E_CLASSNOTREG;
  plat::ComPtr<IPersistFile> persist;
  HRESULT hr = CoCreateInstance(clsid, persist);
  if (FAILED(hr)) return hr;
  hr = persist->Load(path, 0);
  if (FAILED(hr)) return hr;
  // The query gives the caller a reference of its own, separate from the one persist holds.
  return persist->QueryInterface(IID_OF(IUnknown), out);
}
