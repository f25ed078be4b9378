// A small COM object model: reference-counted objects with QueryInterface by GUID,
// a smart pointer, class factories, and CoCreateInstance that finds an in-process
// server through the registry ("CLSID\{...}\InprocServer32" under the classes root)
// and loads it with dlopen. No marshalling; apartments are a per-thread init count.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>
#include <string>
#include <tuple>
#include <utility>

#include "platform/Types.h"

// Well-known result codes of the object model.
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
// Result codes of the cryptographic provider, which the protocol's peers see in
// answers and the users file's readers in their errors.
constexpr HRESULT NTE_BAD_KEY = static_cast<HRESULT>(0x80090003u);
constexpr HRESULT NTE_BAD_LEN = static_cast<HRESULT>(0x80090004u);
constexpr HRESULT NTE_BAD_DATA = static_cast<HRESULT>(0x80090005u);
constexpr HRESULT NTE_BAD_VER = static_cast<HRESULT>(0x80090007u);
constexpr HRESULT NTE_BAD_ALGID = static_cast<HRESULT>(0x80090008u);
constexpr HRESULT NTE_BAD_TYPE = static_cast<HRESULT>(0x8009000Au);
constexpr HRESULT NTE_PROVIDER_DLL_FAIL = static_cast<HRESULT>(0x8009001Du);
constexpr HRESULT NTE_FAIL = static_cast<HRESULT>(0x80090020u);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT REGDB_E_READREGDB = static_cast<HRESULT>(0x80040150u);
constexpr HRESULT REGDB_E_WRITEREGDB = static_cast<HRESULT>(0x80040151u);
constexpr HRESULT SELFREG_E_CLASS = static_cast<HRESULT>(0x80040201u);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);
constexpr HRESULT CO_E_DLLNOTFOUND = static_cast<HRESULT>(0x800401F8u);
constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9u);
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);
constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);

// Context and apartment flags are accepted for the callers' sake and otherwise ignored.
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_ALL = 0x17;
constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

// Declares the interface identifier of an interface type: IID_OF(IFoo) gives it.
template <class T>
struct InterfaceId;
#define PLAT_DECLARE_IID(Iface, d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7)    \
  template <>                                                                  \
  struct InterfaceId<Iface> {                                                  \
    static constexpr GUID value{d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}}; \
  }
#define IID_OF(Iface) (InterfaceId<Iface>::value)

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};
PLAT_DECLARE_IID(IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;
};
PLAT_DECLARE_IID(IClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

// Error information carried beside a failure code (the thread's "error info").
struct IErrorInfo : IUnknown {
  virtual HRESULT GetDescription(std::string& out) = 0;
  virtual HRESULT GetSource(std::string& out) = 0;
  virtual HRESULT GetGUID(GUID& out) = 0;
};
PLAT_DECLARE_IID(IErrorInfo, 0x1CF2B120, 0x547D, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19);

struct ICreateErrorInfo : IUnknown {
  virtual HRESULT SetDescription(const std::string& text) = 0;
  virtual HRESULT SetSource(const std::string& text) = 0;
  virtual HRESULT SetGUID(const GUID& g) = 0;
};
PLAT_DECLARE_IID(ICreateErrorInfo, 0x22F03340, 0x547D, 0x101B, 0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19);

namespace plat {

// Live object count of the process's COM objects; in-process servers use it
// for DllCanUnloadNow.
std::atomic<long>& comObjectCount();

// Reference-counted base. Derive with the implemented interfaces and list them:
//   class Foo : public plat::ComObject<Foo, IFoo, IBar> { ... };
// QueryInterface answers IUnknown and every listed interface.
template <class Derived, class... Ifaces>
class ComObject : public Ifaces... {
 public:
  ComObject() { ++comObjectCount(); }
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IID_OF(IUnknown)) {
      *out = static_cast<IUnknown*>(static_cast<FirstIface*>(this));
    } else {
      (void)(... || tryIface<Ifaces>(iid, out));
    }
    if (!*out) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG n = --refs_;
    if (n == 0) delete static_cast<Derived*>(this);
    return n;
  }

 protected:
  virtual ~ComObject() { --comObjectCount(); }

 private:
  using FirstIface = std::tuple_element_t<0, std::tuple<Ifaces...>>;
  template <class I>
  bool tryIface(REFIID iid, void** out) {
    if (iid == IID_OF(I)) {
      *out = static_cast<I*>(this);
      return true;
    }
    return false;
  }
  std::atomic<ULONG> refs_{1};
};

// Owning interface pointer.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes a reference of its own.
  ComPtr(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ~ComPtr() { reset(); }
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }

  // Adopts a reference without adding one (a fresh object or an out argument).
  static ComPtr attach(T* p) {
    ComPtr r;
    r.p_ = p;
    return r;
  }
  T* detach() { return std::exchange(p_, nullptr); }
  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Address for an out argument; releases what was held.
  T** put() {
    reset();
    return &p_;
  }
  void** putVoid() {
    reset();
    return reinterpret_cast<void**>(&p_);
  }

  template <class U>
  HRESULT queryInterface(ComPtr<U>& out) const {
    if (!p_) return E_POINTER;
    return p_->QueryInterface(IID_OF(U), out.putVoid());
  }

 private:
  T* p_ = nullptr;
};

// Class factory that creates `T` with its default constructor.
template <class T>
class ClassFactory : public ComObject<ClassFactory<T>, IClassFactory> {
 public:
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    T* obj = nullptr;
    try {
      obj = new T();
    } catch (...) {
      return E_OUTOFMEMORY;
    }
    HRESULT hr = obj->QueryInterface(iid, out);
    obj->Release();
    return hr;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};

// Hands out a new ClassFactory<T> for DllGetClassObject.
template <class T>
HRESULT getClassFactory(REFIID iid, void** out) {
  auto* factory = new (std::nothrow) ClassFactory<T>();
  if (!factory) return E_OUTOFMEMORY;
  HRESULT hr = factory->QueryInterface(iid, out);
  factory->Release();
  return hr;
}

// Where the module holding `addressInModule` lies on disk (dladdr).
std::string modulePathOf(const void* addressInModule);

// The names COM gives a class's entries under the classes root, spelled here once for
// every registration: the modules' self-registration below, the service program's own
// classes and AppID, the filter library's. Key names end in "Key", value names in
// "Value"; a key's default value ("") is its text.
inline constexpr char kClassesKey[] = "CLSID";  // CLSID\{class}: the class's description
inline constexpr char kAppIdsKey[] = "AppID";   // AppID\{app} and AppID\<program file>
inline constexpr char kAppIdValue[] = "AppID";  // of a class key and AppID\<program file>
inline constexpr char kProgIdKey[] = "ProgID";  // below a class key: its versioned ProgID
inline constexpr char kIndependentProgIdKey[] = "VersionIndependentProgID";
inline constexpr char kTypeLibKey[] = "TypeLib";
inline constexpr char kInprocServerKey[] = "InprocServer32";  // the module's path
inline constexpr char kThreadingModelValue[] = "ThreadingModel";
inline constexpr char kLocalServerKey[] = "LocalServer32";  // the program's path
inline constexpr char kProgrammableKey[] = "Programmable";
inline constexpr char kCurVerKey[] = "CurVer";                // below a version-independent ProgID
inline constexpr char kLocalServiceValue[] = "LocalService";  // of AppID\{app}: the service's name
inline constexpr char kServiceParametersValue[] = "ServiceParameters";

// The class's key below the classes root: "CLSID\{clsid}".
std::string classKeyOf(const CLSID& clsid);

// Writes "CLSID\{clsid}" with its description, "InprocServer32" (default value =
// module path, ThreadingModel) and, when given, the ProgID keys under the classes root.
HRESULT registerInprocServer(const CLSID& clsid, const std::string& description, const std::string& modulePath,
                             const std::string& progId = {}, const std::string& threadingModel = "Both");
// Removes what registerInprocServer wrote.
HRESULT unregisterInprocServer(const CLSID& clsid, const std::string& progId = {});

// One class of an in-process server as its self-registration writes it: the CLSID key
// with InprocServer32, the versioned ProgID, the version-independent ProgID with its
// CurVer (curVer, or the class's own versioned ProgID when null) and the type library.
struct InprocClass {
  const CLSID* clsid;
  const char* description;
  const char* progId;         // "Module.Class.1"
  const char* independentId;  // "Module.Class"
  const char* curVer;         // null: progId
};
// Registers every class of the table (what an earlier registration left of each goes
// first); on a failure nothing of the table stays registered.
HRESULT registerInprocClasses(const InprocClass* classes, size_t count, const std::string& modulePath,
                              const GUID& typeLib, const std::string& threadingModel);
// Removes every class of the table; the first failure is the result, the others still go.
HRESULT unregisterInprocClasses(const InprocClass* classes, size_t count);

// Registers a class object in this process's own table (a local server's classes,
// or tests). Classes in the table are found before the registry is asked.
HRESULT registerClassObject(const CLSID& clsid, IClassFactory* factory, DWORD* cookie);
HRESULT revokeClassObject(DWORD cookie);

// Drops the process's cache of loaded in-process servers (tests that switch registries).
void freeUnusedLibraries();

// The component folder policy: once a folder is set, CoGetClassObject loads an
// in-process server only when the registry names a file directly in that folder (links
// resolved), and answers E_ACCESSDENIED (with error information naming both) for any
// other; an empty folder (the default) lets every registered path load. A program run
// for another account sets the installed library folder (Installation.h).
void setComponentFolder(const std::string& folder);

}  // namespace plat

HRESULT CoInitializeEx(void* reserved, DWORD coinit);
void CoUninitialize();
// The thread's init count (0 when the thread never called CoInitializeEx).
int CoInitCount();

namespace plat {
// COM for the calling thread (apartment-threaded) for the life of the scope. Throws the
// plat::ComError of a failed initialisation ("Could not initialize COM.").
class ComScope {
 public:
  ComScope();
  ~ComScope();
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
};
}  // namespace plat
HRESULT CoGetClassObject(REFCLSID clsid, DWORD ctx, void* reserved, REFIID iid, void** out);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD ctx, REFIID iid, void** out);

template <class T>
HRESULT CoCreateInstance(REFCLSID clsid, plat::ComPtr<T>& out, DWORD ctx = CLSCTX_INPROC_SERVER) {
  return CoCreateInstance(clsid, nullptr, ctx, IID_OF(T), out.putVoid());
}

// The thread's error information.
HRESULT CreateErrorInfo(ICreateErrorInfo** out);
HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info);
// Takes the thread's error information (S_FALSE and null when none), clearing it.
HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** out);

// Entry points every in-process server exports (extern "C").
using DllGetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
using DllRegisterServerFn = HRESULT (*)();
using DllCanUnloadNowFn = HRESULT (*)();
