// The process-wide registry of request connections by transfer GUID: a data socket finds
// the request that waits for it here, and the server counts its connected clients.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>

#include "CCriticalSection.h"
#include "CWinSocket.h"
#include "platform/Types.h"

class Connection;

class Connections {
 public:
  static Connections* mpoGetInstance();

  bool mbAddEntry(Connection* connection);
  bool mbRemoveEntry(Connection* connection);
  int32_t miGetCount() const { return count_.load(); }
  Connection* mpoGetConnection(const GUID& transferGuid);
  // Finds the request waiting under the GUID and hands it the socket, under the
  // registry's lock so that the request cannot end in between. False when none waits.
  bool mbHandOverDataSocket(const GUID& transferGuid, SOCKET socket);
  static void mvGetTransferGuid(Connection* connection, GUID& out);
  // Told the new number of connected clients after every add and remove (outside the
  // registry's lock). The server installs it at start-up; none is installed by default.
  void mvSetClientCountListener(std::function<void(int32_t)> listener);

 private:
  struct Item {
    GUID guid;
    Connection* connection;
  };
  void mvNotifyCount(int32_t count);

  utility::CCriticalSection lock_;
  std::list<Item> items_;
  std::function<void(int32_t)> countListener_;
  std::atomic<int32_t> count_{0};
};
