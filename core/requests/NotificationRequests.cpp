// The notification requests: the client's message, the registry's change under the
// request lock, the answer after it.
#include "requests/NotificationRequests.h"

#include <mutex>

#include "CWinSocketException.h"
#include "Connections.h"
#include "Operations.h"
#include "base/Routine.h"
#include "base/ServerSignals.h"
#include "notify/NotificationConnections.h"
#include "platform/ResultCodes.h"
#include "requests/UserRequests.h"
#include "schedule/ScheduledServices.h"

NotificationRequests::NotificationRequests(RequestConversation& conversation) : RequestHandler(conversation) {}

void NotificationRequests::mvHandleNotificationRequest(bool& keepSocket) {
  const int32_t op = header_.miGetOperation();
  try {
    // The client's message first, then the request lock for the registry's change; the
    // answer goes out after the lock is let go.
    NotificationConnection message(&control_);
    message.mhRecv(60);
    std::unique_lock<std::mutex> requests(grRequestLock());
    // A client id acts only for the peer host that registered it; ids are drawn at
    // random, so only the client that registered knows its own (the requests that change
    // a registration come on new connections of that client).
    const NotificationCaller caller{Connections::mzPeerHostKey(control_.miGetHandle())};
    NotificationConnections* registry = gpoGetNotificationConnections();
    const int32_t id = message.mlGetClientId();
    bool done = true;
    switch (op) {
      case Op_BNAddClient: {
        int32_t newId = 0;
        const long added = registry->mlAddClient(message, miControlForHandOver(), caller, newId);
        message.mvSetClientId(newId);
        if (added < 0) {
          message.mvSetResult(static_cast<HRESULT>(added));  // refused: the socket stays ours and is closed
          done = true;
        } else {
          keepSocket = true;  // the registry sends on it from now on
          done = added == 1;
        }
        break;
      }
      case Op_BNRemoveClient:
        done = registry->mbRemoveClient(id, caller);
        break;
      case Op_BNAddClientVault:
        done = registry->mbAddVault(id, message, caller);
        break;
      case Op_BNRemoveClientVault:
        done = registry->mbRemoveVault(id, message, caller);
        break;
      case Op_BNAddClientSub:
        done = registry->mbAddClientNotSubscription(id, message, caller);
        break;
      case Op_BNRemoveClientSub:
        done = registry->mbRemoveClientNotSubscription(id, message, caller);
        break;
      case Op_BNAddEvent:
        if (message.mlGetEvent() == 7) {
          if (plat::Event* reload = serverSignals().reloadSchedulesEvent()) reload->set();
        } else if (message.mlGetEvent() == 8) {  // cold storage reads its schedules again
          gvReloadColdStorageSchedules();
        } else {
          done = registry->mbAddNotification(message, caller);
        }
        break;
      default:
        break;
    }
    if (!done) message.mvSetResult(E_FAIL);
    requests.unlock();
    message.mvSend(60);
  } catch (CWinSocketException& e) {
    e.mvSetFunction(routineName());
    throw;
  }
}
