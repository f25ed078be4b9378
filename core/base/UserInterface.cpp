/*
 * Passes log messages and the client count to one host object, which mvSetHost exchanges. Messages
 * that carry a level are first checked against the level mask, then go out one at a time through
 * callHost; the count takes a path of its own under a second lock. Without a host both are
 * dropped, and standard exceptions thrown by the host are swallowed.
 */
#include "base/UserInterface.h"

#include <exception>
#include <mutex>
#include <sstream>

#include "Connection.h"
#include "platform/ResultCodes.h"

UserInterface::~UserInterface() {
  if (host_) host_->Release();
}

UserInterface* gpoGetUserInterface() {
  // Never destroyed: threads that outlive static destruction may still log.
  static UserInterface* instance = new UserInterface();
  return instance;
}

void UserInterface::mvSetHost(ICorvaneInterface* host) {
  std::lock_guard<plat::CriticalSection> hold(lock_);
  std::lock_guard<std::mutex> count(countLock_);
  // The new host is referenced before the old one is released, so setting the same host again
  // cannot drop its last reference. Holding both locks keeps the release out of a running message
  // or count call.
  if (host) host->AddRef();
  if (host_) host_->Release();
  host_ = host;
  hasHost_.store(host != nullptr);
}

void UserInterface::mvSetLevelMask(uint32_t mask) { levelMask_.store(mask); }

uint32_t UserInterface::muiGetLevelMask() { return levelMask_.load(); }

// Level 6 fails with mask 2, since 6 & 2 is 2; level 0 passes with any mask.
bool UserInterface::mbLevelPasses(uint32_t level) { return (level & muiGetLevelMask()) == level; }

template <class F>
void UserInterface::callHost(F f) {
  std::lock_guard<plat::CriticalSection> hold(lock_);
  if (!host_) return;
  try {
    f(host_);
  } catch (const std::exception&) {
    // A failing host must not disturb the server.
  }
}

void UserInterface::mvLogError(HRESULT code, const std::string& text, const std::string& source, WORD category) {
  callHost([&](ICorvaneInterface* h) { h->LogError(code, text, source, category); });
}

void UserInterface::mvLogWarning(HRESULT code, const std::string& text, const std::string& source, WORD category) {
  callHost([&](ICorvaneInterface* h) { h->LogWarning(code, text, source, category); });
}

void UserInterface::mvLogInformation(const std::string& text, const std::string& source, HRESULT code, WORD category,
                                     uint32_t level) {
  if (!mbLevelPasses(level)) return;
  callHost([&](ICorvaneInterface* h) { h->LogInformation(text, source, code, category); });
}

void UserInterface::mvSetConnectedClients(const std::function<int32_t()>& current) {
  // A call that finds another sending leaves the count to it: that one sees the call
  // (the counter) after its send and reads the count again.
  uint32_t taken = 1;
  if (countCalls_.fetch_add(1) != 0) return;
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(countLock_);
      if (host_) {
        try {
          host_->SetConnectedClients(current());
        } catch (const std::exception&) {
          // A failing host must not disturb the server.
        }
      }
    }
    // Takes off the calls this round has answered. If two more came during the first send, the
    // counter is 3: subtracting 1 leaves 2, the count is sent again, and subtracting 2 ends the
    // loop.
    const uint32_t left = countCalls_.fetch_sub(taken) - taken;
    if (left == 0) return;
    taken = left;
  }
}

WORD UserInterface::msGetCategory(int32_t op) {
  switch (op) {
    case 0:
    case 1:
    case 3:
    case 4:
    case 6:
    case 7:
    case 11:
    case 12:
    case 14:
    case 15:
      return kCatFileOperation;
    case 100:
    case 101:
    case 102:
    case 107:
    case 108:
      return kCatAuthentication;
    case 103:
    case 104:
    case 105:
    case 106:
    case 200:
    case 201:
    case 252:
      return kCatUserManagement;
    case 116:
      return kCatServerControl;
    default:
      return (op >= 109 && op <= 115) ? kCatNotification : kCatNone;
  }
}

void UserInterface::mvLog(Connection* connection, HRESULT code, const std::string& text, const std::string& source,
                          uint32_t level) {
  // Checked first, so a dropped message costs no formatting. The level holds back negative codes
  // here too.
  if (!hasHost_.load() || !mbLevelPasses(level)) return;
  std::ostringstream message;
  message << text << "\n\n";
  // Without a connection this stays -1, which msGetCategory maps to kCatNone.
  int32_t op = -1;
  if (connection) {
    connection->mvFormatInfo(message);
    op = connection->meGetOperation();
  }
  WORD category = msGetCategory(op);
  std::string body = message.str();
  callHost([&](ICorvaneInterface* h) {
    if (code < 0 && code != E_KESH_FILE_IN_COLDSTORAGE)
      h->LogError(code, body, source, category);
    else
      h->LogInformation(body, source, code, category);
  });
}
