#include "Connections.h"

#include <mutex>

#include "Connection.h"

Connections* Connections::mpoGetInstance() {
  static Connections* instance = new Connections();
  return instance;
}

void Connections::mvGetTransferGuid(Connection* connection, GUID& out) { out = connection->moGetTransferGuid(); }

bool Connections::mbAddEntry(Connection* connection) {
  int32_t count;
  {
    std::lock_guard<utility::CCriticalSection> hold(lock_);
    items_.push_back(Item{connection->moGetTransferGuid(), connection});
    count = ++count_;
  }
  mvNotifyCount(count);
  return true;
}

bool Connections::mbRemoveEntry(Connection* connection) {
  int32_t count;
  {
    std::lock_guard<utility::CCriticalSection> hold(lock_);
    auto it = items_.begin();
    while (it != items_.end() && it->connection != connection) ++it;
    if (it == items_.end()) return false;
    items_.erase(it);
    count = --count_;
  }
  mvNotifyCount(count);
  return true;
}

void Connections::mvSetClientCountListener(std::function<void(int32_t)> listener) {
  std::lock_guard<utility::CCriticalSection> hold(lock_);
  countListener_ = std::move(listener);
}

void Connections::mvNotifyCount(int32_t count) {
  std::function<void(int32_t)> listener;
  {
    std::lock_guard<utility::CCriticalSection> hold(lock_);
    listener = countListener_;
  }
  if (listener) listener(count);
}

Connection* Connections::mpoGetConnection(const GUID& transferGuid) {
  std::lock_guard<utility::CCriticalSection> hold(lock_);
  for (const Item& item : items_)
    if (item.guid == transferGuid) return item.connection;
  return nullptr;
}

bool Connections::mbHandOverDataSocket(const GUID& transferGuid, SOCKET socket) {
  std::lock_guard<utility::CCriticalSection> hold(lock_);
  for (const Item& item : items_) {
    if (item.guid == transferGuid) {
      item.connection->mvSetDataSocket(socket);
      return true;
    }
  }
  return false;
}
