// Registration and removal of the service program: the AppID entries, the systemd unit
// (in place of the service manager's database), the service key, the event log and the
// entries of the two classes.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "CServiceModule.h"
#include "EventData.h"
#include "IArchiveService.h"
#include "SystemdUnit.h"
#include "platform/Com.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/ServiceControl.h"
#include "platform/StateRoot.h"
#include "platform/Text.h"

namespace {

constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services\\";
constexpr const char* kEventLogKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\";

std::string appIdText() { return plat::guidToString(APPID_CorvaneService); }
std::string appIdKey() { return std::string(plat::kAppIdsKey) + "\\" + appIdText(); }
const std::string kAppIdExeKey = std::string(plat::kAppIdsKey) + "\\CorvaneService.EXE";

std::string serviceKey() { return std::string(kServicesKey) + CServiceModule::kServiceName; }
std::string logKey() { return std::string(kEventLogKey) + CServiceModule::kEventLogName; }
std::string sourceKey() { return logKey() + "\\" + CServiceModule::kServiceName; }

std::string absoluteStateRoot() {
  std::error_code ec;
  auto p = std::filesystem::absolute(plat::stateRoot(), ec);
  return ec ? plat::stateRoot() : p.lexically_normal().string();
}

LONG setMultiString(HKEY root, const std::string& key, const std::string& name, const std::vector<std::string>& items) {
  return plat::regSetValue(root, key, name, REG_MULTI_SZ, plat::toMultiString(items));
}

LONG createKey(HKEY root, const std::string& path) {
  HKEY k = nullptr;
  LONG rc = RegCreateKeyEx(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &k, nullptr);
  if (k) RegCloseKey(k);
  return rc;
}

LONG deleteTree(HKEY root, const std::string& path) {
  LONG rc = RegDeleteTree(root, path);
  return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

// The event source "CorvaneService" of the log "VelloranCorvaneLog". Returns a Win32 code.
LONG writeEventSource(const std::string& program) {
  const std::string source = sourceKey();
  LONG rc = plat::regSetString(HKEY_LOCAL_MACHINE, source, "EventMessageFile", program);
  if (rc == ERROR_SUCCESS) rc = plat::regSetString(HKEY_LOCAL_MACHINE, source, "CategoryMessageFile", program);
  if (rc == ERROR_SUCCESS) rc = plat::regSetDword(HKEY_LOCAL_MACHINE, source, "CategoryCount", kCategoryCount);
  if (rc == ERROR_SUCCESS) rc = plat::regSetDword(HKEY_LOCAL_MACHINE, source, "TypesSupported", 7);
  if (rc == ERROR_SUCCESS)
    rc = plat::regSetString(HKEY_LOCAL_MACHINE, logKey(), "File", "%SystemRoot%\\system32\\config\\CorvaneLog.Evt",
                            REG_EXPAND_SZ);
  if (rc == ERROR_SUCCESS) rc = setMultiString(HKEY_LOCAL_MACHINE, logKey(), "Sources", {CServiceModule::kServiceName});
  return rc;
}

// The entries of one class of the program.
struct ClassEntry {
  CLSID clsid;
  const char* progId;
  const char* independentProgId;
  const char* name;
  bool programmable;
};
const ClassEntry kClasses[] = {
    {CLSID_ArchiveService, "CorvaneService.ArchiveService.1", "CorvaneService.ArchiveService", "ArchiveService Class",
     false},
    {CLSID_CVCallback, "CorvaneService.CVCallback.1", "CorvaneService.CVCallback", "CVCallback Class", true},
};

LONG registerClass(const ClassEntry& c, const std::string& program) {
  const std::string clsid = plat::guidToString(c.clsid);
  const std::string classKey = plat::classKeyOf(c.clsid);
  auto below = [](const std::string& key, const char* name) { return key + "\\" + name; };
  LONG rc = plat::regSetString(HKEY_CLASSES_ROOT, c.progId, "", c.name);
  if (rc == ERROR_SUCCESS) rc = plat::regSetString(HKEY_CLASSES_ROOT, below(c.progId, plat::kClassesKey), "", clsid);
  if (rc == ERROR_SUCCESS) rc = plat::regSetString(HKEY_CLASSES_ROOT, c.independentProgId, "", c.name);
  if (rc == ERROR_SUCCESS)
    rc = plat::regSetString(HKEY_CLASSES_ROOT, below(c.independentProgId, plat::kClassesKey), "", clsid);
  if (rc == ERROR_SUCCESS)
    rc = plat::regSetString(HKEY_CLASSES_ROOT, below(c.independentProgId, plat::kCurVerKey), "", c.progId);
  if (rc == ERROR_SUCCESS) rc = deleteTree(HKEY_CLASSES_ROOT, classKey);  // written anew
  if (rc == ERROR_SUCCESS) rc = plat::regSetString(HKEY_CLASSES_ROOT, classKey, "", c.name);
  if (rc == ERROR_SUCCESS) rc = plat::regSetString(HKEY_CLASSES_ROOT, below(classKey, plat::kProgIdKey), "", c.progId);
  if (rc == ERROR_SUCCESS)
    rc = plat::regSetString(HKEY_CLASSES_ROOT, below(classKey, plat::kIndependentProgIdKey), "", c.independentProgId);
  if (rc == ERROR_SUCCESS)
    rc = plat::regSetString(HKEY_CLASSES_ROOT, below(classKey, plat::kLocalServerKey), "", program);
  if (rc == ERROR_SUCCESS)
    rc = plat::regSetString(HKEY_CLASSES_ROOT, below(classKey, plat::kTypeLibKey), "",
                            plat::guidToString(LIBID_CORVANESERVICELib));
  if (rc == ERROR_SUCCESS) rc = plat::regSetString(HKEY_CLASSES_ROOT, classKey, plat::kAppIdValue, appIdText());
  if (rc == ERROR_SUCCESS && c.programmable) rc = createKey(HKEY_CLASSES_ROOT, below(classKey, plat::kProgrammableKey));
  return rc;
}

void unregisterClass(const ClassEntry& c) {
  deleteTree(HKEY_CLASSES_ROOT, c.progId);
  deleteTree(HKEY_CLASSES_ROOT, c.independentProgId);
  deleteTree(HKEY_CLASSES_ROOT, plat::classKeyOf(c.clsid));
}

// The control of the registered service: systemd's when systemd runs the machine and
// reads the unit directory, else the pid file's (a unit in a folder of its own, as
// scripts/run.sh writes it, is not systemd's business).
std::unique_ptr<plat::ServiceControl> serviceControl(const std::string& unitDirectory) {
  plat::ServiceBackEnd backEnd = plat::serviceBackEnd();
  if (backEnd == plat::ServiceBackEnd::Systemd && !SystemdUnit::IsSystemDirectory(unitDirectory))
    backEnd = plat::ServiceBackEnd::PidFile;
  return plat::openServiceControl(CServiceModule::Identity(), backEnd);
}

}  // namespace

std::string CServiceModule::gzGetProductName(const std::string& defaultName) {
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    HKEY key = nullptr;
    if (RegOpenKeyEx(root, kProductKey, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
    BYTE data[1024];
    DWORD size = sizeof data;
    DWORD type = REG_NONE;
    LONG rc = RegQueryValueEx(key, "", nullptr, &type, data, &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || type != REG_SZ) continue;
    std::string text = plat::fromUtf16leToNul(data, size);
    if (!text.empty()) return text;
  }
  return defaultName;
}

void CServiceModule::ShowError(const std::string& text, HRESULT code) {
  if (code == 0) code = plat::hresultFromErrno(errno);
  std::string cause;
  if (code != 0 && plat::systemMessage(code, cause) && !cause.empty())
    std::fprintf(stderr, "%s: %s\n\nCause:\n%s\n", kServiceName, text.c_str(), cause.c_str());
  else
    std::fprintf(stderr, "%s: %s\n", kServiceName, text.c_str());
}

bool CServiceModule::IsInstalled() { return SystemdUnit::Exists(SystemdUnit::Directory()); }

bool CServiceModule::Install() {
  if (IsInstalled()) return true;
  const std::string program = plat::executablePath();
  const std::string directory = SystemdUnit::Directory();
  const std::string product = gzGetProductName("QUILLMONT Tarq");

  std::string unit;
  if (!SystemdUnit::Text(program, absoluteStateRoot(), product + " Corvane", unit)) {
    ShowError("Could not create service.", HRESULT_FROM_WIN32(ERROR_INVALID_NAME));
    return false;
  }
  if (int err = SystemdUnit::Write(directory, unit); err != 0) {
    SystemdUnit::Remove(directory);
    ShowError("Could not create service.", plat::hresultFromErrno(err));
    return false;
  }
  serviceControl(directory)->reloadUnits();  // its result does not matter

  LONG rc = plat::regSetString(HKEY_LOCAL_MACHINE, serviceKey(), "Description",
                               "Maintains file vaults and provides client access to " + product + ".");
  if (rc != ERROR_SUCCESS) ShowError("Could not add service description.", HRESULT_FROM_WIN32(rc));

  rc = writeEventSource(program);
  if (rc != ERROR_SUCCESS) {
    ShowError("Could not create Corvane event log.", HRESULT_FROM_WIN32(rc));
    return false;
  }
  return true;
}

bool CServiceModule::Uninstall() {
  if (!IsInstalled()) return true;
  const std::string directory = SystemdUnit::Directory();
  auto control = serviceControl(directory);

  // Stop the running service; there is no wait for it, and one that does not run is fine.
  control->stop();

  bool deleted = true;
  if (int err = SystemdUnit::Remove(directory); err != 0) {
    deleted = false;
    ShowError("Could not delete the service.", plat::hresultFromErrno(err));
  }
  control->reloadUnits();
  deleteTree(HKEY_LOCAL_MACHINE, serviceKey());  // the service's own key goes with the service

  LONG rc = deleteTree(HKEY_LOCAL_MACHINE, logKey());
  if (rc != ERROR_SUCCESS) ShowError("Could not remove the Corvane event log.", HRESULT_FROM_WIN32(rc));
  return deleted;
}

void CServiceModule::EnsureEventSource() {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, sourceKey(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
    RegCloseKey(key);
    return;
  }
  writeEventSource(plat::executablePath());
}

HRESULT CServiceModule::RegisterServer() {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) return hr;
  serviceFlag_ = true;
  hr = [&]() -> HRESULT {
    Uninstall();  // a service and event log of an earlier registration go first

    const std::string program = plat::executablePath();
    if (plat::regSetString(HKEY_CLASSES_ROOT, appIdKey(), "", kServiceName) != ERROR_SUCCESS ||
        plat::regSetString(HKEY_CLASSES_ROOT, kAppIdExeKey, plat::kAppIdValue, appIdText()) != ERROR_SUCCESS)
      return E_ZLC_CANT_WRITE_TO_REGISTRY;

    HKEY key = nullptr;
    if (RegOpenKeyEx(HKEY_CLASSES_ROOT, appIdKey(), 0, KEY_READ | KEY_WRITE, &key) != ERROR_SUCCESS)
      return E_ZLC_CANT_OPEN_REGISTRY;
    RegDeleteValue(key, plat::kLocalServiceValue);
    const std::vector<uint8_t> local = plat::toUtf16le(kServiceName, true);
    const std::vector<uint8_t> params = plat::toUtf16le("-Service", true);
    LONG rc = RegSetValueEx(key, plat::kLocalServiceValue, 0, REG_SZ, local.data(), static_cast<DWORD>(local.size()));
    if (rc == ERROR_SUCCESS)
      rc = RegSetValueEx(key, plat::kServiceParametersValue, 0, REG_SZ, params.data(),
                         static_cast<DWORD>(params.size()));
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return E_ZLC_CANT_WRITE_TO_REGISTRY;
    if (!Install()) return E_FAIL;

    for (const auto& c : kClasses) {
      if (registerClass(c, program) != ERROR_SUCCESS) return SELFREG_E_CLASS;
    }
    return S_OK;
  }();
  CoUninitialize();
  return hr;
}

HRESULT CServiceModule::UnregisterServer() {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) return hr;
  serviceFlag_ = true;
  deleteTree(HKEY_CLASSES_ROOT, appIdKey());
  deleteTree(HKEY_CLASSES_ROOT, kAppIdExeKey);
  Uninstall();
  for (const auto& c : kClasses) unregisterClass(c);
  CoUninitialize();
  return S_OK;
}
