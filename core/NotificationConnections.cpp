#include "NotificationConnections.h"

#include <mutex>

#include "Registry.h"
#include "SettingsLight.h"

namespace {
std::mutex g_lock;
NotificationConnections* g_instance = nullptr;
}  // namespace

NotificationConnections* gpoGetNotificationConnections() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_instance) g_instance = new NotificationConnections();
  return g_instance;
}

void gvDestroyNotificationConnections() {
  std::lock_guard<std::mutex> hold(g_lock);
  delete g_instance;
  g_instance = nullptr;
}

HRESULT NotificationSettings::mhLoad() {
  sendInterval_ = 5;
  Registry key;
  std::string path = std::string(kProductKey) + "\\Corvane\\Notifications";
  DWORD value;
  if (key.mbOpen(HKEY_LOCAL_MACHINE, path.c_str(), KEY_READ) && key.mbQueryDword("SendInterval", value))
    sendInterval_ = value;
  return S_OK;
}
