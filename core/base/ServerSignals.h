// What the rooms below the server need of the running server: whether it is stopping,
// the bus of server events (a vault installed or removed, a works list changed), and the
// event that makes the replication schedules load again.
//
// The server room installs the source of its one server object when its library is
// loaded (a static registration in server/MainClass.cpp), so the rooms below never
// include the server. A program without the server room (a room's own tests) gets a
// stand-in that never stops, calls its own listeners and has no reload event.
#pragma once

#include <cstdint>
#include <functional>

namespace plat {
class Event;
}

// The server event of the settings-changed notice (data 0): settings that the rooms
// keep are read again at their next use. Codes 0 and 1 are the vault events
// (schedule/ServiceScheduler.h).
constexpr unsigned kServerEventSettingsChanged = 2;
// The server event of a moved archive folder (data 0; control command 120): kept archive
// roots are read again at their next use. Sent while the move still holds the vault's
// folders, so no request forms a path from the old root.
constexpr unsigned kServerEventArchivesMoved = 3;

class ServerSignals {
 public:
  virtual ~ServerSignals() = default;
  // True once the server has been asked to stop.
  virtual bool isStopping() = 0;
  // Adds a listener of server events (code, data); listeners are never removed.
  virtual void addListener(std::function<void(unsigned, uint64_t)> listener) = 0;
  // Calls every listener with the event, on the calling thread.
  virtual void callListeners(unsigned code, uint64_t data) = 0;
  // The event that makes the replication thread load the schedules again; null when
  // there is none.
  virtual plat::Event* reloadSchedulesEvent() = 0;
  // The event that makes the replication thread look again when its next scheduled run
  // is due (a vault's schedules were read again on their own, by control command 167),
  // without reading any schedule again; null when there is none.
  virtual plat::Event* replicationWakeEvent() { return nullptr; }
};

// The server's signals; never null.
ServerSignals& serverSignals();
// Installs the function that gives the server's signals (the server room does, once).
void setServerSignalsSource(ServerSignals* (*source)());
