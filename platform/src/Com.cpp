// The object model's process-wide parts: the object count, the class table of this
// process, in-process server registration and loading, and the per-thread init count.
#include "platform/Com.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <map>
#include <mutex>
#include <vector>

#include "platform/Errors.h"
#include "platform/Registry.h"
#include "platform/Text.h"

namespace plat {

std::atomic<long>& comObjectCount() {
  static std::atomic<long> count{0};
  return count;
}

std::string modulePathOf(const void* addressInModule) {
  Dl_info info{};
  if (!addressInModule || ::dladdr(addressInModule, &info) == 0 || !info.dli_fname) return {};
  // dladdr gives the name the module was loaded by, which may be relative.
  char resolved[PATH_MAX];
  if (::realpath(info.dli_fname, resolved)) return resolved;
  return info.dli_fname;
}

std::string classKeyOf(const CLSID& clsid) { return std::string(kClassesKey) + "\\" + guidToString(clsid); }

namespace {

// Reads a REG_SZ or REG_EXPAND_SZ value (expanded). Anything else counts as missing.
LONG readText(HKEY root, const std::string& subKey, std::string_view name, std::string& text) {
  DWORD type = REG_NONE;
  std::vector<uint8_t> data;
  LONG rc = regGetValue(root, subKey, name, type, data);
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_FILE_NOT_FOUND;
  text = fromUtf16le(data);
  if (size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  if (type == REG_EXPAND_SZ) text = ExpandEnvironmentStrings(text);
  return ERROR_SUCCESS;
}

// Deletes a key tree; a key that is not there is fine.
bool deleteTree(const std::string& subKey) {
  LONG rc = RegDeleteTree(HKEY_CLASSES_ROOT, subKey);
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}

// ---- the process's own class table ----

struct ClassEntry {
  CLSID clsid;
  IClassFactory* factory;  // holds one reference
};

std::mutex g_classMutex;
std::map<DWORD, ClassEntry> g_classes;  // by cookie
DWORD g_nextCookie = 1;

// The newest registration of the class wins. Returns an add-ref'ed factory or null.
IClassFactory* findLocalClass(const CLSID& clsid) {
  std::lock_guard<std::mutex> lock(g_classMutex);
  for (auto it = g_classes.rbegin(); it != g_classes.rend(); ++it) {
    if (it->second.clsid == clsid) {
      it->second.factory->AddRef();
      return it->second.factory;
    }
  }
  return nullptr;
}

// ---- loaded in-process servers, by module path, for the life of the process ----

struct LoadedModule {
  void* handle;
  DllGetClassObjectFn getClassObject;
};

std::mutex g_moduleMutex;
std::map<std::string, LoadedModule> g_modules;

// The component folder policy (setComponentFolder): empty while any path loads.
std::mutex g_folderMutex;
std::string g_componentFolder;

std::string componentFolder() {
  std::lock_guard<std::mutex> lock(g_folderMutex);
  return g_componentFolder;
}

// Whether `path` may be loaded: any path without a policy; else a file directly in the
// folder, links resolved (a link in the folder to a library elsewhere is refused, as is
// a ".." that leaves it).
bool isInComponentFolder(const std::string& path) {
  const std::string folder = componentFolder();
  if (folder.empty()) return true;
  char resolvedPath[PATH_MAX], resolvedFolder[PATH_MAX];
  if (!::realpath(path.c_str(), resolvedPath) || !::realpath(folder.c_str(), resolvedFolder)) return false;
  const std::string file = resolvedPath;
  const size_t slash = file.find_last_of('/');
  return slash != std::string::npos && file.substr(0, slash == 0 ? 1 : slash) == resolvedFolder;
}

void setLoadError(const std::string& text) {
  ICreateErrorInfo* create = nullptr;
  if (SUCCEEDED(CreateErrorInfo(&create))) {
    create->SetDescription(text);
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_OF(IErrorInfo), reinterpret_cast<void**>(&info)))) {
      SetErrorInfo(0, info);
      info->Release();
    }
    create->Release();
  }
}

HRESULT loadModule(const std::string& path, DllGetClassObjectFn& fn) {
  std::lock_guard<std::mutex> lock(g_moduleMutex);
  if (auto it = g_modules.find(path); it != g_modules.end()) {
    fn = it->second.getClassObject;
    return S_OK;
  }
  if (!isInComponentFolder(path)) {
    setLoadError("the component " + path + " is not in " + componentFolder() +
                 ", the one folder components are loaded from in this program");
    return E_ACCESSDENIED;
  }
  void* handle = ::dlopen(path.c_str(), RTLD_NOW);
  if (!handle) {
    const char* err = ::dlerror();
    setLoadError(err ? err : ("cannot load " + path));
    return CO_E_DLLNOTFOUND;
  }
  auto entry = reinterpret_cast<DllGetClassObjectFn>(::dlsym(handle, "DllGetClassObject"));
  if (!entry) {
    ::dlclose(handle);
    return CO_E_ERRORINDLL;
  }
  g_modules.emplace(path, LoadedModule{handle, entry});
  fn = entry;
  return S_OK;
}

}  // namespace

namespace {

// The registry writes of a registration: the first that fails decides its result. A
// full disk keeps its own code (HRESULT_FROM_WIN32(ERROR_DISK_FULL)), which says what
// the administrator has to mend; any other failure is SELFREG_E_CLASS, as COM gives it.
class RegistrationWrites {
 public:
  bool operator()(LONG rc) {
    if (rc != ERROR_SUCCESS && first_ == ERROR_SUCCESS) first_ = rc;
    return rc == ERROR_SUCCESS;
  }
  HRESULT result() const {
    if (first_ == ERROR_SUCCESS) return S_OK;
    return first_ == ERROR_DISK_FULL ? HRESULT_FROM_WIN32(ERROR_DISK_FULL) : SELFREG_E_CLASS;
  }

 private:
  LONG first_ = ERROR_SUCCESS;
};

}  // namespace

HRESULT registerInprocServer(const CLSID& clsid, const std::string& description, const std::string& modulePath,
                             const std::string& progId, const std::string& threadingModel) {
  const std::string key = classKeyOf(clsid);
  const std::string clsidText = guidToString(clsid);
  RegistrationWrites w;
  const bool ok =
      w(regSetString(HKEY_CLASSES_ROOT, key, "", description)) &&
      w(regSetString(HKEY_CLASSES_ROOT, key + "\\" + kInprocServerKey, "", modulePath)) &&
      w(regSetString(HKEY_CLASSES_ROOT, key + "\\" + kInprocServerKey, kThreadingModelValue, threadingModel));
  if (ok && !progId.empty()) {
    w(regSetString(HKEY_CLASSES_ROOT, progId, "", description)) &&
        w(regSetString(HKEY_CLASSES_ROOT, progId + "\\" + kClassesKey, "", clsidText)) &&
        w(regSetString(HKEY_CLASSES_ROOT, key + "\\" + kProgIdKey, "", progId));
  }
  return w.result();
}

HRESULT unregisterInprocServer(const CLSID& clsid, const std::string& progId) {
  const std::string key = classKeyOf(clsid);
  std::string name = progId;
  if (name.empty()) {
    // Without a name given, the ProgID the class was registered with, if it still
    // names this class.
    std::string registered, itsClass;
    GUID g{};
    if (readText(HKEY_CLASSES_ROOT, key + "\\" + kProgIdKey, "", registered) == ERROR_SUCCESS && !registered.empty() &&
        readText(HKEY_CLASSES_ROOT, registered + "\\" + kClassesKey, "", itsClass) == ERROR_SUCCESS &&
        guidFromString(itsClass, g) && g == clsid) {
      name = registered;
    }
  }
  bool ok = deleteTree(key);
  if (!name.empty()) ok = deleteTree(name) && ok;
  return ok ? S_OK : SELFREG_E_CLASS;
}

namespace {

HRESULT unregisterInprocClass(const InprocClass& c) {
  HRESULT hr = unregisterInprocServer(*c.clsid, c.progId);
  if (!deleteTree(c.independentId) && SUCCEEDED(hr)) hr = SELFREG_E_CLASS;
  return hr;
}

HRESULT registerInprocClass(const InprocClass& c, const std::string& modulePath, const GUID& typeLib,
                            const std::string& threadingModel) {
  HRESULT hr = registerInprocServer(*c.clsid, c.description, modulePath, c.progId, threadingModel);
  if (FAILED(hr)) return hr;
  const std::string clsidText = guidToString(*c.clsid);
  const std::string key = classKeyOf(*c.clsid);
  const std::string independent = c.independentId;
  RegistrationWrites w;
  w(regSetString(HKEY_CLASSES_ROOT, independent, "", c.description)) &&
      w(regSetString(HKEY_CLASSES_ROOT, independent + "\\" + kClassesKey, "", clsidText)) &&
      w(regSetString(HKEY_CLASSES_ROOT, independent + "\\" + kCurVerKey, "", c.curVer ? c.curVer : c.progId)) &&
      w(regSetString(HKEY_CLASSES_ROOT, key + "\\" + kIndependentProgIdKey, "", independent)) &&
      w(regSetString(HKEY_CLASSES_ROOT, key + "\\" + kTypeLibKey, "", guidToString(typeLib)));
  return w.result();
}

}  // namespace

HRESULT registerInprocClasses(const InprocClass* classes, size_t count, const std::string& modulePath,
                              const GUID& typeLib, const std::string& threadingModel) {
  for (size_t i = 0; i < count; ++i) {
    unregisterInprocClass(classes[i]);
    HRESULT hr = registerInprocClass(classes[i], modulePath, typeLib, threadingModel);
    if (FAILED(hr)) {
      unregisterInprocClasses(classes, count);
      return hr;
    }
  }
  return S_OK;
}

HRESULT unregisterInprocClasses(const InprocClass* classes, size_t count) {
  HRESULT result = S_OK;
  for (size_t i = 0; i < count; ++i) {
    HRESULT hr = unregisterInprocClass(classes[i]);
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  return result;
}

HRESULT registerClassObject(const CLSID& clsid, IClassFactory* factory, DWORD* cookie) {
  if (!factory || !cookie) return E_POINTER;
  std::lock_guard<std::mutex> lock(g_classMutex);
  factory->AddRef();
  *cookie = g_nextCookie++;
  g_classes.emplace(*cookie, ClassEntry{clsid, factory});
  return S_OK;
}

HRESULT revokeClassObject(DWORD cookie) {
  IClassFactory* factory = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_classMutex);
    auto it = g_classes.find(cookie);
    if (it == g_classes.end()) return E_INVALIDARG;
    factory = it->second.factory;
    g_classes.erase(it);
  }
  factory->Release();  // outside the lock: the factory's destructor may call back
  return S_OK;
}

// A module is unloaded only when it says it can be (DllCanUnloadNow answers S_OK, or
// it has no such entry point); the others stay loaded and cached.
void freeUnusedLibraries() {
  std::lock_guard<std::mutex> lock(g_moduleMutex);
  for (auto it = g_modules.begin(); it != g_modules.end();) {
    auto canUnload = reinterpret_cast<DllCanUnloadNowFn>(::dlsym(it->second.handle, "DllCanUnloadNow"));
    if (!canUnload || canUnload() == S_OK) {
      ::dlclose(it->second.handle);
      it = g_modules.erase(it);
    } else {
      ++it;
    }
  }
}

void setComponentFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_folderMutex);
  g_componentFolder = folder;
}

}  // namespace plat

namespace {
thread_local int t_initCount = 0;
}  // namespace

HRESULT CoInitializeEx(void*, DWORD) { return t_initCount++ == 0 ? S_OK : S_FALSE; }

void CoUninitialize() {
  if (t_initCount > 0) --t_initCount;
}

int CoInitCount() { return t_initCount; }

HRESULT CoGetClassObject(REFCLSID clsid, DWORD, void*, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;

  if (IClassFactory* local = plat::findLocalClass(clsid)) {
    HRESULT hr = local->QueryInterface(iid, out);
    local->Release();
    return hr;
  }

  std::string modulePath;
  LONG rc = plat::readText(HKEY_CLASSES_ROOT, plat::classKeyOf(clsid) + "\\" + plat::kInprocServerKey, "", modulePath);
  if (rc == ERROR_FILE_NOT_FOUND || (rc == ERROR_SUCCESS && modulePath.empty())) return REGDB_E_CLASSNOTREG;
  if (rc != ERROR_SUCCESS) return REGDB_E_READREGDB;

  DllGetClassObjectFn getClassObject = nullptr;
  HRESULT hr = plat::loadModule(modulePath, getClassObject);
  if (FAILED(hr)) return hr;
  return getClassObject(clsid, iid, out);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD ctx, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(clsid, ctx, nullptr, IID_OF(IClassFactory), reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  if (!factory) return E_NOINTERFACE;
  hr = factory->CreateInstance(outer, iid, out);
  factory->Release();
  return hr;
}

namespace plat {
ComScope::ComScope() {
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) throwComError(hr, "Could not initialize COM.");
}

ComScope::~ComScope() { CoUninitialize(); }
}  // namespace plat
