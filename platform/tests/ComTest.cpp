// The object model: registration with cvregsvr, creation through the registry and
// dlopen, the process's class table, reference counting, init counts and error info.
#include "platform/Com.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "module/TestModule.h"
#include "platform/Registry.h"
#include "platform/StateRoot.h"
#include "platform/Text.h"
#include "platform/testing/BuildPaths.h"
#include "platform/testing/Commands.h"
#include "platform/testing/TempStateRoot.h"
#include "platform/testing/TestMount.h"

namespace {

const std::string kBinDir = CV_BIN_DIR;

// A path that cannot be resolved, such as one that does not exist, comes back unchanged, so a
// failed comparison prints the path in question and not an empty string. The tests need the
// resolved form because the registry value that cvregsvr writes and the lines of /proc/self/maps
// hold paths with links followed.
std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// The key is relative to HKEY_CLASSES_ROOT. guidToString supplies the braces, giving
// CLSID\{A560F2CB-...} for the module's class.
std::string clsidKey(const CLSID& c) { return "CLSID\\" + plat::guidToString(c); }

// {8EC1165C-393C-4B6C-BB0E-2DF63039CB9B}: a class that no module serves.
constexpr CLSID kOtherClass{0x8EC1165C, 0x393C, 0x4B6C, {0xBB, 0x0E, 0x2D, 0xF6, 0x30, 0x39, 0xCB, 0x9B}};
// A second class id for the full disk case, so that the registration that fails there can be told
// from the one made under kOtherClass before the disk filled up.
constexpr CLSID kFullDiskClass{0x3D0F6A51, 0x7C2E, 0x4E19, {0x9A, 0x4B, 0x61, 0x0C, 0x5E, 0x2D, 0x88, 0x17}};
// {44CB58B5-58C6-4257-8F67-8213523CFCB4}: an interface nobody implements.
constexpr IID kOtherIid{0x44CB58B5, 0x58C6, 0x4257, {0x8F, 0x67, 0x82, 0x13, 0x52, 0x3C, 0xFC, 0xB4}};

// An ICalc that lives in the test program itself; it multiplies, so the tests can
// tell it from the module's class.
class LocalCalc : public plat::ComObject<LocalCalc, ICalc> {
 public:
  // With 6 and 7 this yields 42 where the module's class would yield 13, so the result shows which
  // implementation was reached.
  HRESULT Add(LONG a, LONG b, LONG* sum) override {
    *sum = a * b;
    return S_OK;
  }
  HRESULT Greet(const std::string&, std::string& text) override {
    text = "local";
    return S_OK;
  }
};

// Gives each case an empty state root and a freshly reset registry, and notes how many objects
// were alive at the start. Cases compare later counts with that baseline, so objects that outlive
// an earlier case do not disturb them.
class ComTest : public ::testing::Test {
 protected:
  // The registry is reset before the new state root is made, so nothing of the previous case's
  // registry is carried over. The object count is read last, when the setup is complete.
  void SetUp() override {
    plat::resetRegistryForTests();
    state_.emplace();
    root_ = state_->path();
    ASSERT_FALSE(root_.empty());
    baseline_ = plat::comObjectCount();
  }

  // The order matters: the registry's file lies under the state root, so the registry is reset,
  // which closes that file, before the temporary root is given up.
  void TearDown() override {
    plat::freeUnusedLibraries();
    plat::resetRegistryForTests();
    state_.reset();
  }

  // Runs the real cvregsvr on this case's state root; returns its exit status.
  int regsvr(const std::string& args, std::string* output = nullptr) {
    std::string text;
    // The root is quoted here but args goes in as it is, so that callers can pass options, several
    // words or nothing. Callers therefore quote their own paths, as in "-u '<path>'".
    int status = plat::testing::run(
        plat::testing::shellQuoted(kBinDir + "/cvregsvr") + " --root " + plat::testing::shellQuoted(root_) + " " + args,
        &text);
    if (output) *output = text;
    return status;
  }

  std::string module() const { return kBinDir + "/libcvtestmodule.so"; }

  // A failed ASSERT returns from this helper alone. The calling case runs on, with the failure
  // already recorded.
  void registerModule() {
    std::string out;
    ASSERT_EQ(regsvr("'" + module() + "'", &out), 0) << out;
  }

  // Points the class's InprocServer32 at a module path.
  void setServer(const CLSID& clsid, const std::string& path, DWORD type = REG_SZ) {
    // The empty name addresses the key's default value, where the class lookup finds the module
    // path. No ProgID or threading model is written, so the cases that use this also show that
    // creation works without them.
    ASSERT_EQ(plat::regSetString(HKEY_CLASSES_ROOT, clsidKey(clsid) + "\\InprocServer32", "", path, type),
              ERROR_SUCCESS);
  }

  // Optional so that SetUp can choose when the directory is made and TearDown can end it at a
  // fixed point, after the registry is closed.
  std::optional<plat::testing::TempStateRoot> state_;
  std::string root_;
  // Value of the process-wide object count at the start of the case; tests expect baseline_ + 1
  // with one object alive.
  long baseline_ = 0;
};

TEST_F(ComTest, CvregsvrRegistersTheModule) {
  std::string out;
  ASSERT_EQ(regsvr("'" + module() + "'", &out), 0) << out;
  EXPECT_NE(out.find("DllRegisterServer succeeded"), std::string::npos) << out;

  const std::string key = clsidKey(CLSID_TestCalc);
  std::string text;
  ASSERT_EQ(plat::regGetString(HKEY_CLASSES_ROOT, key, "", text), ERROR_SUCCESS);
  EXPECT_EQ(text, kTestCalcDescription);
  ASSERT_EQ(plat::regGetString(HKEY_CLASSES_ROOT, key + "\\InprocServer32", "", text), ERROR_SUCCESS);
  // The stored path is the resolved one, whatever spelling was given on the command line.
  EXPECT_EQ(text, realPath(module()));
  ASSERT_EQ(plat::regGetString(HKEY_CLASSES_ROOT, key + "\\InprocServer32", "ThreadingModel", text), ERROR_SUCCESS);
  EXPECT_EQ(text, "Both");
  ASSERT_EQ(plat::regGetString(HKEY_CLASSES_ROOT, key + "\\ProgID", "", text), ERROR_SUCCESS);
  EXPECT_EQ(text, kTestCalcProgId);
  ASSERT_EQ(plat::regGetString(HKEY_CLASSES_ROOT, std::string(kTestCalcProgId) + "\\CLSID", "", text), ERROR_SUCCESS);
  // The id is spelled out, not built with guidToString, so this also pins the text form: upper
  // case, with braces and dashes.
  EXPECT_EQ(text, "{A560F2CB-9C8F-40F7-98AE-83D039A2B357}");
}

TEST_F(ComTest, CreatesTheRegisteredClassThroughDlopen) {
  registerModule();
  plat::ComPtr<ICalc> calc;
  ASSERT_EQ(CoCreateInstance(CLSID_TestCalc, calc), S_OK);
  ASSERT_TRUE(calc);
  LONG sum = 0;
  EXPECT_EQ(calc->Add(2, 3, &sum), S_OK);
  EXPECT_EQ(sum, 5);
  std::string greeting;
  EXPECT_EQ(calc->Greet("Ann", greeting), S_OK);
  EXPECT_EQ(greeting, "Hello, Ann!");
  EXPECT_EQ(plat::comObjectCount().load(), baseline_ + 1);  // the factory is gone again
  calc.reset();
  EXPECT_EQ(plat::comObjectCount().load(), baseline_);
}

TEST_F(ComTest, ClassObjectFromTheModule) {
  registerModule();
  plat::ComPtr<IClassFactory> factory;
  ASSERT_EQ(CoGetClassObject(CLSID_TestCalc, CLSCTX_INPROC_SERVER, nullptr, IID_OF(IClassFactory), factory.putVoid()),
            S_OK);
  EXPECT_EQ(factory->LockServer(1), S_OK);
  plat::ComPtr<ICalc> a, b;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_OF(ICalc), a.putVoid()), S_OK);
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_OF(ICalc), b.putVoid()), S_OK);
  EXPECT_NE(a.get(), b.get());
  // A non-null outer object asks for aggregation, which the factory refuses. The smart pointer b
  // held the second object until now and has to come back empty.
  EXPECT_EQ(factory->CreateInstance(a.get(), IID_OF(ICalc), b.putVoid()), CLASS_E_NOAGGREGATION);
  EXPECT_FALSE(b);
}

TEST_F(ComTest, UnregisterRemovesTheClass) {
  registerModule();
  {
    // Creating the class once proves that it was usable, so the failure below can be put down to
    // unregistering. The inner scope releases the object before the module is unregistered.
    plat::ComPtr<ICalc> calc;
    ASSERT_EQ(CoCreateInstance(CLSID_TestCalc, calc), S_OK);
  }
  std::string out;
  ASSERT_EQ(regsvr("-u '" + module() + "'", &out), 0) << out;
  EXPECT_NE(out.find("DllUnregisterServer succeeded"), std::string::npos) << out;

  plat::ComPtr<ICalc> calc;
  // The keys were deleted by another process, cvregsvr, so this process has to notice the change.
  // That it has already loaded the module does not keep the class creatable.
  EXPECT_EQ(CoCreateInstance(CLSID_TestCalc, calc), REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(calc);
  HKEY key = nullptr;
  // The open fails with "not found", which shows that the keys themselves are gone and not just
  // their values.
  EXPECT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, clsidKey(CLSID_TestCalc), 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, kTestCalcProgId, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  // Unregistering again is not an error.
  EXPECT_EQ(regsvr("-u '" + module() + "'"), 0);
}

TEST_F(ComTest, UnknownClassIsNotRegistered) {
  // Starts as a non-null junk value, so the null check below proves that the failing call wrote
  // the pointer.
  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(CoCreateInstance(kOtherClass, nullptr, CLSCTX_ALL, IID_OF(IUnknown), &out), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(CoGetClassObject(kOtherClass, CLSCTX_ALL, nullptr, IID_OF(IClassFactory), &out), REGDB_E_CLASSNOTREG);
  // The missing result pointer is reported ahead of the missing class: the same unregistered id
  // gives E_POINTER here.
  EXPECT_EQ(CoCreateInstance(kOtherClass, nullptr, CLSCTX_ALL, IID_OF(IUnknown), nullptr), E_POINTER);
}

TEST_F(ComTest, MissingModuleFileIsDllNotFound) {
  const std::string missing = root_ + "/no-such-module.so";
  setServer(kOtherClass, missing);
  plat::ComPtr<IUnknown> obj;
  // The class has a registry entry but its file is absent, which is a different answer from
  // REGDB_E_CLASSNOTREG for a class with no entry.
  EXPECT_EQ(CoCreateInstance(kOtherClass, obj), CO_E_DLLNOTFOUND);
  EXPECT_FALSE(obj);

  plat::ComPtr<IErrorInfo> info;
  // The failed load leaves an error info on this thread. Fetching it also empties the slot, so it
  // does not leak into a later check.
  ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
  std::string description;
  info->GetDescription(description);
  EXPECT_NE(description.find("no-such-module.so"), std::string::npos) << description;
}

// Whether this process has the file `path` mapped (a loaded library).
bool mapped(const std::string& path) {
  // A line of the maps file ends with the path of the mapped file, so the path is compared with
  // the end of the line: for a 90-character line and a 20-character path, from position 70. The
  // size test has to come first, since the unsigned subtraction would wrap on a shorter line.
  // Callers pass a resolved absolute path, the form the kernel prints.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) return true;
  return false;
}

// The component folder policy of a program run for another account (Installation.h):
// a module loads only from the folder; a copy elsewhere, a link in the folder to a
// module elsewhere and a ".." out of it are refused before anything is loaded.
TEST_F(ComTest, TheComponentFolderPolicyLoadsOnlyFromItsFolder) {
  const std::string folder = root_ + "/lib";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(module(), folder + "/libcvtestmodule.so");
  // This copy is a working module with the same content as the one in the folder, so a refusal can
  // come from its location and not from a defect in the file.
  std::filesystem::copy_file(module(), root_ + "/planted.so");
  // The link's own path lies inside the folder; its target does not. A check on the unresolved
  // text would let it pass, and likewise the ".." case below.
  std::filesystem::create_symlink(root_ + "/planted.so", folder + "/linked.so");
  struct Case {
    const char* name;
    std::string path;
    HRESULT expected;
  } cases[] = {
      {"a module in the folder", folder + "/libcvtestmodule.so", S_OK},
      {"a module elsewhere", root_ + "/planted.so", E_ACCESSDENIED},
      {"a link in the folder", folder + "/linked.so", E_ACCESSDENIED},
      {"a way out of the folder", folder + "/../planted.so", E_ACCESSDENIED},
  };
  // The setting belongs to the process, not to the case, so it is cleared after the loop;
  // otherwise later cases could not load the module from the build directory.
  plat::setComponentFolder(folder);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same class is pointed at a new path on each pass. The first pass has already loaded a
    // module for it, and the later paths must be refused all the same.
    setServer(CLSID_TestCalc, c.path);
    plat::ComPtr<ICalc> calc;
    EXPECT_EQ(CoCreateInstance(CLSID_TestCalc, calc), c.expected);
    if (c.expected != S_OK) {
      plat::ComPtr<IErrorInfo> info;
      ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
      std::string description;
      info->GetDescription(description);
      // The message has to name the permitted folder, so that whoever reads it learns where a
      // module must lie.
      EXPECT_NE(description.find(folder), std::string::npos) << description;
    }
  }
  plat::setComponentFolder({});
  // Shows that the refusals came before the file was mapped. It has to stand before the creation
  // below, which maps this same file.
  EXPECT_FALSE(mapped(realPath(root_ + "/planted.so")));
  // Without the policy, any registered path loads (the ordinary run).
  setServer(CLSID_TestCalc, root_ + "/planted.so");
  plat::ComPtr<ICalc> calc;
  EXPECT_EQ(CoCreateInstance(CLSID_TestCalc, calc), S_OK);
  // Also the counterpart of the check above: it proves that mapped() does recognise this file once
  // it is loaded.
  EXPECT_TRUE(mapped(realPath(root_ + "/planted.so")));
}

TEST_F(ComTest, ModuleWithoutEntryPointIsErrorInDll) {
  // A genuine shared library that loads but does not export the module entry point, so the failure
  // comes from the lookup after a successful load and not from a missing file.
  setServer(kOtherClass, kBinDir + "/libcvplatform.so");
  plat::ComPtr<IUnknown> obj;
  EXPECT_EQ(CoCreateInstance(kOtherClass, obj), CO_E_ERRORINDLL);
}

TEST_F(ComTest, ExpandableModulePath) {
  ASSERT_EQ(::setenv("CV_COMTEST_BIN", kBinDir.c_str(), 1), 0);
  // The value type makes the difference: REG_EXPAND_SZ has the variable between the percent signs
  // replaced when the class is created, which is why it is set in this process first.
  setServer(CLSID_TestCalc, "%CV_COMTEST_BIN%/libcvtestmodule.so", REG_EXPAND_SZ);
  plat::ComPtr<ICalc> calc;
  EXPECT_EQ(CoCreateInstance(CLSID_TestCalc, calc), S_OK);
  ::unsetenv("CV_COMTEST_BIN");
}

TEST_F(ComTest, ModuleServesOnlyItsClass) {
  setServer(kOtherClass, module());
  plat::ComPtr<IUnknown> obj;
  // The module loads and has its entry point, but its own answer for a foreign class id is a
  // refusal. CoCreateInstance hands that code on unchanged.
  EXPECT_EQ(CoCreateInstance(kOtherClass, obj), CLASS_E_CLASSNOTAVAILABLE);
}

TEST_F(ComTest, UnsupportedInterface) {
  registerModule();
  plat::ComPtr<ICalc> calc;
  ASSERT_EQ(CoCreateInstance(CLSID_TestCalc, calc), S_OK);

  void* out = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(calc->QueryInterface(kOtherIid, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(calc->QueryInterface(IID_OF(IClassFactory), &out), E_NOINTERFACE);
  // The null result pointer is checked before the interface id, so this is E_POINTER although the
  // interface is unsupported too.
  EXPECT_EQ(calc->QueryInterface(kOtherIid, nullptr), E_POINTER);

  plat::ComPtr<IUnknown> unknown;
  ASSERT_EQ(calc.queryInterface(unknown), S_OK);
  plat::ComPtr<ICalc> again;
  ASSERT_EQ(unknown.queryInterface(again), S_OK);
  // Going from ICalc to IUnknown and back has to end at the same pointer: all three smart pointers
  // hold one object.
  EXPECT_EQ(again.get(), calc.get());

  EXPECT_EQ(CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_INPROC_SERVER, kOtherIid, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  // The failed creation above must not leave an object behind. The one still counted is calc,
  // which unknown and again share.
  EXPECT_EQ(plat::comObjectCount().load(), baseline_ + 1);
}

TEST_F(ComTest, ReferenceCounting) {
  registerModule();
  // Raw pointers are used so that each AddRef and Release is explicit and its return value can be
  // followed: creation hands over a count of 1.
  ICalc* calc = nullptr;
  ASSERT_EQ(
      CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_INPROC_SERVER, IID_OF(ICalc), reinterpret_cast<void**>(&calc)),
      S_OK);
  EXPECT_EQ(plat::comObjectCount().load(), baseline_ + 1);
  EXPECT_EQ(calc->AddRef(), 2u);
  IUnknown* unknown = nullptr;
  ASSERT_EQ(calc->QueryInterface(IID_OF(IUnknown), reinterpret_cast<void**>(&unknown)), S_OK);
  // The query raised the count from 2 to 3, and releasing through the other interface brings it
  // back to 2, so both interfaces share one counter.
  EXPECT_EQ(unknown->Release(), 2u);
  EXPECT_EQ(calc->Release(), 1u);
  {
    plat::ComPtr<ICalc> held(calc);  // a reference of its own
    plat::ComPtr<ICalc> copy = held;
    // The count stood at 1; held makes it 2, copy 3 and this call 4. The Release below undoes this
    // call, and the end of the scope drops the two smart pointers, leaving 1 again.
    EXPECT_EQ(calc->AddRef(), 4u);
    calc->Release();
  }
  EXPECT_EQ(plat::comObjectCount().load(), baseline_ + 1);
  EXPECT_EQ(calc->Release(), 0u);
  EXPECT_EQ(plat::comObjectCount().load(), baseline_);
}

TEST_F(ComTest, FreeUnusedLibrariesKeepsModulesInUse) {
  registerModule();
  plat::ComPtr<ICalc> calc;
  ASSERT_EQ(CoCreateInstance(CLSID_TestCalc, calc), S_OK);
  plat::freeUnusedLibraries();  // an object is alive: the module stays
  LONG sum = 0;
  // The call runs code inside the module, so it would crash if the library had been unloaded under
  // the living object.
  EXPECT_EQ(calc->Add(20, 22, &sum), S_OK);
  EXPECT_EQ(sum, 42);
  calc.reset();
  plat::freeUnusedLibraries();  // now it goes, and the next creation loads it again
  ASSERT_EQ(CoCreateInstance(CLSID_TestCalc, calc), S_OK);
  EXPECT_EQ(calc->Add(1, 1, &sum), S_OK);
  EXPECT_EQ(sum, 2);
}

TEST_F(ComTest, ProcessTableComesFirst) {
  // The registry names a file that does not exist, so a successful creation can come from the
  // process's class table and nowhere else. Once the entry is revoked the same path yields
  // CO_E_DLLNOTFOUND.
  setServer(kOtherClass, root_ + "/no-such-module.so");
  auto* factory = new plat::ClassFactory<LocalCalc>();
  DWORD cookie = 0;
  ASSERT_EQ(plat::registerClassObject(kOtherClass, factory, &cookie), S_OK);
  factory->Release();  // the table holds its own reference
  EXPECT_NE(cookie, 0u);

  plat::ComPtr<ICalc> calc;
  ASSERT_EQ(CoCreateInstance(kOtherClass, calc), S_OK);
  LONG product = 0;
  calc->Add(6, 7, &product);
  EXPECT_EQ(product, 42);
  calc.reset();

  EXPECT_EQ(plat::revokeClassObject(cookie), S_OK);
  // A cookie is good for one revocation; the second finds no entry.
  EXPECT_EQ(plat::revokeClassObject(cookie), E_INVALIDARG);
  EXPECT_EQ(CoCreateInstance(kOtherClass, calc), CO_E_DLLNOTFOUND);
  SetErrorInfo(0, nullptr);  // drops the error info that the failed load left
  // By now the object, the factory and the error info must all be gone. The factory's last
  // reference was the table's, dropped by the revocation.
  EXPECT_EQ(plat::comObjectCount().load(), baseline_);
}

TEST_F(ComTest, RegisterInprocServerInProcess) {
  const std::string path = realPath(module());
  // Registration writes registry entries without asking the module whether it serves the class:
  // this module does not serve kOtherClass, and the call still succeeds. "Apartment" differs from
  // the "Both" that the module registers for its own class.
  ASSERT_EQ(plat::registerInprocServer(kOtherClass, "Other", path, "Corvane.Other", "Apartment"), S_OK);
  std::string text;
  ASSERT_EQ(plat::regGetString(HKEY_CLASSES_ROOT, clsidKey(kOtherClass) + "\\InprocServer32", "ThreadingModel", text),
            ERROR_SUCCESS);
  EXPECT_EQ(text, "Apartment");
  ASSERT_EQ(plat::regGetString(HKEY_CLASSES_ROOT, "Corvane.Other\\CLSID", "", text), ERROR_SUCCESS);
  EXPECT_EQ(text, plat::guidToString(kOtherClass));

  // Without the ProgID named, the one the class was registered with goes too.
  ASSERT_EQ(plat::unregisterInprocServer(kOtherClass), S_OK);
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, clsidKey(kOtherClass), 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, "Corvane.Other", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

TEST_F(ComTest, CvregsvrReportsFailures) {
  std::string out;
  // Exit status 1 stands for a module that could not be registered, 2 for a wrong command line.
  EXPECT_EQ(regsvr("'" + root_ + "/missing.so'", &out), 1);
  EXPECT_NE(out.find("module not found"), std::string::npos) << out;

  EXPECT_EQ(regsvr("'" + kBinDir + "/libcvplatform.so'", &out), 1);
  EXPECT_NE(out.find("no entry point DllRegisterServer"), std::string::npos) << out;

  // With empty args the command holds just the root option and no module, which is a usage error.
  EXPECT_EQ(regsvr("", &out), 2);
  EXPECT_NE(out.find("usage"), std::string::npos) << out;

  // A state root that cannot exist: the module's registration fails.
  std::string cmd = plat::testing::shellQuoted(kBinDir + "/cvregsvr") + " --root /dev/null/root " +
                    plat::testing::shellQuoted(module());
  EXPECT_EQ(plat::testing::run(cmd, &out), 1);
  // 0x80040201 is SELFREG_E_CLASS, the same code that UnusableRegistry expects from a direct call.
  // The module was found and its entry point ran; the registry write is what failed.
  EXPECT_NE(out.find("DllRegisterServer failed with 0x80040201"), std::string::npos) << out;
}

TEST_F(ComTest, UnusableRegistry) {
  plat::resetRegistryForTests();
  // /dev/null is not a directory, so nothing can be created beneath it, whatever rights the test
  // runs with. The reset comes first so that the registry is opened anew, under this root.
  plat::setStateRoot("/dev/null/root");
  EXPECT_EQ(plat::registerInprocServer(kOtherClass, "Other", module()), SELFREG_E_CLASS);
  EXPECT_EQ(plat::unregisterInprocServer(kOtherClass), SELFREG_E_CLASS);
  plat::ComPtr<IUnknown> obj;
  // A registry that cannot be read is told apart from one that has no entry for the class, which
  // would give REGDB_E_CLASSNOTREG.
  EXPECT_EQ(CoCreateInstance(kOtherClass, obj), REGDB_E_READREGDB);
}

// On a full disk a registration's registry writes fail: the result is the code of a
// full disk, which cvregsvr prints with the system's text (not SELFREG_E_CLASS, which
// does not say what to mend), and the class registered before stays as it was. The
// state root lies on a 1 MiB tmpfs filled to the last block (room for the registry's
// write-ahead log once the filler goes).
TEST_F(ComTest, RegistrationOnAFullDiskSaysTheDiskIsFull) {
  // Mounted over the case's state root, so the registry file opened from here on lies on the small
  // disk.
  plat::testing::TestMount disk = plat::testing::TestMount::tmpfs(root_, "1m");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  // Declared after the mount, so it goes first: the registry's file is closed before the
  // mount is detached.
  struct CloseRegistry {
    ~CloseRegistry() { plat::resetRegistryForTests(); }
  } closeRegistry;
  const std::string path = realPath(module());
  ASSERT_EQ(plat::registerInprocServer(kOtherClass, "Other", path, "Corvane.Other", "Apartment"), S_OK);
  const std::string filler = root_ + "/filler";
  {
    std::FILE* f = std::fopen(filler.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string block(4096, 'x');
    // Each block is flushed at once, so a full disk shows up right away and not later from the
    // stdio buffer. The loop must end: 1 MiB holds at most 256 blocks of 4096 bytes, and the
    // registry already takes some of them.
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  // The 2000-character description makes sure that the registration has a sizeable amount of new
  // data to write.
  EXPECT_EQ(plat::registerInprocServer(kFullDiskClass, std::string(2000, 'd'), path, "Corvane.FullDisk", "Apartment"),
            HRESULT_FROM_WIN32(ERROR_DISK_FULL));
  std::string out;
  EXPECT_EQ(regsvr(plat::testing::shellQuoted(module()), &out), 1);
  // This is the same code that the direct call returned: ERROR_DISK_FULL is 112, or 0x70, and
  // HRESULT_FROM_WIN32 places it under 0x8007. Here it travels through the module's registration
  // and out of the other process.
  EXPECT_NE(out.find("failed with 0x80070070"), std::string::npos) << out;

  std::string text;
  EXPECT_EQ(plat::regGetString(HKEY_CLASSES_ROOT, clsidKey(kOtherClass) + "\\InprocServer32", "", text), ERROR_SUCCESS);
  EXPECT_EQ(text, path);
  EXPECT_EQ(plat::regGetString(HKEY_CLASSES_ROOT, "Corvane.Other\\CLSID", "", text), ERROR_SUCCESS);
  EXPECT_EQ(text, plat::guidToString(kOtherClass));
  // With room again the same registration succeeds.
  std::filesystem::remove(filler);
  // The arguments are those of the failed call, so the failure left nothing behind that blocks a
  // retry.
  EXPECT_EQ(plat::registerInprocServer(kFullDiskClass, std::string(2000, 'd'), path, "Corvane.FullDisk", "Apartment"),
            S_OK);
}

TEST(ComModule, ModulePathOf) {
  // The address of a function in the platform library leads to the file that contains it.
  std::string path = plat::modulePathOf(reinterpret_cast<const void*>(&plat::comObjectCount));
  // The expected ending "/libcvplatform.so" has 17 characters. Without this check a shorter path
  // would make the subtraction below wrap and substr throw.
  ASSERT_GE(path.size(), 17u);
  EXPECT_EQ(path.substr(path.size() - 17), "/libcvplatform.so");
  EXPECT_EQ(path.front(), '/');
  EXPECT_EQ(plat::modulePathOf(nullptr), "");
}

TEST(ComInit, CountsPerThread) {
  ASSERT_EQ(CoInitCount(), 0);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  // S_FALSE is still a success and still counts, so it needs its own CoUninitialize.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
  EXPECT_EQ(CoInitCount(), 2);
  // A new thread starts at zero and may pick the other threading model, although the main thread
  // is already initialised. Its calls leave the main thread's count at 2.
  std::thread([] {
    EXPECT_EQ(CoInitCount(), 0);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(CoInitCount(), 1);
    CoUninitialize();
  }).join();
  CoUninitialize();
  EXPECT_EQ(CoInitCount(), 1);
  CoUninitialize();
  // The count runs 2, 1, 0 and stays at 0; it does not go negative, which would upset the next
  // initialisation.
  CoUninitialize();  // one too many is ignored
  EXPECT_EQ(CoInitCount(), 0);
}

// Fills the object through ICreateErrorInfo and returns it through IErrorInfo. The first reference
// goes with the local pointer, so the caller holds the one that remains. The checks are EXPECT
// because ASSERT cannot be used in a function that returns a value.
plat::ComPtr<IErrorInfo> makeInfo(const std::string& text) {
  plat::ComPtr<ICreateErrorInfo> create;
  EXPECT_EQ(CreateErrorInfo(create.put()), S_OK);
  create->SetDescription(text);
  create->SetSource("ComTest");
  plat::ComPtr<IErrorInfo> info;
  EXPECT_EQ(create.queryInterface(info), S_OK);
  return info;
}

TEST(ComErrorInfo, SetGetClearPerThread) {
  const long before = plat::comObjectCount();
  IErrorInfo* none = reinterpret_cast<IErrorInfo*>(0x1);
  // An empty slot gives S_FALSE and a null pointer. The case relies on nothing having left an
  // error info on this thread before.
  EXPECT_EQ(GetErrorInfo(0, &none), S_FALSE);
  EXPECT_EQ(none, nullptr);

  // The temporary smart pointer is gone at the end of this statement, so the slot must hold a
  // reference of its own for the text to be readable later.
  EXPECT_EQ(SetErrorInfo(0, makeInfo("main thread").get()), S_OK);
  std::thread([] {
    IErrorInfo* other = nullptr;
    EXPECT_EQ(GetErrorInfo(0, &other), S_FALSE);  // the main thread's info is not ours
    EXPECT_EQ(other, nullptr);
    SetErrorInfo(0, makeInfo("worker thread").get());  // released when the thread ends
  }).join();

  plat::ComPtr<IErrorInfo> info;
  ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
  std::string text;
  info->GetDescription(text);
  EXPECT_EQ(text, "main thread");
  info->GetSource(text);
  EXPECT_EQ(text, "ComTest");
  GUID g{};
  info->GetGUID(g);
  EXPECT_EQ(g, GUID_NULL);
  EXPECT_EQ(GetErrorInfo(0, info.put()), S_FALSE);  // taking it cleared the slot

  EXPECT_EQ(SetErrorInfo(0, makeInfo("cleared").get()), S_OK);
  EXPECT_EQ(SetErrorInfo(0, nullptr), S_OK);
  EXPECT_EQ(GetErrorInfo(0, info.put()), S_FALSE);
  info.reset();
  // Covers the infos of both threads: the worker has been joined, so its slot must have let go of
  // its object by now.
  EXPECT_EQ(plat::comObjectCount().load(), before);
  EXPECT_EQ(GetErrorInfo(0, nullptr), E_POINTER);
}

TEST(ComErrorInfo, ObjectAnswersBothInterfaces) {
  plat::ComPtr<IErrorInfo> info = makeInfo("x");
  plat::ComPtr<ICreateErrorInfo> create;
  ASSERT_EQ(info.queryInterface(create), S_OK);
  create->SetDescription("changed");
  std::string text;
  info->GetDescription(text);
  // The text written through one interface is read through the other, so both belong to one object
  // and the query did not make a copy.
  EXPECT_EQ(text, "changed");
}

}  // namespace
