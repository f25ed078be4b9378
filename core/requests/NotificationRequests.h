// The notification requests (Op_BNAddClient and the others of the notification
// registry, notify/NotificationConnections.h): the client's message, the registry's
// change under the request lock (grRequestLock), then the answer. Op_BNAddClient hands
// the control socket to the registry, which sends on it from then on.
#pragma once

#include "requests/RequestHandler.h"

class NotificationRequests : public RequestHandler {
 public:
  explicit NotificationRequests(RequestConversation& conversation);

  // After the status word 0; `keepSocket` is set when the registry took the socket.
  void mvHandleNotificationRequest(bool& keepSocket);
};
