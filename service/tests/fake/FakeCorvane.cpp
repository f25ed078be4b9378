// A stand-in server library for the service program's tests. It records every call it
// gets, one line each, in the file named by CVFAKE_RECORD, and logs a few messages
// through the host. Its results come from the environment:
//   CVFAKE_INIT_RESULT   result of ghInitializeServer (hex), default 0
//   CVFAKE_START_RESULT  when set, ghStartServer returns it at once (the server ends by itself)
//   CVFAKE_STOP_RESULT   result of ghStopServer (hex), default 0
//   CVFAKE_CLIENTS       the client count reported at start, default 2; every
//                        ghSettingsChanged reports one more
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "ICorvaneInterface.h"

namespace {

std::mutex g_lock;
std::condition_variable g_stopped;
bool g_stop = false;
int32_t g_clients = 0;
ICorvaneInterface* g_host = nullptr;

void record(const std::string& what) {
  const char* path = std::getenv("CVFAKE_RECORD");
  if (!path || !*path) return;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string line = what + "\n";
  ssize_t ignored = ::write(fd, line.data(), line.size());
  (void)ignored;
  ::close(fd);
}

HRESULT resultFrom(const char* name, HRESULT fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return static_cast<HRESULT>(std::strtoul(v, nullptr, 16));
}

void keepHost(ICorvaneInterface* host) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (host == g_host) return;
  if (host) host->AddRef();
  g_host = host;  // kept for the life of the process, like the real library
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) HRESULT ghInitializeServer(ICorvaneInterface* host) {
  record("init");
  keepHost(host);
  host->LogInformation("Fake server initialised.", "FakeServer::Init", 0, kCatStartup);
  return resultFrom("CVFAKE_INIT_RESULT", S_OK);
}

__attribute__((visibility("default"))) HRESULT ghStartServer(ICorvaneInterface* host) {
  record("start");
  keepHost(host);
  // The count first: a test that sees the last start message may ask for it at once.
  {
    std::lock_guard<std::mutex> hold(g_lock);
    const char* clients = std::getenv("CVFAKE_CLIENTS");
    g_clients = clients && *clients ? std::atoi(clients) : 2;
    host->SetConnectedClients(g_clients);
  }
  host->LogInformation("Fake server started.", "FakeServer::Start \xC3\xA9\xE2\x82\xAC", 0, kCatStartup);
  host->LogWarning(static_cast<HRESULT>(0x80070005u), "Fake warning.", "FakeServer::Start", kCatServerControl);
  host->LogError(static_cast<HRESULT>(0x80004005u), "Fake error without a source.", "", kCatFileOperation);
  if (std::getenv("CVFAKE_START_RESULT")) {
    record("start-returned");
    return resultFrom("CVFAKE_START_RESULT", S_OK);
  }
  std::unique_lock<std::mutex> hold(g_lock);
  g_stopped.wait(hold, [] { return g_stop; });
  hold.unlock();
  record("start-returned");
  return S_OK;
}

__attribute__((visibility("default"))) HRESULT ghStopServer() {
  record("stop");
  ICorvaneInterface* host;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    host = g_host;
  }
  if (host) host->LogInformation("Fake server stopped.", "FakeServer::Stop", 0, kCatShutdown);
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_stop = true;
  }
  g_stopped.notify_all();
  return resultFrom("CVFAKE_STOP_RESULT", S_OK);
}

#ifndef CVFAKE_WITHOUT_SETTINGS_CHANGED
__attribute__((visibility("default"))) HRESULT ghSettingsChanged() {
  record("settings");
  std::lock_guard<std::mutex> hold(g_lock);
  ++g_clients;
  if (g_host) g_host->SetConnectedClients(g_clients);
  return S_OK;
}
#endif

__attribute__((visibility("default"))) HRESULT ghStartServerEx() { return E_NOTIMPL; }

}  // extern "C"
