// The module object of the service program: it hosts the server library "libCorvane.so",
// implements the host callback interface the library logs through, keeps the
// connected-client count, registers and removes the program as the system's service,
// and runs the server either as the service (under systemd) or on the console.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "IArchiveService.h"
#include "ICorvaneInterface.h"
#include "RegistryKeys.h"
#include "platform/Com.h"
#include "platform/ServiceControl.h"
#include "platform/Types.h"

class ClientCountServer;

class CServiceModule {
 public:
  static constexpr const char* kServiceName = "CorvaneService";
  static constexpr const char* kEventLogName = kServerEventLogName;
  static constexpr const char* kLibraryName = "libCorvane.so";
  static constexpr DWORD kWaitHintMs = 10000;

  CServiceModule();
  ~CServiceModule();
  CServiceModule(const CServiceModule&) = delete;
  CServiceModule& operator=(const CServiceModule&) = delete;

  // The process's module object (never destroyed: the server library may hold its host
  // interface until the very end of the process).
  static CServiceModule& instance();

  // Program entry: runs the switch of the command line; returns the exit status.
  int Main(int argc, char** argv);

  // ---- host callback interface ----
  // The ICorvaneInterface handed to the server library; lives as long as the module.
  ICorvaneInterface* Host() const;
  // Writes one entry: to the event log under the source "CorvaneService" while the
  // service flag is set (and, when the console echo is on, the same two lines as a
  // foreground run prints to standard error as well), else as two lines to standard
  // output. Never fails.
  void mvLogEvent(const std::string& message, const std::string& source, HRESULT code, WORD type, WORD category);
  void SetServiceFlag(bool on) { serviceFlag_ = on; }
  bool ServiceFlag() const { return serviceFlag_; }
  // Echo of the service's entries on standard error (see ConsoleEchoWanted).
  void SetConsoleEcho(bool on) { consoleEcho_ = on; }
  // True when a service run should echo its entries on the console: CORVANE_CONSOLE_LOG
  // is "1", or it is not "0" and standard error is a terminal (a start by hand; under
  // systemd standard error is the journal, which gets every entry through syslog).
  static bool ConsoleEchoWanted();

  // The service as the service control knows it: name, unit and this program.
  static plat::ServiceIdentity Identity();

  // ---- connected-client count ----
  // Stores the count and tells the kept callback (its result is ignored).
  HRESULT SetConnectedClients(int32_t count);
  int32_t GetConnectedClients() const { return clientCount_.load(); }
  // Holds the lock of the kept callback (re-entrant).
  std::unique_lock<std::recursive_mutex> LockCallback() {
    return std::unique_lock<std::recursive_mutex>(callbackLock_);
  }
  // Keeps the callback (one reference) in place of the one kept before.
  void KeepCallback(ICVCallback* callback);
  // Drops the kept callback when it is this one.
  void ReleaseCallbackIf(ICVCallback* callback);
  // Drops whatever callback is kept.
  void ReleaseCallback();
  bool IsKeptCallback(ICVCallback* callback);
  bool HasKeptCallback();

  // ---- registration (ServiceRegistration.cpp) ----
  // Registers the program as the system's service: the AppID entries with "LocalService",
  // the systemd unit, the service key, the event log and the class entries.
  HRESULT RegisterServer();
  // Removes all of it again.
  HRESULT UnregisterServer();
  // True when the systemd unit file exists.
  bool IsInstalled();
  bool Install();
  bool Uninstall();
  // Writes the event-log source registration when the source has none, so the entries of
  // a service that was started without registration still reach "VelloranCorvaneLog".
  void EnsureEventSource();
  // Text, then "\n\nCause:\n" and the system's message for the code, on standard error.
  void ShowError(const std::string& text, HRESULT code);
  // The product name: the default value of the product key, else "QUILLMONT Tarq".
  static std::string gzGetProductName(const std::string& defaultName);

  // ---- running ----
  // The service body: binds the library, initialises and starts the server, waits for
  // a stop, shuts the server down. The exit code lands in the status record.
  void Run();
  // Status record exit code: 0, or 1066 after a failure (with the failing HRESULT).
  LONG Win32ExitCode() const;
  HRESULT SpecificExitCode() const;

 private:
  class HostInterface;

  int RunForeground(bool asService);
  bool PrepareSignals();
  bool mbBindServer(HRESULT& failure, std::string& detail);
  void UnbindServer();
  void MessageLoop();
  void Handler(DWORD control);
  void PostQuit();
  void muiServerThread();
  void SetServiceStatus(DWORD state);
  void StepCheckPoint();
  void ReportStatus();  // with statusLock_ held
  void SetFailure(HRESULT hr);
  void RegisterClassObjects();
  void RevokeClassObjects();
  bool ClaimPidFile();
  bool CheckSettings();
  void WriteConsole(FILE* stream, const std::string& message, const std::string& source, HRESULT code);

  plat::ComPtr<HostInterface> host_;
  std::atomic<bool> serviceFlag_{false};
  std::atomic<bool> consoleEcho_{false};

  // Status record.
  mutable std::mutex statusLock_;
  DWORD state_ = SERVICE_STOPPED;
  DWORD checkPoint_ = 0;
  DWORD waitHint_ = kWaitHintMs;
  LONG win32ExitCode_ = 0;
  HRESULT specificExitCode_ = 0;

  // The bound library.
  void* library_ = nullptr;
  ghStartServerFn ghStartServer_ = nullptr;
  ghStopServerFn ghStopServer_ = nullptr;
  ghInitializeServerFn ghInitializeServer_ = nullptr;
  ghSettingsChangedFn ghSettingsChanged_ = nullptr;
  std::thread serverThread_;

  int signalFd_ = -1;
  int quitFd_ = -1;
  // "<state root>/CorvaneService.pid", held while the server runs.
  plat::PidFile pidFile_;

  // Connected-client count and the one kept callback.
  std::atomic<int32_t> clientCount_{0};
  std::recursive_mutex callbackLock_;
  plat::ComPtr<ICVCallback> keptCallback_;

  // Class objects of the program and the client-count endpoint.
  DWORD classCookies_[2] = {0, 0};
  std::unique_ptr<ClientCountServer> clientCountServer_;

  std::mutex consoleLock_;

  // The event source the entries are reported with, kept between entries (its
  // registration is looked up in the registry, which an entry per request would repeat)
  // and looked up again when it is older than kEventSourceKeepMs, so that a source
  // registered while the service runs is followed.
  static constexpr uint64_t kEventSourceKeepMs = 10000;
  std::shared_ptr<struct EventSourceHandle> mpoEventSource();
  std::mutex eventSourceLock_;
  std::shared_ptr<struct EventSourceHandle> eventSource_;
  uint64_t eventSourceAt_ = 0;
};
