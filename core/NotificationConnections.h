// Notifications to subscribed clients. The subscriptions come with the non-file
// requests; until then there is never anything queued.
#pragma once

#include "platform/Com.h"
#include "platform/Types.h"

class NotificationConnections {
 public:
  HRESULT mhSendNotifications() { return 0; }
  void mvSendShutdownNotifications() {}
};

NotificationConnections* gpoGetNotificationConnections();
void gvDestroyNotificationConnections();

// The notification settings under the server key's "Notifications".
class NotificationSettings {
 public:
  // Reads `SendInterval` (seconds; 5 when missing).
  HRESULT mhLoad();
  DWORD mulGetSendInterval() const { return sendInterval_; }

 private:
  DWORD sendInterval_ = 5;
};
