#include "CServiceModule.h"

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>
#include <type_traits>
#include <vector>

#include "CArchiveService.h"
#include "ClientCountServer.h"
#include "CommandLine.h"
#include "EventData.h"
#include "SettingsCatalogue.h"
#include "SystemdUnit.h"
#include "platform/Boundary.h"
#include "platform/Errors.h"
#include "platform/EventLog.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/ResultCodes.h"
#include "platform/StateRoot.h"
#include "platform/Sync.h"
#include "platform/Text.h"

// ---- the host callback interface ----

// The object the server library receives. It lives as long as the module; the library
// keeps one reference for the life of the process.
class CServiceModule::HostInterface : public plat::ComObject<HostInterface, ICorvaneInterface> {
 public:
  explicit HostInterface(CServiceModule& module) : module_(module) {}

  HRESULT SetConnectedClients(int32_t count) override { return module_.SetConnectedClients(count); }
  HRESULT LogInformation(const std::string& message, const std::string& source, HRESULT code, WORD category) override {
    module_.mvLogEvent(message, source, code, EVENTLOG_INFORMATION_TYPE, category);
    return S_OK;
  }
  HRESULT LogError(HRESULT code, const std::string& message, const std::string& source, WORD category) override {
    module_.mvLogEvent(message, source, code, EVENTLOG_ERROR_TYPE, category);
    return S_OK;
  }
  HRESULT LogWarning(HRESULT code, const std::string& message, const std::string& source, WORD category) override {
    module_.mvLogEvent(message, source, code, EVENTLOG_WARNING_TYPE, category);
    return S_OK;
  }

 private:
  CServiceModule& module_;
};

namespace {

// Takes "other" off the vaults' folders, which may lie outside the state root: each
// vault folder with its own entries (its database, its archive folders), and an archive
// folder kept elsewhere itself (which closes what is below it). A vault folder is the
// parent of an archive folder that bears the vault's name: a folder the server made.
void tightenVaultFolders() {
  HKEY vaults = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kVaultsKey, 0, KEY_READ, &vaults) != ERROR_SUCCESS) return;
  std::string vault;
  for (DWORD i = 0; RegEnumKeyEx(vaults, i, vault) == ERROR_SUCCESS; ++i) {
    const std::string tableKey = settings::gzSettingKey(settings::kArchiveTable, 0, vault);
    HKEY table = nullptr;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, tableKey, 0, KEY_READ, &table) != ERROR_SUCCESS) continue;
    std::vector<std::string> done;
    std::string name;
    for (DWORD j = 0; RegEnumValue(table, j, name) == ERROR_SUCCESS; ++j) {
      std::string folder;
      if (plat::regGetString(HKEY_LOCAL_MACHINE, tableKey, name, folder) != ERROR_SUCCESS || folder.empty()) continue;
      const std::string parent = plat::parentDirectory(folder);
      if (plat::iequals(plat::baseName(parent), vault)) {
        if (std::find(done.begin(), done.end(), parent) == done.end()) {
          plat::tightenFolder(parent, 1);
          done.push_back(parent);
        }
      } else {
        plat::tightenFolder(folder, 0);
      }
    }
    RegCloseKey(table);
  }
  RegCloseKey(vaults);
}

constexpr const char* kFailedToStart =
    "The Corvane failed to start. More detailed information about the error cause might be found earlier in the "
    "event log.";

std::string programPath() {
  std::string self = plat::executablePath();
  return self.empty() ? plat::modulePathOf(reinterpret_cast<const void*>(&programPath)) : self;
}

void notify(const std::string& text) {
  if (const char* socket = std::getenv("NOTIFY_SOCKET"); socket && *socket) sd_notify(0, text.c_str());
}

void printUsage() {
  std::fprintf(stderr,
               "Usage: CorvaneService [-RegServer | -UnregServer | -Service]\n"
               "  -RegServer    register the program as the system's service (systemd unit corvane.service)\n"
               "  -UnregServer  remove that registration\n"
               "  -Service      run as the service (what the unit starts)\n"
               "  (no switch)   run the server in the foreground, messages on the console\n"
               "A switch counts only as the last thing on the line; '/' may stand for '-', letter case is free.\n"
               "The state root: %s.\n"
               "Environment: CORVANE_ROOT (the state root), CORVANE_UNIT_DIR (where\n"
               "-RegServer writes the unit, default /etc/systemd/system), CORVANE_CONSOLE_LOG (1: a -Service run\n"
               "echoes its messages on standard error, 0: it does not; default: when that is a terminal),\n"
               "CORVANE_SERVICE_BACKEND (systemd or pidfile: how -UnregServer reaches the running service).\n",
               plat::kStateRootRule);
}

// The server library stays mapped until the process ends (it is never unloaded). Its
// detached threads tell of their end through events and still run a few instructions of
// its code afterwards, so unmapping it under them could crash the program at the end of
// a stop; and the leak check of a sanitizer build must still read the library's globals
// and name its code in the stack of a real leak at exit.
constexpr int kLibraryLoadFlags = RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE;

}  // namespace

// ---- module ----

CServiceModule::CServiceModule() { host_ = plat::ComPtr<HostInterface>::attach(new HostInterface(*this)); }

CServiceModule::~CServiceModule() {
  RevokeClassObjects();
  ReleaseCallback();
  if (signalFd_ >= 0) ::close(signalFd_);
  if (quitFd_ >= 0) ::close(quitFd_);
}

CServiceModule& CServiceModule::instance() {
  static CServiceModule* module = new CServiceModule();
  return *module;
}

ICorvaneInterface* CServiceModule::Host() const { return host_.get(); }

int CServiceModule::Main(int argc, char** argv) {
  plat::useStateRootUmask();  // what the server makes is private to its account
  // Freed blocks stay with the heaps for the next request's (platform/Process.h).
  plat::keepFreedMemory();
  switch (gseFindSwitch(gzJoinArguments(argc, argv))) {
    case CommandSwitch::UnregServer:
      UnregisterServer();
      return 0;
    case CommandSwitch::RegServer:
      return SUCCEEDED(RegisterServer()) ? 0 : 1;
    case CommandSwitch::Service:
      return RunForeground(true);
    case CommandSwitch::Help:
      gvPrintHelpAndExit();
    case CommandSwitch::None:
      break;
  }
  return RunForeground(false);
}

// ---- entries ----

std::shared_ptr<EventSourceHandle> CServiceModule::mpoEventSource() {
  std::lock_guard<std::mutex> hold(eventSourceLock_);
  const uint64_t now = plat::tickCount64();
  if (!eventSource_ || now - eventSourceAt_ >= kEventSourceKeepMs) {
    HANDLE_EVENTSOURCE h = RegisterEventSource(nullptr, kServiceName);
    // An entry being reported with the old handle keeps it until it is done.
    eventSource_ =
        h ? std::shared_ptr<EventSourceHandle>(h, [](HANDLE_EVENTSOURCE p) { DeregisterEventSource(p); }) : nullptr;
    eventSourceAt_ = now;
  }
  return eventSource_;
}

void CServiceModule::mvLogEvent(const std::string& message, const std::string& source, HRESULT code, WORD type,
                                WORD category) {
  try {
    if (serviceFlag_) {
      const std::vector<uint8_t> data = gvBuildEventData(code, source);
      if (const std::shared_ptr<EventSourceHandle> h = mpoEventSource())
        ReportEvent(h.get(), type, category, 0, nullptr, {message}, data);
      if (consoleEcho_) WriteConsole(stderr, message, source, code);
    } else {
      WriteConsole(stdout, message, source, code);
    }
  } catch (const std::exception&) {
    // No log call ever fails its caller.
  }
}

void CServiceModule::WriteConsole(FILE* stream, const std::string& message, const std::string& source, HRESULT code) {
  const time_t now = static_cast<time_t>(plat::clock().realtimeNs() / 1000000000);
  std::tm local{};
  ::localtime_r(&now, &local);
  const std::string header = gzConsoleHeader(local, code, source);
  std::lock_guard<std::mutex> hold(consoleLock_);
  std::fprintf(stream, "%s\n%s\n", header.c_str(), message.c_str());
  std::fflush(stream);
}

bool CServiceModule::ConsoleEchoWanted() {
  if (const char* env = std::getenv("CORVANE_CONSOLE_LOG"); env && *env) return std::strcmp(env, "0") != 0;
  return ::isatty(STDERR_FILENO) == 1;
}

plat::ServiceIdentity CServiceModule::Identity() {
  plat::ServiceIdentity identity = plat::serverServiceIdentity(programPath());
  identity.name = kServiceName;
  identity.unit = SystemdUnit::kUnitName;
  return identity;
}

// ---- client count ----

HRESULT CServiceModule::SetConnectedClients(int32_t count) {
  auto hold = LockCallback();
  clientCount_.store(count);
  if (keptCallback_) {
    try {
      keptCallback_->SetConnectedClients(count);
    } catch (...) {
      plat::reportCaughtException("client-count callback");  // the count is kept all the same
    }
  }
  return S_OK;
}

void CServiceModule::KeepCallback(ICVCallback* callback) {
  plat::ComPtr<ICVCallback> previous;  // released after the lock
  auto hold = LockCallback();
  previous = std::move(keptCallback_);
  keptCallback_ = plat::ComPtr<ICVCallback>(callback);
}

void CServiceModule::ReleaseCallbackIf(ICVCallback* callback) {
  plat::ComPtr<ICVCallback> previous;
  auto hold = LockCallback();
  if (keptCallback_.get() == callback) previous = std::move(keptCallback_);
}

void CServiceModule::ReleaseCallback() {
  plat::ComPtr<ICVCallback> previous;
  auto hold = LockCallback();
  previous = std::move(keptCallback_);
}

bool CServiceModule::IsKeptCallback(ICVCallback* callback) {
  auto hold = LockCallback();
  return callback && keptCallback_.get() == callback;
}

bool CServiceModule::HasKeptCallback() {
  auto hold = LockCallback();
  return static_cast<bool>(keptCallback_);
}

// ---- status record ----

void CServiceModule::ReportStatus() {
  if (!serviceFlag_) return;
  std::string text;
  switch (state_) {
    case SERVICE_START_PENDING:
      text = "STATUS=Starting";
      break;
    case SERVICE_RUNNING:
      text = "READY=1\nSTATUS=Running";
      break;
    case SERVICE_STOP_PENDING:
      text = "STOPPING=1\nSTATUS=Stopping";
      break;
    default: {
      char buf[80];
      if (win32ExitCode_ == 0)
        std::snprintf(buf, sizeof buf, "STATUS=Stopped");
      else
        std::snprintf(buf, sizeof buf, "STATUS=Stopped after an error (0x%08X)",
                      static_cast<unsigned>(specificExitCode_));
      text = buf;
      break;
    }
  }
  // The wait hint: systemd grants the given time more before it gives up on the state.
  if ((state_ == SERVICE_START_PENDING || state_ == SERVICE_STOP_PENDING) && waitHint_ > 0)
    text += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(static_cast<uint64_t>(waitHint_) * 1000);
  notify(text);
}

void CServiceModule::SetServiceStatus(DWORD state) {
  std::lock_guard<std::mutex> hold(statusLock_);
  state_ = state;
  checkPoint_ = 0;
  ReportStatus();
}

void CServiceModule::StepCheckPoint() {
  std::lock_guard<std::mutex> hold(statusLock_);
  ++checkPoint_;
  ReportStatus();
}

void CServiceModule::SetFailure(HRESULT hr) {
  std::lock_guard<std::mutex> hold(statusLock_);
  win32ExitCode_ = ERROR_SERVICE_SPECIFIC_ERROR;
  specificExitCode_ = hr;
}

LONG CServiceModule::Win32ExitCode() const {
  std::lock_guard<std::mutex> hold(statusLock_);
  return win32ExitCode_;
}

HRESULT CServiceModule::SpecificExitCode() const {
  std::lock_guard<std::mutex> hold(statusLock_);
  return specificExitCode_;
}

// ---- running ----

bool CServiceModule::PrepareSignals() {
  // Blocked before any thread starts, so every thread inherits the mask and the signals
  // are read only from the signal descriptor by the message loop.
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&set, s);
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  ::signal(SIGPIPE, SIG_IGN);
  signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  quitFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return signalFd_ >= 0 && quitFd_ >= 0;
}

int CServiceModule::RunForeground(bool asService) {
  serviceFlag_ = false;
  // Started by root on the service account's state root: the server runs as that
  // account, so what it makes stays the service's.
  std::string account;
  if (const int err = plat::becomeStateRootOwner(account); err != 0) {
    std::fprintf(stderr, "%s: cannot run as the owner of the state root %s: %s\n", kServiceName,
                 plat::chooseStateRoot().path.c_str(), std::strerror(err));
    return 1;
  }
  if (!account.empty())
    std::fprintf(stderr, "%s: runs as %s, the owner of the state root %s\n", kServiceName, account.c_str(),
                 plat::chooseStateRoot().path.c_str());
  if (!PrepareSignals()) {
    const HRESULT hr = plat::hresultFromErrno(errno);
    serviceFlag_ = asService;
    host_->LogError(hr, "Could not register service control handler.", "CServiceModule::ServiceMain", 1);
    return 1;
  }

  if (!asService) {
    // Started from a terminal: the registration must be there.
    HKEY appIds = nullptr, appId = nullptr;
    bool found = RegOpenKeyEx(HKEY_CLASSES_ROOT, "AppID", 0, KEY_READ, &appIds) == ERROR_SUCCESS &&
                 RegOpenKeyEx(appIds, plat::guidToString(APPID_CorvaneService), 0, KEY_READ, &appId) == ERROR_SUCCESS;
    if (appId) RegCloseKey(appId);
    if (appIds) RegCloseKey(appIds);
    if (!found) {
      SetFailure(E_ZLC_CANT_OPEN_REGISTRY);
      std::fprintf(stderr,
                   "Startup Failure: Could not find AppID %s in the registry.\nYou might have to reinstall the "
                   "Velloran Corvane.\n",
                   plat::guidToString(APPID_CorvaneService).c_str());
      printUsage();
      return 1;
    }
    // A registered service ("LocalService") that was not started by the service manager
    // runs here like any console run.
  }

  serviceFlag_ = asService;
  // What a thread of this program lets out is logged under the service's name.
  plat::setBoundaryEventSource(kServiceName);
  // One server per state root. Whether one runs is decided by the pid file's lock, before
  // anything a running one owns (its pid file, its socket, its ports) is touched.
  if (!ClaimPidFile()) return 1;
  if (!CheckSettings()) {
    pidFile_.release();
    return 1;
  }
  // A state root (and its vault folders) made by an older build may hold what other
  // accounts can read: "other" goes at every start.
  plat::tightenStateRoot();
  tightenVaultFolders();
  if (asService) {
    consoleEcho_ = ConsoleEchoWanted();
    EnsureEventSource();
    {
      std::lock_guard<std::mutex> hold(statusLock_);
      win32ExitCode_ = 0;
      waitHint_ = kWaitHintMs;
    }
    SetServiceStatus(SERVICE_START_PENDING);
  }
  Run();
  if (asService) SetServiceStatus(SERVICE_STOPPED);
  pidFile_.release();
  return Win32ExitCode() == 0 ? 0 : 1;
}

bool CServiceModule::CheckSettings() {
  HKEY key = nullptr;
  const LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, kServerKey, 0, KEY_READ, &key);
  if (rc == ERROR_SUCCESS) {
    RegCloseKey(key);
    return true;
  }
  // A state root that never got settings: say so, rather than let the server fail on the
  // first value it misses. Settings that are there but cannot be read are named with the
  // cause, not taken for missing ones.
  std::string text;
  if (rc == ERROR_FILE_NOT_FOUND) {
    text = "No settings in " + plat::stateRoot() + " (the registry has no key HKEY_LOCAL_MACHINE\\" + kServerKey +
           "): run scripts/run.sh or import a .reg file (cvreg import <file>).";
  } else {
    std::string cause;
    if (!plat::systemMessage(HRESULT_FROM_WIN32(rc), cause)) cause = "error " + std::to_string(rc) + ".";
    text = "The settings in " + plat::stateRoot() + " cannot be read (" + plat::registryPath() + "): " + cause +
           " The account that runs the server must be able to read and write its state root.";
  }
  SetFailure(E_ZLC_CANT_OPEN_REGISTRY);
  if (serviceFlag_) host_->LogError(E_ZLC_CANT_OPEN_REGISTRY, text, "CServiceModule::Run", 1);
  std::fprintf(stderr, "%s: %s\n", kServiceName, text.c_str());
  return false;
}

bool CServiceModule::ClaimPidFile() {
  const std::string path = plat::servicePidFilePath(kServiceName);
  const LONG rc = pidFile_.claim(path);
  if (rc == ERROR_SUCCESS) return true;
  const HRESULT hr = HRESULT_FROM_WIN32(rc);
  if (rc == ERROR_SERVICE_ALREADY_RUNNING) {
    std::string text = "A server already runs on the state root " + plat::stateRoot();
    if (pidFile_.holder() > 0) text += " (process " + std::to_string(pidFile_.holder()) + ")";
    text += "; this one ends and leaves it alone.";
    SetFailure(hr);
    if (serviceFlag_) host_->LogError(hr, text, "CServiceModule::Run", 1);
    std::fprintf(stderr, "%s: %s\n", kServiceName, text.c_str());
    return false;
  }
  // The pid file's lock is what keeps a second server off this root (and the root that
  // cannot hold it cannot hold the vaults' databases and logs either): no start without it.
  std::string cause;
  if (!plat::systemMessage(hr, cause)) cause = "error " + std::to_string(rc) + ".";
  const std::string text = "The server does not start: it cannot take the lock of the state root " + plat::stateRoot() +
                           " (its pid file " + path + "): " + cause +
                           " The account that runs the server must be able to write its state root.";
  SetFailure(hr);
  if (serviceFlag_) host_->LogError(hr, text, "CServiceModule::Run", 1);
  std::fprintf(stderr, "%s: %s\n", kServiceName, text.c_str());
  return false;
}

void CServiceModule::Run() {
  ReleaseCallback();
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  RegisterClassObjects();
  if (serviceFlag_) StepCheckPoint();

  HRESULT failure = S_OK;
  std::string detail;
  if (!mbBindServer(failure, detail)) {
    host_->LogError(failure, "Could not load Corvane.dll.", "CServiceModule::Run", 1);
    if (!detail.empty()) std::fprintf(stderr, "CorvaneService: %s\n", detail.c_str());
    SetFailure(failure);
    if (serviceFlag_) SetServiceStatus(SERVICE_STOP_PENDING);
    RevokeClassObjects();
    CoUninitialize();
    return;  // the library stays loaded: its own threads may already run
  }
  if (serviceFlag_) StepCheckPoint();

  HRESULT hr = ghInitializeServer_(Host());
  bool started = false;
  if (SUCCEEDED(hr)) {
    try {
      serverThread_ = std::thread([this] { muiServerThread(); });
      started = true;
    } catch (const std::system_error& e) {
      hr = plat::hresultFromErrno(e.code().value());
      if (SUCCEEDED(hr)) hr = E_FAIL;
    }
  }
  if (!started) {
    host_->LogError(hr, kFailedToStart, "CServiceModule::Run", 1);
    SetFailure(hr);
  } else {
    {
      std::lock_guard<std::mutex> hold(statusLock_);
      win32ExitCode_ = 0;
      waitHint_ = 0;
      state_ = SERVICE_RUNNING;
      checkPoint_ = 0;
      ReportStatus();
    }
    MessageLoop();
  }

  {
    std::lock_guard<std::mutex> hold(statusLock_);
    waitHint_ = kWaitHintMs;
    state_ = SERVICE_STOP_PENDING;
    checkPoint_ = 0;
    ReportStatus();
  }
  HRESULT stopped = ghStopServer_();
  if (FAILED(stopped)) {
    host_->LogError(stopped, "Errors occured while stopping service.", "CServiceModule::Run", 2);
    SetFailure(stopped);
  }
  if (serverThread_.joinable()) serverThread_.join();
  if (serviceFlag_) {
    StepCheckPoint();
    // The event log is a database of its own that outlives the process; no backup is taken.
    StepCheckPoint();
  }
  UnbindServer();
  if (serviceFlag_) StepCheckPoint();
  RevokeClassObjects();
  CoUninitialize();
}

void CServiceModule::muiServerThread() {
  // A server that throws instead of answering ends as a failure of its own code.
  const HRESULT hr = plat::atBoundary("server thread", [this] { return ghStartServer_(Host()); });
  std::lock_guard<std::mutex> hold(statusLock_);
  if (FAILED(hr)) {
    win32ExitCode_ = ERROR_SERVICE_SPECIFIC_ERROR;
    specificExitCode_ = hr;
  }
  if (state_ == SERVICE_RUNNING) {
    // The server ended without a stop: shut down as for a stop.
    state_ = SERVICE_STOP_PENDING;
    checkPoint_ = 0;
    ReportStatus();
    PostQuit();
  }
}

void CServiceModule::PostQuit() {
  const uint64_t one = 1;
  ssize_t ignored = ::write(quitFd_, &one, sizeof one);
  (void)ignored;
}

void CServiceModule::MessageLoop() {
  for (;;) {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {quitFd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      while (::read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        switch (info.ssi_signo) {
          case SIGTERM:
          case SIGINT:
            Handler(SERVICE_CONTROL_STOP);
            break;
          case SIGHUP:
          case SIGUSR1:
            Handler(SERVICE_CONTROL_SETTINGS_CHANGED);
            break;
          default:
            Handler(0x10000 + info.ssi_signo);  // no control of ours
            break;
        }
      }
    }
    if (fds[1].revents & POLLIN) return;
  }
}

void CServiceModule::Handler(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      if (serviceFlag_) SetServiceStatus(SERVICE_STOP_PENDING);
      PostQuit();
      break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_INTERROGATE:
      break;
    case SERVICE_CONTROL_SETTINGS_CHANGED:
      if (ghSettingsChanged_) ghSettingsChanged_();
      break;
    default:
      host_->LogError(E_UNEXPECTED, "Unhandled service control message received.", "CServiceModule::Handler", 0);
      break;
  }
}

bool CServiceModule::mbBindServer(HRESULT& failure, std::string& detail) {
  const std::string self = programPath();
  if (self.empty()) {
    failure = plat::hresultFromErrno(errno ? errno : ENOENT);
    return false;
  }
  const std::string folder = self.substr(0, self.find_last_of('/') + 1);
  const std::string path = folder + kLibraryName;
  library_ = ::dlopen(path.c_str(), kLibraryLoadFlags);
  if (!library_) {
    const char* why = ::dlerror();
    detail = why ? why : path + ": cannot be loaded";
    failure = HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    return false;
  }
  auto bind = [&](const char* name, auto& fn) {
    ::dlerror();
    void* p = ::dlsym(library_, name);
    if (!p) {
      const char* why = ::dlerror();
      detail = why ? why : std::string(name) + ": missing";
      return false;
    }
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
    return true;
  };
  if (bind("ghStartServer", ghStartServer_) && bind("ghStopServer", ghStopServer_) &&
      bind("ghInitializeServer", ghInitializeServer_) && bind("ghSettingsChanged", ghSettingsChanged_))
    return true;
  ghStartServer_ = nullptr;
  ghStopServer_ = nullptr;
  ghInitializeServer_ = nullptr;
  ghSettingsChanged_ = nullptr;
  failure = HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
  return false;
}

void CServiceModule::UnbindServer() {
  ghStartServer_ = nullptr;
  ghStopServer_ = nullptr;
  ghInitializeServer_ = nullptr;
  ghSettingsChanged_ = nullptr;
  // The library itself stays mapped (see kLibraryLoadFlags).
}

void CServiceModule::RegisterClassObjects() {
  auto archiveFactory =
      plat::ComPtr<plat::ClassFactory<CArchiveService>>::attach(new plat::ClassFactory<CArchiveService>());
  auto callbackFactory = plat::ComPtr<plat::ClassFactory<CCVCallback>>::attach(new plat::ClassFactory<CCVCallback>());
  if (!classCookies_[0]) plat::registerClassObject(CLSID_ArchiveService, archiveFactory.get(), &classCookies_[0]);
  if (!classCookies_[1]) plat::registerClassObject(CLSID_CVCallback, callbackFactory.get(), &classCookies_[1]);

  if (!clientCountServer_) {
    auto server = std::make_unique<ClientCountServer>(*this);
    const std::string path = ClientCountServer::DefaultPath();
    if (int err = server->Start(path); err != 0) {
      std::fprintf(stderr, "CorvaneService: the client-count socket %s is not available: %s\n", path.c_str(),
                   std::strerror(err));
    } else {
      clientCountServer_ = std::move(server);
    }
  }
}

void CServiceModule::RevokeClassObjects() {
  if (clientCountServer_) {
    clientCountServer_->Stop();
    clientCountServer_.reset();
  }
  for (DWORD& cookie : classCookies_) {
    if (cookie) plat::revokeClassObject(cookie);
    cookie = 0;
  }
}
